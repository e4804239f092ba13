"""Hosts one plant engine (morvalin.Plant, as the gateway uses it) for the benchmarks in a
process of its own, so that its CPU time, threads and wakes can be read from /proc
without the harness in the figures.

    python bench/plant_host.py PLC[,PLC...] NATS_URL SUBJECT COUNT RPI_US T2O_SIZE MULTIPLIER [THREADS]

Device i connects to the i-th PLC address in turn and publishes on SUBJECT.i; all share
one free local UDP port. THREADS 0 (the default) lets the plant choose. Prints one line
of JSON once every device is started (or "error ..."), then answers stdin lines:
"counters" -> {"received":..,"published":..,"pending":..,"reconnects":..,"running":..,
"lost":..,"lost_by":{reason: n},"unmatched":..};
"stop" -> closes the plant (a Forward Close per device), prints the counters and exits.
"""

import json
import socket
import sys

from morvalin import Plant


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def counters(plant):
    stats = plant.device_stats()
    lost_by = {}
    for s in stats:
        for reason, n in s.lost_by_reason.items():
            if n:
                lost_by[reason] = lost_by.get(reason, 0) + n
    return json.dumps({
        "received": sum(s.received for s in stats),
        "published": sum(s.published for s in stats),
        "pending": sum(s.pending for s in stats),
        "reconnects": sum(s.reconnects for s in stats),
        "running": sum(1 for s in stats if s.state == "running"),
        "lost": sum(s.lost for s in stats),
        "lost_by": lost_by,
        "unmatched": plant.unmatched_datagrams(),
    })


def main():
    plcs, url, subject, count, rpi, size, multiplier = sys.argv[1:8]
    threads = int(sys.argv[8]) if len(sys.argv) > 8 else 0
    plcs = plcs.split(",")
    plant = Plant(url, threads=threads, port=free_udp_port())
    names = [f"d{i}" for i in range(int(count))]
    for i, name in enumerate(names):
        plant.add_device(name, plcs[i % len(plcs)], f"{subject}.{i}", t2o_size=int(size),
                         rpi=int(rpi), connection_timeout_multiplier=int(multiplier))
    if not plant.open():
        print("error the plant did not open", flush=True)
        return 1
    started = plant.start_devices(names)
    if not all(started):
        print(f"error {started.count(False)} devices did not start", flush=True)
        return 1
    print(json.dumps({"started": len(names), "threads": plant.thread_count()}), flush=True)
    for line in sys.stdin:
        if line.strip() == "stop":
            break
        print(counters(plant), flush=True)
    final = counters(plant)
    plant.close()
    print(json.dumps(dict(json.loads(final), **json.loads(counters(plant)))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
