"""The start of a fast connection, again and again: one bridge at a short RPI and
multiplier 7 (the device's O->T time-out 512 x RPI: 5.12 ms at RPI 10 us), a fresh Forward
Open per run, and whether the device timed it out. Figures, not assertions.

    python bench/startup_probe.py [--runs N] [--rpi US] [--window S] [--shared-cpus]

Each run is bench/run.py's Run (the simulated device, a nats-server, a subscriber, the
bridge in a host process of its own); the device on a CPU of its own unless
--shared-cpus. Per run: packets received, the device's O->T time-outs, its longest O->T
gap, CPU per packet; then how many runs the device timed out. Run it under perf sched
(`perf record -e sched:sched_switch,sched:sched_wakeup -C <cpus>`) to see where the
worker was while the device waited.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R  # noqa: E402


def option(argv, name, default, kind):
    return kind(argv[argv.index(name) + 1]) if name in argv else default


def main(argv):
    runs = option(argv, "--runs", 8, int)
    rpi = option(argv, "--rpi", 10, int)
    window = option(argv, "--window", 2.0, float)
    if "--shared-cpus" in argv:
        os.environ["MORVALIN_BENCH_SHARED_CPUS"] = "1"
    R.place_processes()
    nats = R.NatsServer()
    timed_out, gaps = 0, []
    try:
        for i in range(runs):
            r = R.Run(nats, "bridge", 1, rpi, 7, window).execute()
            timed_out += r["device_o2t_timeouts"] > 0
            gaps.append(r["device_o2t_max_gap_us"] / 1000)
            print(f"run {i}: {r['rate']:7.0f}/s, received {r['received']}, lost {r['lost']}, "
                  f"device O->T time-outs {r['device_o2t_timeouts']}, longest O->T gap "
                  f"{gaps[-1]:.1f} ms, {min(r['cpu_us_per_packet'], 9999):.2f} us/packet, "
                  f"steal {r['steal_cores']:.2f} cores, load {r['load_before'][0]:.1f}",
                  flush=True)
    finally:
        nats.close()
    gaps.sort()
    print(f"RPI {rpi} us, time-out {512 * rpi / 1000:.2f} ms: {timed_out} of {runs} runs timed "
          f"out by the device; longest O->T gap per run: median {gaps[len(gaps) // 2]:.1f} ms, "
          f"max {gaps[-1]:.1f} ms; CPUs {R.CPUS}")


if __name__ == "__main__":
    main(sys.argv[1:])
