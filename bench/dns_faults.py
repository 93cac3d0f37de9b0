#!/usr/bin/env python3
"""Detection on a lossy network and against a refused port, through the binary.

  bench/dns_faults.py [--tovra build/tovra] [--starts 40] [--loss 0.1 ...]
                      [--both-ways 0.3 ...] [--family-starts 200 (0: skip)] [--only-families]

1. A wildcard name server on 127.0.0.1 (it answers every name with an
   address, as many recursive resolvers do) drops the first copy of every
   query: how many of the starts name the right family (Digital, the first
   family tried). Goal: all of them.
2. With --loss P, the same server drops each query with probability P
   instead (a fixed seed, so runs compare).
3. The wall time of a start whose name server port has nothing listening
   (ICMP port unreachable). Goal: under one second.
4. With --both-ways P (default 0.1 and 0.3; --family-starts N, default 200),
   a provider's zone that answers every family's test name it holds with an
   address and every other name with "no such name", losing each query and
   each answer with probability P: how many starts name the right family,
   a wrong one, or none. Two zones: a Digital provider whose zone also holds
   the Toshiba and HP names, and a Toshiba provider whose zone also holds
   the HP name. Goal: 0 wrong in every run.

Everything stays on loopback; the server stops with the script.
"""
import argparse
import concurrent.futures
import os
import random
import socket
import statistics
import subprocess
import tempfile
import threading
import time


class WildcardServer:
    """Answers every A query with 127.0.0.1 (owner: a pointer to the question)."""

    def __init__(self, drop_first=False, loss=0.0, seed=1):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.drop_first = drop_first
        self.loss = loss
        self.random = random.Random(seed)
        self.seen = set()
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(query) < 17:
                continue
            if self.drop_first and query not in self.seen:
                self.seen.add(query)
                continue
            if self.loss and self.random.random() < self.loss:
                continue
            end = 12
            while end < len(query) and query[end] != 0:
                end += 1 + query[end]
            question = query[12:end + 5]
            header = query[0:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
            record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04\x7f\x00\x00\x01"
            self.sock.sendto(header + question + record, peer)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class ZoneServer:
    """Answers A queries for the names it holds with 127.0.0.1 and every
    other name with "no such name"; drops each query and each answer with
    probability loss (a fixed seed)."""

    def __init__(self, domain, names, loss, seed=1):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.held = {f"{n}.{domain}".lower() for n in names}
        self.loss = loss
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def lost(self):
        with self.lock:
            return self.random.random() < self.loss

    def serve(self):
        while not self.stop:
            try:
                query, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(query) < 17 or self.lost():
                continue
            end, labels = 12, []
            while end < len(query) and query[end] != 0:
                labels.append(query[end + 1:end + 1 + query[end]].decode("ascii", "replace"))
                end += 1 + query[end]
            question = query[12:end + 5]
            name = ".".join(labels).lower()
            if name in self.held:
                header = query[0:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
                answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04\x7f\x00\x00\x01"
            else:
                header = query[0:2] + b"\x81\x83" + b"\x00\x01\x00\x00\x00\x00\x00\x00"
                answer = b""
            if self.lost():
                continue
            self.sock.sendto(header + question + answer, peer)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


LINES = {"This is a Digital system\n": "Digital", "This is a Toshiba system\n": "Toshiba",
         "This is an HP system\n": "HP"}


def family_run(tovra, etc, starts, names, right, loss, jobs):
    """right / wrong / none over starts against a lossy zone holding names."""
    server = ZoneServer("provider.test", names, loss)
    counts = {"right": 0, "wrong": 0, "none": 0}
    try:
        def one(_):
            out, _took = start(tovra, etc, server.port)
            family = LINES.get(out.split("Command was", 1)[0])
            return "none" if family is None else "right" if family == right else "wrong"
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for verdict in pool.map(one, range(starts)):
                counts[verdict] += 1
    finally:
        server.close()
    return counts


def start(tovra, etc, port):
    env = dict(os.environ, ETC=etc, TOVRA_DNS_PORT=str(port))
    env.pop("TOVRA_DNS_TIMEOUT", None)
    began = time.monotonic()
    out = subprocess.run([tovra, "--", "x"], env=env, capture_output=True, text=True,
                         timeout=30).stdout
    return out, time.monotonic() - began


def detections(tovra, etc, starts, **server_options):
    server = WildcardServer(**server_options)
    try:
        right = 0
        times = []
        for _ in range(starts):
            out, took = start(tovra, etc, server.port)
            right += out.startswith("This is a Digital system\n")
            times.append(took)
        return right, times
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tovra", default="build/tovra")
    parser.add_argument("--starts", type=int, default=40)
    parser.add_argument("--loss", type=float, action="append", default=[])
    parser.add_argument("--both-ways", type=float, action="append", default=[])
    parser.add_argument("--family-starts", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=6, help="starts run side by side")
    parser.add_argument("--only-families", action="store_true", help="only part 4")
    args = parser.parse_args()
    etc = tempfile.mkdtemp(prefix="tovra-bench-")
    with open(os.path.join(etc, "resolv2"), "w") as f:
        f.write("domain provider.test\nnameserver 127.0.0.1\n")

    zones = [("Digital zone (dasprotocol, tosauth, hpauth)", ["dasprotocol", "tosauth", "hpauth"],
              "Digital"),
             ("Toshiba zone (tosauth, hpauth)", ["tosauth", "hpauth"], "Toshiba")]
    for loss in (args.both_ways or [0.1, 0.3]) if args.family_starts > 0 else []:
        for label, names, right in zones:
            c = family_run(args.tovra, etc, args.family_starts, names, right, loss, args.jobs)
            print(f"{loss:.0%} loss both ways, {label}: {c['right']} right / {c['wrong']} wrong / "
                  f"{c['none']} none of {args.family_starts} starts", flush=True)
    if args.only_families:
        os.remove(os.path.join(etc, "resolv2"))
        os.rmdir(etc)
        return

    right, times = detections(args.tovra, etc, args.starts, drop_first=True)
    print(f"first copy of every query dropped: {right}/{args.starts} named the right family "
          f"(median start {statistics.median(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms)")
    for loss in args.loss:
        right, times = detections(args.tovra, etc, args.starts, loss=loss)
        print(f"{loss:.0%} of the queries dropped: {right}/{args.starts} named the right family "
              f"(median start {statistics.median(times) * 1000:.0f} ms)")

    closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()  # nothing listens there now
    refused = [start(args.tovra, etc, port)[1] for _ in range(5)]
    print(f"start against a refused port: median {statistics.median(refused) * 1000:.0f} ms, "
          f"max {max(refused) * 1000:.0f} ms (5 starts)")
    os.remove(os.path.join(etc, "resolv2"))
    os.rmdir(etc)


if __name__ == "__main__":
    main()
