"""JetStream delivery against core publishing, in the same run: the bridge's NATS side
(morvalin-delivery-load) on one nats-server with JetStream (a file stream capturing the
subjects), each mode in turn, interleaved. Ratios, never timed assertions.

    python bench/delivery_bench.py [--quick] [--server PATH] [--json FILE]

one connection  one stream at rising rates: the highest rate each mode carries with every
                message published (core: confirmed by the server; JetStream: acknowledged)
                and nothing lost, and the ratio JetStream / core
plant           --streams devices at 1 kHz each (128 x 1 kHz): CPU per published message of
                the load process, and the ratio JetStream / core

Loss is counted exactly by the load (produced = published + lost, nothing pending).
"""

from __future__ import annotations

import argparse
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
from run import free_port  # noqa: E402

NATIVE = Path(os.environ.get("MORVALIN_NATIVE", Path(__file__).parent.parent / "build/native"))
LOAD = NATIVE / "bench" / "morvalin-delivery-load"


class Server:
    def __init__(self, binary: str, workdir: Path):
        self.port = free_port()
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


def add_stream(url: str, subjects: str) -> None:
    import asyncio

    import nats
    from nats.js.api import StorageType, StreamConfig

    async def go() -> None:
        nc = await nats.connect(url)
        js = nc.jetstream(timeout=10)
        for _ in range(100):
            try:
                await js.add_stream(StreamConfig(name="BENCH", subjects=[subjects],
                                                 storage=StorageType.FILE, max_msgs=20_000_000))
                break
            except Exception:  # noqa: BLE001 - JetStream not ready yet
                await asyncio.sleep(0.1)
        await nc.close()

    asyncio.run(go())


def load(url: str, mode: str, prefix: str, streams: int, rate: float,
         seconds: float) -> dict[str, Any]:
    done = subprocess.run([str(LOAD), "--url", url, "--delivery", mode, "--prefix", prefix,
                           "--streams", str(streams), "--rate", str(rate), "--seconds",
                           str(seconds), "--payload", "16", "--stop-wait-ms", "5000"],
                          capture_output=True, text=True, timeout=seconds + 120)
    if done.returncode != 0:
        raise RuntimeError(f"load failed: {done.stderr[-2000:]}")
    r: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    produced = sum(s["produced"] for s in r["streams"])
    published = sum(s["published"] for s in r["streams"])
    lost = sum(sum(s["lost"].values()) for s in r["streams"])
    pending = sum(s["pending"] for s in r["streams"])
    return {"mode": mode, "streams": streams, "rate": rate, "seconds": seconds,
            "produced": produced, "published": published, "lost": lost, "pending": pending,
            "zero_loss": produced == published and lost == 0 and pending == 0,
            "cpu_s": r["cpu_s"], "wall_s": r["wall_s"],
            "cpu_us_per_message": round(r["cpu_s"] / max(1, published) * 1e6, 2)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=shutil.which("nats-server") or "/usr/sbin/nats-server")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--streams", type=int, default=128)
    parser.add_argument("--json", help="write the results here")
    args = parser.parse_args()
    version = subprocess.run([args.server, "--version"], capture_output=True,
                             text=True).stdout.strip().rsplit(" ", 1)[-1]
    seconds = 3.0 if args.quick else 8.0
    rounds = 1 if args.quick else 2
    rates = [5_000, 10_000, 20_000, 40_000, 80_000, 160_000]
    workdir = Path(tempfile.mkdtemp(prefix="morvalin-delivery-bench-"))
    results: dict[str, Any] = {"server": version, "cores": os.cpu_count(), "one": [],
                               "plant": []}
    server = Server(args.server, workdir)
    try:
        add_stream(server.url, "bench.>")
        run = 0
        for _ in range(rounds):
            best = {"core": 0.0, "jetstream": 0.0}
            for rate in rates:
                for mode in ("core", "jetstream"):
                    run += 1
                    r = load(server.url, mode, f"bench.r{run}", 1, rate, seconds)
                    results["one"].append(r)
                    print(json.dumps(r), flush=True)
                    if r["zero_loss"]:
                        best[mode] = max(best[mode], rate)
            results.setdefault("one_best", []).append(best)
            for mode in ("core", "jetstream"):
                run += 1
                r = load(server.url, mode, f"bench.r{run}", args.streams, 1000, seconds * 2)
                results["plant"].append(r)
                print(json.dumps(r), flush=True)
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    def ratio(a: float, b: float) -> float:
        return round(a / b, 2) if b else float("nan")

    bests = results["one_best"]
    rate_ratios = [ratio(b["jetstream"], b["core"]) for b in bests]
    cpu = {m: [r["cpu_us_per_message"] for r in results["plant"] if r["mode"] == m]
           for m in ("core", "jetstream")}
    cpu_ratios = [ratio(j, c) for j, c in zip(cpu["jetstream"], cpu["core"])]
    results["summary"] = {
        "zero_loss_rate_one_connection": bests, "rate_ratio_jetstream_to_core": rate_ratios,
        "plant_cpu_us_per_message": cpu, "plant_cpu_ratio_jetstream_to_core": cpu_ratios,
        "plant_zero_loss": {m: [r["zero_loss"] for r in results["plant"] if r["mode"] == m]
                            for m in ("core", "jetstream")},
    }
    print(f"\nnats-server {version}, {os.cpu_count()} cores; rates tried: {rates} msg/s")
    for i, b in enumerate(bests):
        print(f"round {i + 1}: one connection, highest zero-loss rate: core {b['core']:.0f}, "
              f"JetStream {b['jetstream']:.0f} msg/s -> ratio {rate_ratios[i]} (goal >= 0.5)")
    for i, c in enumerate(cpu_ratios):
        print(f"round {i + 1}: {args.streams} x 1 kHz, CPU per message: core "
              f"{cpu['core'][i]} us, JetStream {cpu['jetstream'][i]} us -> ratio {c} (goal <= 3)")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
