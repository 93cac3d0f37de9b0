#!/usr/bin/env python3
"""Detection on a lossy network and against a refused port, through the binary.

  bench/dns_faults.py [--tovra build/tovra] [--starts 40] [--loss 0.1 ...]
                      [--both-ways 0.3 ...] [--family-starts 200 (0: skip)] [--only-families]
                      [--servers [--server-starts 200] [--server-loss 0.3] [--server-delay 1.5]]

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

5. With --servers (Unbound and NSD, authoritative, on loopback ports), the
   one-shot step `tovra --status --json` through a proxy that loses each
   query and each answer with probability P (--server-loss, default 0.3) or
   holds every answer back (--server-delay, default 1.5 s), and lossless:
   right / wrong / none per server and zone, the median and 90th percentile
   time to the outcome, and on the lossless server the questions of one
   start in the order they went out. Goals: at 30 % loss >= 90 % right and
   0 wrong, median <= 1.5 s; 1.5 s late: all right.

Everything stays on loopback; the servers stop with the script.
"""
import argparse
import heapq
import json
import selectors
import shutil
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


# ---------------------------------------------------------------------------
# Real name servers behind a lossy or slow proxy, through the one-shot step

SERVER_ZONES = {"digital.test": ["dasprotocol", "tosauth", "hpauth"],
                "toshiba.test": ["tosauth", "hpauth"]}
SERVER_RIGHT = {"digital.test": "Digital", "toshiba.test": "Toshiba"}


def free_port():
    """A port free for UDP and TCP on 127.0.0.1 when asked."""
    for _ in range(20):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            t.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RuntimeError("no free port")


def zone_text(domain, names):
    z = (f"$ORIGIN {domain}.\n$TTL 300\n@ IN SOA ns.{domain}. hostmaster.{domain}. 1 3600 600 "
         f"86400 60\n@ IN NS ns.{domain}.\nns IN A 127.0.0.1\nlogintest IN A 127.0.0.1\n")
    return z + "".join(f"{n} IN A 127.0.0.1\n" for n in names)


def unbound_conf(d, port):
    zones = "".join(f'auth-zone:\n  name: "{z}."\n  zonefile: "{d}/{z}.zone"\n'
                    "  for-downstream: yes\n  for-upstream: no\n  fallback-enabled: no\n"
                    for z in SERVER_ZONES)
    return (f"server:\n  interface: 127.0.0.1\n  port: {port}\n  do-daemonize: no\n"
            f'  username: ""\n  chroot: ""\n  directory: "{d}"\n  pidfile: ""\n'
            '  use-syslog: no\n  logfile: ""\n  verbosity: 0\n  do-ip6: no\n'
            "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
            '  do-not-query-address: 0.0.0.0/0\n  local-zone: "test." nodefault\n'
            "remote-control:\n  control-enable: no\n" + zones +
            'stub-zone:\n  name: "."\n  stub-addr: 127.0.0.1@1\n'), ["-d", "-c"]


def nsd_conf(d, port):
    zones = "".join(f"zone:\n  name: {z}\n  zonefile: {z}.zone\n" for z in SERVER_ZONES)
    return (f"server:\n  ip-address: 127.0.0.1\n  port: {port}\n  username: \"\"\n"
            f'  chroot: ""\n  zonesdir: "{d}"\n  database: ""\n  zonelistfile: "{d}/zone.list"\n'
            f'  xfrdfile: "{d}/xfrd.state"\n  xfrdir: "{d}"\n  pidfile: "{d}/nsd.pid"\n'
            f'  logfile: "{d}/nsd.log"\n  verbosity: 0\n  do-ip6: no\n  server-count: 1\n'
            "remote-control:\n  control-enable: no\n" + zones), ["-d", "-c"]


SERVERS = [("Unbound", "/usr/sbin/unbound", unbound_conf), ("NSD", "/usr/sbin/nsd", nsd_conf)]


def query_name(packet):
    end, labels = 12, []
    while end < len(packet) and packet[end] != 0:
        labels.append(packet[end + 1:end + 1 + packet[end]].decode("ascii", "replace"))
        end += 1 + packet[end]
    return ".".join(labels) + ("." if not labels else "")


def ask(port, name):
    """One plain query; the response code, or None after a second."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    q = b"\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00\x00\x01\x00\x01"
    try:
        s.sendto(q, ("127.0.0.1", port))
        return s.recvfrom(2048)[0][3] & 15
    except OSError:
        return None
    finally:
        s.close()


class RealServer:
    def __init__(self, name, binary, configure):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"tovra-bench-{name.lower()}-{os.getpid()}-")
        for z, names in SERVER_ZONES.items():
            with open(os.path.join(self.dir, f"{z}.zone"), "w") as f:
                f.write(zone_text(z, names))
        self.port = free_port()
        text, flags = configure(self.dir, self.port)
        conf = os.path.join(self.dir, "server.conf")
        with open(conf, "w") as f:
            f.write(text)
        log = open(os.path.join(self.dir, "server.log"), "w")
        self.process = subprocess.Popen([binary] + flags + [conf], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while ask(self.port, "ns.digital.test") != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"{name} did not start (see {self.dir}/server.log)")
            time.sleep(0.05)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class LossyProxy:
    """Carries datagrams between clients and a server; loses each one with
    probability loss (fixed seed) and holds each answer back delay seconds.
    Records the question names in the order they arrived."""

    def __init__(self, server_port, loss=0.0, delay=0.0, seed=7):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.server = ("127.0.0.1", server_port)
        self.loss, self.delay = loss, delay
        self.random = random.Random(seed)
        self.backs = {}  # client address -> socket toward the server
        self.clients = {}  # that socket -> client address
        self.later = []  # (when, sequence, socket, data, to)
        self.sequence = 0
        self.seen = []
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        poller = selectors.DefaultSelector()
        poller.register(self.front, selectors.EVENT_READ)
        used = {}  # socket toward the server -> when it last carried a query
        while not self.stop:
            now = time.monotonic()
            while self.later and self.later[0][0] <= now:
                _, _, sock, data, to = heapq.heappop(self.later)
                try:
                    sock.sendto(data, to)
                except OSError:
                    pass
            for back in [b for b, t in used.items() if now - t > 20]:  # its client is gone
                poller.unregister(back)
                del self.backs[self.clients.pop(back)], used[back]
                back.close()
            wait = min(0.05, max(0.0, self.later[0][0] - now)) if self.later else 0.05
            for key, _ in poller.select(wait):
                sock = key.fileobj
                try:
                    data, peer = sock.recvfrom(4096)
                except OSError:
                    continue
                if sock is self.front:
                    self.seen.append(query_name(data))
                    if self.random.random() < self.loss:
                        continue
                    back = self.backs.get(peer)
                    if back is None:
                        back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        back.bind(("127.0.0.1", 0))
                        self.backs[peer], self.clients[back] = back, peer
                        poller.register(back, selectors.EVENT_READ)
                    used[back] = now
                    back.sendto(data, self.server)
                elif sock in self.clients:
                    if self.random.random() < self.loss:
                        continue
                    self.sequence += 1
                    heapq.heappush(self.later, (time.monotonic() + self.delay, self.sequence,
                                                self.front, data, self.clients[sock]))
        poller.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.front.close()
        for s in self.clients:
            s.close()


def status_start(tovra, etc, config, port, domain):
    """One tovra --status --json: the family it named (None: none) and its time."""
    env = dict(os.environ, ETC=etc, TOVRA_DNS_PORT=str(port))
    env.pop("TOVRA_DNS_TIMEOUT", None)
    with open(os.path.join(etc, "resolv2"), "w") as f:
        f.write(f"domain {domain}\nnameserver 127.0.0.1\n")
    began = time.monotonic()
    out = subprocess.run([tovra, "--status", "--json", "--config", config], env=env,
                         capture_output=True, text=True, timeout=90).stdout
    took = time.monotonic() - began
    try:
        document = json.loads(out.splitlines()[0])
    except (ValueError, IndexError):
        document = {}
    return document.get("family"), took, document.get("cause", "")


def server_cell(tovra, server, domain, starts, jobs, loss=0.0, delay=0.0):
    proxy = LossyProxy(server.port, loss, delay)
    counts = {"right": 0, "wrong": 0, "none": 0}
    times = []
    causes = []
    try:
        def one(_):
            etc = tempfile.mkdtemp(prefix=f"tovra-bench-etc-{os.getpid()}-")
            config = os.path.join(etc, "step.conf")
            closed = free_port()  # nothing listens there: the probe ends at once
            with open(config, "w") as f:
                f.write(f"TestLoginPort = {closed}\n")
            try:
                return status_start(tovra, etc, config, proxy.port, domain)
            finally:
                shutil.rmtree(etc, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for family, took, cause in pool.map(one, range(starts)):
                verdict = ("none" if family is None else
                           "right" if family == SERVER_RIGHT[domain] else "wrong")
                counts[verdict] += 1
                times.append(took)
                if verdict == "none":
                    causes.append(cause)
    finally:
        proxy.close()
    return counts, times, proxy.seen, causes


def run_servers(args):
    for name, binary, configure in SERVERS:
        if not os.access(binary, os.X_OK):
            print(f"{name}: {binary} not installed, skipped")
            continue
        server = RealServer(name, binary, configure)
        try:
            for domain in SERVER_ZONES:
                family = SERVER_RIGHT[domain]
                c, t, seen, _ = server_cell(args.tovra, server, domain, 1, 1)
                print(f"{name}, {family} zone, lossless: {c['right']} right, "
                      f"{t[0] * 1000:.0f} ms; questions in order: {', '.join(seen)}", flush=True)
                c, t, _, _ = server_cell(args.tovra, server, domain, 20, 1)
                print(f"{name}, {family} zone, lossless: {c['right']}/20 right, median "
                      f"{statistics.median(t) * 1000:.0f} ms, max {max(t) * 1000:.0f} ms",
                      flush=True)
                for loss, delay, label in ((args.server_loss, 0.0,
                                            f"{args.server_loss:.0%} loss both ways"),
                                           (0.0, args.server_delay,
                                            f"every answer {args.server_delay:g} s late")):
                    c, t, _, causes = server_cell(args.tovra, server, domain,
                                                  args.server_starts, args.jobs, loss, delay)
                    t.sort()
                    print(f"{name}, {family} zone, {label}: {c['right']} right / {c['wrong']} "
                          f"wrong / {c['none']} none of {args.server_starts}; median "
                          f"{statistics.median(t):.2f} s, 90th percentile "
                          f"{t[min(len(t) - 1, len(t) * 9 // 10)]:.2f} s", flush=True)
                    for cause in causes[:2]:
                        print(f"  none: {cause}", flush=True)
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
    parser.add_argument("--servers", action="store_true",
                        help="only part 5: Unbound and NSD through tovra --status --json")
    parser.add_argument("--server-starts", type=int, default=200)
    parser.add_argument("--server-loss", type=float, default=0.3)
    parser.add_argument("--server-delay", type=float, default=1.5)
    args = parser.parse_args()
    if args.servers:
        run_servers(args)
        return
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
