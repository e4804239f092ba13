"""Bridges next to an asyncio application that must stay responsive.

    python examples/asyncio_app.py nats://192.168.1.5:4222 192.168.1.20 192.168.1.21

start() and stop() hold the interpreter lock while they connect and close (up to
about 5 s for NATS plus the device's time-outs, when a peer does not answer): an
event loop running meanwhile stands still, and run_in_executor() does not help.
So the bridges are started before the loop runs and stopped after it has ended;
inside the loop only the counters are read, which never blocks.
"""

from __future__ import annotations

import asyncio
import sys

from morvalin import Morvalin


def start_bridges(url: str, plcs: list[str]) -> list[Morvalin]:
    bridges = []
    for number, plc in enumerate(plcs):
        bridge = Morvalin(plc, url, f"plc.{number}", t2o_size=8, rpi=10_000,
                          port=2222 + number)  # a local UDP port of its own each
        if not bridge.start():
            print(f"{plc}: not started, see the log lines above", file=sys.stderr)
        bridges.append(bridge)
    return bridges


async def heartbeat() -> None:
    """Stands for the application's own work: it keeps its rhythm throughout."""
    while True:
        await asyncio.sleep(0.1)


async def report(bridges: list[Morvalin], seconds: float) -> None:
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while loop.time() < end:
        await asyncio.sleep(1.0)
        for bridge in bridges:
            print(bridge)


async def application(bridges: list[Morvalin], seconds: float) -> None:
    beat = asyncio.create_task(heartbeat())
    try:
        await report(bridges, seconds)
    finally:
        beat.cancel()


def main() -> int:
    url, plcs = sys.argv[1], sys.argv[2:]
    bridges = start_bridges(url, plcs)      # before the loop: blocking is harmless here
    try:
        asyncio.run(application(bridges, seconds=10.0))
    except KeyboardInterrupt:
        pass
    finally:
        for bridge in bridges:              # after the loop has ended
            if bridge.is_running():
                bridge.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
