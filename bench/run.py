"""Benchmarks: figures, not assertions.

    make bench                     (all of them)
    python bench/run.py throughput scale

throughput  one bridge, the simulated device producing as fast as the RPI allows:
            packets the device sent, the bridge received and published, NATS
            accepted (server counters), and the bridge's CPU time per packet
scale       128 bridges in one process, one simulated device each connection:
            memory per bridge, threads, CPU while all of them run
"""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

from morvalin import Morvalin

DEVSIM = os.environ.get("MORVALIN_DEVSIM", "build/native/tools/devsim/morvalin-devsim")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    def __init__(self):
        self.port, self.monitor = free_port(), free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        self.start()

    def start(self):
        """(Again) on the same ports, so a bridge finds it where it was."""
        self.proc = subprocess.Popen(
            [shutil.which("nats-server") or "/usr/bin/nats-server", "-a", "127.0.0.1",
             "-p", str(self.port), "-m", str(self.monitor)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nats-server did not come up")

    def in_msgs(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor}/varz", timeout=5) as r:
            return json.load(r)["in_msgs"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Device:
    def __init__(self, address, *args):
        self.proc = subprocess.Popen([DEVSIM, "--address", address,
                                      "--io-port", str(free_port(socket.SOCK_DGRAM)), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"device did not come up: {line!r}")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self.proc.stdout.readline()
            if not reply.startswith("event "):
                return reply.strip()

    def stats(self):
        return json.loads(self.command("stats").split(" ", 1)[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def throughput(seconds=5.0):
    print("== throughput: one bridge, binary format, 16 data bytes per packet")
    nats = NatsServer()
    try:
        for rpi in (100, 20, 10):
            device = Device("127.0.0.2", "--t2o-size", "16")
            bridge = Morvalin("127.0.0.2", nats.url, "bench.one", t2o_size=16, rpi=rpi,
                              port=free_port(socket.SOCK_DGRAM), connection_timeout_multiplier=7)
            if not bridge.start():
                print(f"  rpi={rpi} µs: bridge did not start")
                device.close()
                continue
            time.sleep(0.5)
            sent0, recv0, pub0 = device.stats()["t2o_sent"], bridge.get_received_count(), \
                bridge.get_published_count()
            nats0, cpu0, t0 = nats.in_msgs(), cpu_seconds(), time.monotonic()
            time.sleep(seconds)
            dt = time.monotonic() - t0
            sent = device.stats()["t2o_sent"] - sent0
            recv = bridge.get_received_count() - recv0
            pub = bridge.get_published_count() - pub0
            cpu = cpu_seconds() - cpu0
            accepted = nats.in_msgs() - nats0
            bridge.stop()
            device.close()
            print(f"  rpi={rpi:4d} µs: device sent {sent / dt:9.0f}/s, bridge received "
                  f"{recv / dt:9.0f}/s, published {pub / dt:9.0f}/s, NATS accepted "
                  f"{accepted / dt:9.0f}/s, lost {max(sent - recv, 0) / max(sent, 1):6.2%}, "
                  f"CPU {cpu / max(recv, 1) * 1e6:5.2f} µs/packet ({cpu / dt:4.0%} of a core)")
    finally:
        nats.close()


def scale(count=128, seconds=5.0, rpi=10_000):
    print(f"== scale: {count} bridges in one process, RPI {rpi} µs each")
    nats = NatsServer()
    device = Device("127.0.0.3", "--t2o-size", "32")
    bridges = []
    try:
        rss0, threads0 = rss_kib(), len(os.listdir("/proc/self/task"))
        t0 = time.monotonic()
        for i in range(count):
            b = Morvalin("127.0.0.3", nats.url, f"bench.scale.{i}", t2o_size=32, rpi=rpi,
                         port=free_port(socket.SOCK_DGRAM), connection_timeout_multiplier=5)
            if not b.start():
                print(f"  bridge {i} did not start")
                break
            bridges.append(b)
        started = time.monotonic() - t0
        time.sleep(1.0)
        recv0 = sum(b.get_received_count() for b in bridges)
        cpu0, t1 = cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        dt = time.monotonic() - t1
        recv = sum(b.get_received_count() for b in bridges) - recv0
        cpu = cpu_seconds() - cpu0
        rss, threads = rss_kib(), len(os.listdir("/proc/self/task"))
        alive = sum(1 for b in bridges if b.get_received_count() > 0)
        print(f"  {len(bridges)} started in {started:.1f} s, {alive} receiving; "
              f"{recv / dt:.0f} packets/s in all; RSS +{(rss - rss0) / 1024:.1f} MiB "
              f"({(rss - rss0) / max(len(bridges), 1):.0f} KiB per bridge); "
              f"threads +{threads - threads0}; CPU {cpu / dt:.0%} of a core")
    finally:
        t2 = time.monotonic()
        for b in bridges:
            b.stop()
        print(f"  stopped all in {time.monotonic() - t2:.1f} s")
        device.close()
        nats.close()


if __name__ == "__main__":
    which = sys.argv[1:] or ["throughput", "scale"]
    for name in which:
        globals()[name]()
