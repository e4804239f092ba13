"""`morvalin-gateway run examples/plant.toml` against a local nats-server and one
simulated device per [[device]] of the file, for a few seconds; then the
gateway's metrics beside what a subscriber counted, and a SIGTERM.

    make plant        (builds everything, then runs this)

It needs what the file names to be free on this host: the NATS port (4222), the
metrics port (9108) and the devices' loopback addresses (127.0.0.2-4) on TCP 44818.
Environment: MORVALIN_DEVSIM points at the simulated device's executable.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

import nats
from nats.aio.msg import Msg
from prometheus_client.parser import text_string_to_metric_families

from morvalin_gateway.config import Config, load

PLANT = Path(__file__).with_name("plant.toml")
SECONDS = 11.0  # long enough for a second status message (every 10 s)


def listening(host: str, port: int) -> bool:
    try:
        socket.create_connection((host, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        port: int = s.getsockname()[1]
        return port


def start_nats(url: str) -> subprocess.Popen[bytes]:
    parts = urlsplit(url)
    host, port = parts.hostname or "127.0.0.1", parts.port or 4222
    if listening(host, port):
        sys.exit(f"something already listens on {host}:{port}; stop it first")
    server = subprocess.Popen([shutil.which("nats-server") or "/usr/bin/nats-server", "-a", host,
                               "-p", str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not listening(host, port):
        if time.monotonic() > deadline:
            server.kill()
            sys.exit("nats-server did not come up")
        time.sleep(0.05)
    return server


def start_devices(config: Config) -> list[subprocess.Popen[str]]:
    devsim = os.environ.get("MORVALIN_DEVSIM", "build/native/tools/devsim/morvalin-devsim")
    devices = []
    for d in config.devices:
        device = subprocess.Popen(
            [devsim, "--address", d.address, "--io-port", str(free_udp_port()),
             "--t2o-size", str(d.t2o_size), "--config-assembly", str(d.config_assembly),
             "--o2t-assembly", str(d.o2t_assembly), "--t2o-assembly", str(d.t2o_assembly)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        devices.append(device)
        assert device.stdout is not None
        ready = device.stdout.readline()
        if not ready.startswith("ready"):
            sys.exit(f"simulated device {d.name} at {d.address} did not come up: {ready!r}")
    return devices


def command(device: subprocess.Popen[str], line: str) -> str:
    assert device.stdin is not None and device.stdout is not None
    device.stdin.write(line + "\n")
    device.stdin.flush()
    while True:
        reply = device.stdout.readline()
        if not reply.startswith("event "):
            return reply.strip()


def get(url: str) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return 0, str(e)


def scrape(port: int) -> dict[tuple[str, str], float]:
    """The gateway's counters, {(sample name, device): value}."""
    _, body = get(f"http://127.0.0.1:{port}/metrics")
    return {(s.name, s.labels.get("device", "")): s.value
            for family in text_string_to_metric_families(body) for s in family.samples
            if s.name.startswith("morvalin_") and s.name.endswith("_total")}


async def run(config: Config, port: int) -> bool:
    counts = {d.subject: 0 for d in config.devices}
    statuses: list[bytes] = []
    connection = await nats.connect(config.nats_url)

    async def on_message(msg: Msg) -> None:
        if msg.subject == config.status_subject:
            statuses.append(msg.data)
        else:
            counts[msg.subject] += 1

    for subject in [*counts, *([config.status_subject] if config.status_subject else [])]:
        await connection.subscribe(subject, cb=on_message)
    await connection.flush()

    devices = start_devices(config)
    # The console script installed next to this interpreter, as a service would run it.
    script = Path(sys.executable).with_name("morvalin-gateway")
    command_line = [str(script)] if script.exists() else [sys.executable, "-m", "morvalin_gateway"]
    gateway = subprocess.Popen([*command_line, "run", str(PLANT)])
    try:
        deadline = time.monotonic() + 30
        while get(f"http://127.0.0.1:{port}/healthz")[0] != 200:
            if time.monotonic() > deadline or gateway.poll() is not None:
                print("the gateway did not bring every device up", file=sys.stderr)
                return False
            await asyncio.sleep(0.2)
        await asyncio.sleep(SECONDS)
        for device in devices:
            command(device, "pause")
        # The last packets on their way: until two readings 0.3 s apart agree (the
        # gateway's figures are at most 100 ms old).
        metrics = scrape(port)
        while True:
            await asyncio.sleep(0.3)
            again = scrape(port)
            if again == metrics:
                break
            metrics = again
        await connection.flush()
        await asyncio.sleep(0.3)

        print(f"\n{'device':<12} {'received':>9} {'published':>9} {'subscriber':>10}  subject")
        ok = True
        for d in config.devices:
            received = int(metrics[("morvalin_received_total", d.name)])
            published = int(metrics[("morvalin_published_total", d.name)])
            seen = counts[d.subject]
            ok &= received == published == seen > 0
            print(f"{d.name:<12} {received:>9} {published:>9} {seen:>10}  {d.subject}")
        if statuses:
            print(f"last status message on {config.status_subject}: "
                  f"{json.loads(statuses[-1])}")
    finally:
        gateway.send_signal(signal.SIGTERM)
        code = gateway.wait(60)
        closes = [command(device, "stats") for device in devices]
        for device in devices:
            command(device, "quit")
            device.wait(10)
        await connection.close()
    closed = all('"forward_closes":1' in line for line in closes)
    print(f"gateway exit status after SIGTERM: {code}; every device got its Forward Close: "
          f"{closed}")
    ok = ok and code == 0 and closed
    print("metrics match the subscriber" if ok else "MISMATCH")
    return ok


def main() -> int:
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[union-attr]
    config = load(PLANT)
    if config.metrics_port is None:
        sys.exit(f"{PLANT} has no metrics_port")
    server = start_nats(config.nats_url)
    try:
        return 0 if asyncio.run(run(config, config.metrics_port)) else 1
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    sys.exit(main())
