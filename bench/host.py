"""Hosts bridges for the benchmarks in a process of their own, so that their CPU time,
threads and wakes can be read from /proc without the harness in the figures.

    python bench/host.py PLC NATS_URL SUBJECT COUNT RPI_US T2O_SIZE MULTIPLIER

Bridge i publishes on SUBJECT.i from a free local UDP port. Prints one line of JSON
once every bridge is started (or "error ..."), then answers stdin lines:
"counters" -> {"received":..,"published":..,"reconnects":..,"running":..};
"stop" -> stops every bridge, prints the counters and exits.
"""

import json
import socket
import sys

from morvalin import Morvalin


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def counters(bridges):
    return json.dumps({
        "received": sum(b.get_received_count() for b in bridges),
        "published": sum(b.get_published_count() for b in bridges),
        "reconnects": sum(b.get_reconnect_count() for b in bridges),
        "running": sum(1 for b in bridges if b.is_running()),
    })


def main():
    plc, url, subject, count, rpi, size, multiplier = sys.argv[1:8]
    bridges = []
    for i in range(int(count)):
        bridge = Morvalin(plc, url, f"{subject}.{i}", t2o_size=int(size), rpi=int(rpi),
                          port=free_udp_port(), connection_timeout_multiplier=int(multiplier))
        if not bridge.start():
            print(f"error bridge {i} did not start", flush=True)
            return 1
        bridges.append(bridge)
    print(json.dumps({"started": len(bridges)}), flush=True)
    for line in sys.stdin:
        if line.strip() == "stop":
            break
        print(counters(bridges), flush=True)
    for bridge in bridges:
        bridge.stop()
    print(counters(bridges), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
