"""The bridge's main job on an embedded default: a local nats-server and the
simulated device, one bridge between them for a few seconds, then the counters
and a few decoded messages as a subscriber saw them.

    make demo        (builds everything, then runs this)

Environment: MORVALIN_DEVSIM points at the simulated device's executable.
"""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from morvalin import Morvalin

SECONDS = 3.0
DEVICE_ADDRESS = "127.0.0.2"   # the device has a loopback address of its own
SUBJECT = "demo.plc"


def free_port(kind: socket.SocketKind = socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def start_nats() -> tuple[subprocess.Popen[bytes], str]:
    port = free_port()
    server = subprocess.Popen(
        [shutil.which("nats-server") or "/usr/bin/nats-server", "-a", "127.0.0.1", "-p",
         str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server, f"nats://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    server.kill()
    sys.exit("nats-server did not come up")


def start_device(t2o_size: int) -> subprocess.Popen[str]:
    devsim = os.environ.get("MORVALIN_DEVSIM", "build/native/tools/devsim/morvalin-devsim")
    device = subprocess.Popen(
        [devsim, "--address", DEVICE_ADDRESS, "--io-port", str(free_port(socket.SOCK_DGRAM)),
         "--t2o-size", str(t2o_size)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert device.stdout is not None
    ready = device.stdout.readline()
    if not ready.startswith("ready"):
        device.kill()
        sys.exit(f"simulated device did not come up: {ready!r}")
    return device


def decode(payload: bytes) -> tuple[int, bytes]:
    sequence = int.from_bytes(payload[:2], "little")
    return sequence, payload[2:]


async def run(url: str, bridge: Morvalin) -> list[bytes] | None:
    import nats
    import nats.aio.msg

    received: list[bytes] = []
    connection = await nats.connect(url)

    async def on_message(msg: nats.aio.msg.Msg) -> None:
        received.append(msg.data)

    await connection.subscribe(SUBJECT, cb=on_message)
    await connection.flush()
    # start() holds the interpreter lock while it connects, so the loop stands still
    # meanwhile: a few milliseconds here, against local peers that answer. A long-lived
    # application starts its bridges before the loop runs (examples/asyncio_app.py).
    if not bridge.start():
        await connection.close()
        return None
    await asyncio.sleep(SECONDS)
    bridge.stop()
    await connection.flush()
    await asyncio.sleep(0.2)
    await connection.close()
    return received


def main() -> int:
    server, url = start_nats()
    device = start_device(t2o_size=8)
    try:
        bridge = Morvalin(DEVICE_ADDRESS, url, SUBJECT, t2o_size=8, rpi=10_000,
                          port=free_port(socket.SOCK_DGRAM), connection_timeout_multiplier=2)
        received = asyncio.run(run(url, bridge))
        if received is None:
            sys.exit("the bridge did not start")
        print()
        print(f"after {SECONDS:.0f} s: {bridge}")
        print(f"subscriber saw {len(received)} messages; the first few, decoded:")
        for payload in received[:5]:
            sequence, data = decode(payload)
            print(f"  seq={sequence:5d} data={data.hex(' ')}")
        ok = len(received) == bridge.get_published_count() > 0
        print("every published message arrived" if ok else "MISMATCH between bridge and subscriber")
        return 0 if ok else 1
    finally:
        if device.stdin is not None:
            device.stdin.close()
        device.wait(timeout=10)
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
