"""JetStream delivery against core publishing, in the same run: the bridge's NATS side
(morvalin-delivery-load) on a nats-server with JetStream (a file stream capturing the
subjects), each mode in turn, interleaved. Ratios, never timed assertions.

    python bench/delivery_bench.py [--quick] [--server PATH] [--topology single,cluster]
                                   [--json FILE]

one connection  one stream at rising rates (5k to 640k msg/s; a mode stops climbing at
                its first rate with a loss): the highest rate each mode carries with
                every message published (core: confirmed by the server; JetStream:
                acknowledged) and nothing lost, and the ratio JetStream / core
plant           --streams devices at 1 kHz each (128 x 1 kHz): CPU per published message
                of the load process, and the ratio JetStream / core

Topologies: `single` one nats-server; `cluster` three nodes on loopback and an R3
stream, the load on the first node. Each run also gives the servers' CPU (all nodes
together) per published message, so that a limit can be told the client's or the
server's. Loss is counted exactly by the load (produced = published + lost, nothing
pending). The cores are this process's (run it under taskset to pin load and servers).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(__file__))
import scale_out  # noqa: E402
from run import free_port  # noqa: E402
from scale_out import NODES, Node  # noqa: E402

NATIVE = Path(os.environ.get("MORVALIN_NATIVE", Path(__file__).parent.parent / "build/native"))
LOAD = NATIVE / "bench" / "morvalin-delivery-load"


class Server:
    def __init__(self, binary: str, workdir: Path):
        self.port = free_port()
        workdir.mkdir(parents=True, exist_ok=True)
        self.log = open(workdir / "nats.log", "ab")
        self.proc = subprocess.Popen([binary, "-a", "127.0.0.1", "-p", str(self.port), "-js",
                                      "-sd", str(workdir / "store")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.url = f"nats://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                import socket
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(5) == b"INFO ":
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nats-server did not start")

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(15)
        self.log.close()


def add_stream(url: str, subjects: str, replicas: int = 1) -> None:
    import nats
    from nats.js.api import StorageType, StreamConfig

    async def go() -> None:
        nc = await nats.connect(url)
        js = nc.jetstream(timeout=10)
        for _ in range(200):
            try:
                await js.add_stream(StreamConfig(name="BENCH", subjects=[subjects],
                                                 storage=StorageType.FILE, max_msgs=20_000_000,
                                                 num_replicas=replicas))
                break
            except Exception:  # noqa: BLE001 - JetStream (or the cluster's meta leader) not ready
                await asyncio.sleep(0.1)
        await nc.close()

    asyncio.run(go())


def proc_cpu(pids: list[int]) -> float:
    """User + system CPU seconds of these processes so far."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except (OSError, IndexError, ValueError):
            pass
    return total


class Single:
    name = "single"

    def __init__(self, binary: str, workdir: Path):
        self.server = Server(binary, workdir)
        self.url = self.server.url
        self.pids = [self.server.proc.pid]
        add_stream(self.url, "bench.>")

    def stop(self) -> None:
        self.server.stop()


class Cluster:
    name = "cluster"

    def __init__(self, binary: str, workdir: Path):
        scale_out.NATS_SERVER = binary
        ports = {n: (free_port(), free_port(), free_port()) for n in NODES}
        self.nodes = [Node(n, workdir / "cluster", ports) for n in NODES]
        for n in self.nodes:
            n.store.parent.mkdir(parents=True, exist_ok=True)
            n.start()
        for n in self.nodes:
            n.wait_ready(len(self.nodes) - 1)
        asyncio.run(scale_out._until("JetStream meta leader",
                                     lambda: scale_out.meta_led(self.nodes), step=0.1))
        self.url = self.nodes[0].url
        self.pids = [n.proc.pid for n in self.nodes if n.proc is not None]
        add_stream(self.url, "bench.>", replicas=3)

    def stop(self) -> None:
        for n in self.nodes:
            n.stop()


def load(topology: Any, mode: str, prefix: str, streams: int, rate: float,
         seconds: float) -> dict[str, Any]:
    server_before = proc_cpu(topology.pids)
    done = subprocess.run([str(LOAD), "--url", topology.url, "--delivery", mode, "--prefix",
                           prefix, "--streams", str(streams), "--rate", str(rate), "--seconds",
                           str(seconds), "--payload", "16", "--stop-wait-ms", "5000"],
                          capture_output=True, text=True, timeout=seconds + 120)
    server_cpu = proc_cpu(topology.pids) - server_before
    if done.returncode != 0:
        raise RuntimeError(f"load failed: {done.stderr[-2000:]}")
    r: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    produced = sum(s["produced"] for s in r["streams"])
    published = sum(s["published"] for s in r["streams"])
    lost = sum(sum(s["lost"].values()) for s in r["streams"])
    pending = sum(s["pending"] for s in r["streams"])
    return {"topology": topology.name, "mode": mode, "streams": streams, "rate": rate,
            "seconds": seconds, "produced": produced, "published": published, "lost": lost,
            "pending": pending,
            "zero_loss": produced == published and lost == 0 and pending == 0,
            "cpu_s": r["cpu_s"], "wall_s": r["wall_s"],
            "cpu_us_per_message": round(r["cpu_s"] / max(1, published) * 1e6, 2),
            "server_cpu_s": round(server_cpu, 2),
            "server_cpu_us_per_message": round(server_cpu / max(1, published) * 1e6, 2)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=shutil.which("nats-server") or "/usr/sbin/nats-server")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--streams", type=int, default=128)
    parser.add_argument("--topology", default="single,cluster",
                        help="comma list of single (one server) and cluster (3 nodes, R3)")
    parser.add_argument("--json", help="write the results here")
    args = parser.parse_args()
    version = subprocess.run([args.server, "--version"], capture_output=True,
                             text=True).stdout.strip().rsplit(" ", 1)[-1]
    seconds = 3.0 if args.quick else 8.0
    rounds = 1 if args.quick else 2
    rates = [5_000, 10_000, 20_000, 40_000, 80_000, 120_000, 160_000, 240_000, 320_000,
             480_000, 640_000]
    workdir = Path(tempfile.mkdtemp(prefix="morvalin-delivery-bench-"))
    cores = sorted(os.sched_getaffinity(0))
    results: dict[str, Any] = {"server": version, "cores": len(cores), "cpus": cores,
                               "load_average_at_start": os.getloadavg(), "rates": rates,
                               "one": [], "plant": [], "one_best": [], "summary": {}}
    run = 0
    try:
        for name in args.topology.split(","):
            topology = (Single if name == "single" else Cluster)(args.server, workdir / name)
            try:
                for _ in range(rounds):
                    best = {"topology": name, "core": 0.0, "jetstream": 0.0}
                    climbing = {"core", "jetstream"}
                    for rate in rates:
                        for mode in ("core", "jetstream"):
                            if mode not in climbing:
                                continue
                            run += 1
                            r = load(topology, mode, f"bench.r{run}", 1, rate, seconds)
                            results["one"].append(r)
                            print(json.dumps(r), flush=True)
                            if r["zero_loss"]:
                                best[mode] = max(best[mode], rate)
                            else:
                                climbing.discard(mode)
                        if not climbing:
                            break
                    results["one_best"].append(best)
                    for mode in ("core", "jetstream"):
                        run += 1
                        r = load(topology, mode, f"bench.r{run}", args.streams, 1000,
                                 seconds * 2)
                        results["plant"].append(r)
                        print(json.dumps(r), flush=True)
            finally:
                topology.stop()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def ratio(a: float, b: float) -> float:
        return round(a / b, 2) if b else float("nan")

    print(f"\nnats-server {version}, {len(cores)} cores {cores}; rates tried: {rates} msg/s")
    for name in args.topology.split(","):
        bests = [b for b in results["one_best"] if b["topology"] == name]
        plant = [r for r in results["plant"] if r["topology"] == name]
        rate_ratios = [ratio(b["jetstream"], b["core"]) for b in bests]
        cpu = {m: [r["cpu_us_per_message"] for r in plant if r["mode"] == m]
               for m in ("core", "jetstream")}
        server = {m: [r["server_cpu_us_per_message"] for r in plant if r["mode"] == m]
                  for m in ("core", "jetstream")}
        cpu_ratios = [ratio(j, c) for j, c in zip(cpu["jetstream"], cpu["core"])]
        results["summary"][name] = {
            "zero_loss_rate_one_connection": bests, "rate_ratio_jetstream_to_core": rate_ratios,
            "plant_cpu_us_per_message": cpu, "plant_cpu_ratio_jetstream_to_core": cpu_ratios,
            "plant_server_cpu_us_per_message": server,
            "plant_published": {m: [r["published"] for r in plant if r["mode"] == m]
                                for m in ("core", "jetstream")},
            "plant_zero_loss": {m: [r["zero_loss"] for r in plant if r["mode"] == m]
                                for m in ("core", "jetstream")},
        }
        for i, b in enumerate(bests):
            print(f"{name} round {i + 1}: one connection, highest zero-loss rate: core "
                  f"{b['core']:.0f}, JetStream {b['jetstream']:.0f} msg/s -> ratio "
                  f"{rate_ratios[i]} (goal >= 0.5)")
        for i, c in enumerate(cpu_ratios):
            print(f"{name} round {i + 1}: {args.streams} x 1 kHz, CPU per message: core "
                  f"{cpu['core'][i]} us, JetStream {cpu['jetstream'][i]} us -> ratio {c} "
                  f"(goal <= 3); server CPU per message: core {server['core'][i]} us, "
                  f"JetStream {server['jetstream'][i]} us")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
