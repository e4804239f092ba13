"""Soak run: one bridge for a long while against the simulated device, with a fault
every so often (session reset, a silent device, a refused reconnect), printing the
counters and the process's memory as it goes. Figures, not assertions.

    make soak                      (SOAK_SECONDS=300 by default)
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__)))
from run import Device, NatsServer, free_port, rss_kib  # noqa: E402

import socket  # noqa: E402

from morvalin import Morvalin  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "300"))
FAULT_EVERY = 20.0
FAULTS = ["reset-tcp", "pause", "close-tcp", "refuse"]


def main():
    nats = NatsServer()
    device = Device("127.0.0.4", "--t2o-size", "32")
    bridge = Morvalin("127.0.0.4", nats.url, "soak.data", t2o_size=32, rpi=1000,
                      port=free_port(socket.SOCK_DGRAM), connection_timeout_multiplier=2)
    if not bridge.start():
        sys.exit("bridge did not start")
    t0 = time.monotonic()
    next_fault, fault_no, rss0 = t0 + FAULT_EVERY, 0, rss_kib()
    try:
        while time.monotonic() - t0 < SECONDS:
            time.sleep(1.0)
            now = time.monotonic()
            if now >= next_fault:
                fault = FAULTS[fault_no % len(FAULTS)]
                fault_no += 1
                if fault == "pause":
                    device.command("pause")
                    time.sleep(0.5)
                    device.command("resume")
                elif fault == "refuse":
                    device.command("reset-tcp")
                    device.command("refuse 0x0113")
                    time.sleep(4.0)  # at least one refused attempt
                    device.command("refuse off")
                else:
                    device.command(fault)
                next_fault = now + FAULT_EVERY
                print(f"  t={now - t0:6.0f} s fault {fault}", flush=True)
            if int(now - t0) % 10 == 0:
                print(f"  t={now - t0:6.0f} s {bridge} RSS {rss_kib()} KiB "
                      f"(+{rss_kib() - rss0})", flush=True)
    finally:
        bridge.stop()
        device.close()
        nats.close()
    print(f"after {SECONDS:.0f} s and {fault_no} faults: {bridge}; RSS grew "
          f"{rss_kib() - rss0} KiB")


if __name__ == "__main__":
    main()
