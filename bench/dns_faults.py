#!/usr/bin/env python3
"""Detection on a lossy network and against a refused port, through the binary.

  bench/dns_faults.py [--tovra build/tovra] [--starts 40] [--loss 0.1 ...]

1. A wildcard name server on 127.0.0.1 (it answers every name with an
   address, as many recursive resolvers do) drops the first copy of every
   query: how many of the starts name the right family (Digital, the first
   family tried). Goal: all of them.
2. With --loss P, the same server drops each query with probability P
   instead (a fixed seed, so runs compare).
3. The wall time of a start whose name server port has nothing listening
   (ICMP port unreachable). Goal: under one second.

Everything stays on loopback; the server stops with the script.
"""
import argparse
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
    args = parser.parse_args()
    etc = tempfile.mkdtemp(prefix="tovra-bench-")
    with open(os.path.join(etc, "resolv2"), "w") as f:
        f.write("domain provider.test\nnameserver 127.0.0.1\n")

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
