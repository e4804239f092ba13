"""The plant section of make bench: the plant engine (morvalin.Plant, as the gateway runs
it), as many Morvalin bridges in one process, and the bare reference forwarder, each fed
by the simulated devices in the same run, interleaved, at

    128 devices x 1 ms, 128 x 100 ms, 1,024 x 10 ms, 1,024 x 100 ms

with cores, exact loss, reconnections, the devices' longest O->T gap and how late their
O->T heartbeats came (p99), latency p50/p99, threads and RSS; and the ratios against the
engine's goals. Figures, not assertions. Run by bench/run.py (the "plant" part).
"""

import os
import statistics

import run

SIDES = ("plant", "bridge", "reference")
# Morvalin bridges run up to this many devices: 1,024 bridges are some 3,000 threads (a
# worker waking every millisecond and the NATS client's threads each), which on a 16-vCPU
# machine load it to 200 and more, do not all connect within their time-outs, and spoil
# the other sides' figures of the same run. The goals at 1,024 compare with the reference.
BRIDGES_UP_TO = 128
MULTIPLIER = 5  # the module's default: time-out 128 x RPI

# (devices, RPI us) per mode, runs of each side per configuration, window seconds.
PROFILES = {
    "full": {"configs": [(128, 1000), (128, 100_000), (1024, 10_000), (1024, 100_000)],
             "repeats": 3, "window": 4.0, "warmup": 1.5},
    "quick": {"configs": [(128, 1000), (128, 100_000)], "repeats": 1, "window": 2.0,
              "warmup": 1.0},
    "smoke": {"configs": [(4, 1000)], "repeats": 1, "window": 0.5, "warmup": 0.5},
}

# The goals, as (configuration, what, limit, how to read it off a row).
GOALS = [
    ((128, 1000), "plant cores / bridges' cores", 0.2, lambda r: r["cores_vs_bridges"]),
    ((128, 1000), "plant cores / reference's cores", 2.5, lambda r: r["cores_vs_reference"]),
    ((128, 1000), "plant packets lost (all runs)", 0, lambda r: r["plant"]["lost_max"]),
    ((128, 1000), "plant reconnections (all runs)", 0, lambda r: r["plant"]["reconnects_max"]),
    ((128, 1000), "device O->T gap, longest (ms)", 3.0, lambda r: r["plant"]["o2t_gap_ms"]),
    ((128, 1000), "latency p99 / reference's p99", 1.3, lambda r: r["p99_vs_reference"]),
    ((128, 100_000), "plant cores / bridges' cores", 0.03, lambda r: r["cores_vs_bridges"]),
    ((1024, 10_000), "plant cores / reference's cores", 6.0,
     lambda r: r["cores_vs_reference"]),
    ((1024, 10_000), "plant packets lost (all runs)", 0, lambda r: r["plant"]["lost_max"]),
    ((1024, 10_000), "O->T heartbeats late, p99 (ms)", 1.0,
     lambda r: r["plant"]["o2t_late_p99_ms"]),
    ((1024, 100_000), "plant cores / reference's cores", 10.0,
     lambda r: r["cores_vs_reference"]),
]


def side_summary(runs):
    """Medians of a side's runs (the worst for loss, reconnections and O->T figures); runs
    that could not start are left out (and counted)."""
    failed = sum(1 for r in runs if "error" in r)
    runs = [r for r in runs if "error" not in r]
    if not runs:
        return {"failed_runs": failed, "rate": None, "cores": None, "lost_max": None,
                "reconnects_max": None, "o2t_gap_ms": None, "o2t_late_p99_ms": None,
                "p50_us": None, "p99_us": None, "threads": None, "rss_mib": None,
                "steal_cores": None, "load": None}
    lat = [r["latency_us"] for r in runs]
    return {
        "rate": run.summary(runs, "rate"),
        "cores": run.summary(runs, "cores"),
        "lost_max": max(r["lost"] for r in runs),
        "reconnects_max": max(r["reconnects"] for r in runs),
        "o2t_gap_ms": max(r["device_o2t_max_gap_us"] for r in runs) / 1000,
        "o2t_late_p99_ms": max(r.get("device_o2t_late_p99_us", 0) for r in runs) / 1000,
        "p50_us": statistics.median(x["p50"] for x in lat),
        "p99_us": statistics.median(x["p99"] for x in lat),
        "threads": run.summary(runs, "threads"),
        "rss_mib": run.summary(runs, "rss_kib") / 1024,
        "steal_cores": run.summary(runs, "steal_cores"),
        "load": runs[0]["load_before"][0],
        "failed_runs": failed,
    }


def execute(nats, side, count, rpi, profile, attempts=2):
    """One run; a side that does not start (on a loaded machine 1,024 bridges may not
    all connect within their time-outs) is tried once more, then recorded as failed."""
    for attempt in range(attempts):
        try:
            return run.Run(nats, side, count, rpi, MULTIPLIER, profile["window"],
                           warmup=profile["warmup"]).execute()
        except RuntimeError as e:
            error = str(e)
    return {"side": side, "count": count, "rpi_us": rpi, "error": error}


def section(nats, mode):
    profile = PROFILES[mode]
    rows = []
    for count, rpi in profile["configs"]:
        runs = {side: [] for side in SIDES}
        sides = [s for s in SIDES if s != "bridge" or count <= BRIDGES_UP_TO]
        for rep in range(profile["repeats"]):
            # Interleaved, the order turned round every other time.
            order = sides if rep % 2 == 0 else sides[::-1]
            for side in order:
                r = execute(nats, side, count, rpi, profile)
                runs[side].append(r)
                if "error" in r:
                    print(f"  {side:9s} {count:5d} x rpi {rpi:6d} us: {r['error']}", flush=True)
                    continue
                print(f"  {side:9s} {count:5d} x rpi {rpi:6d} us: {r['rate']:8.0f}/s lost "
                      f"{r['lost']} reconnects {r['reconnects']} cores {r['cores']:.2f} "
                      f"threads {r['threads']} O->T gap {r['device_o2t_max_gap_us'] / 1000:.1f}"
                      f" ms, late p99 {r.get('device_o2t_late_p99_us', 0) / 1000:.2f} ms, "
                      f"p99 {r['latency_us']['p99']:.0f} us, load {r['load_before'][0]:.1f}",
                      flush=True)
        summaries = {side: side_summary(runs[side]) for side in SIDES}
        p, b, ref = summaries["plant"], summaries["bridge"], summaries["reference"]
        rows.append({"count": count, "rpi_us": rpi, "runs": runs, **summaries,
                     "cores_vs_bridges": run.ratio(p["cores"], b["cores"]),
                     "cores_vs_reference": run.ratio(p["cores"], ref["cores"]),
                     "p99_vs_reference": run.ratio(p["p99_us"], ref["p99_us"])})
    return {"mode": mode, "repeats": profile["repeats"], "window_s": profile["window"],
            "multiplier": MULTIPLIER, "rows": rows, "goals": goals(rows)}


def goals(rows):
    out = []
    by_config = {(row["count"], row["rpi_us"]): row for row in rows}
    for config, what, limit, read in GOALS:
        row = by_config.get(config)
        if row is None:
            continue
        value = read(row)
        met = value is not None and (value <= limit if limit else value == 0)
        out.append({"devices": config[0], "rpi_us": config[1], "what": what, "limit": limit,
                    "value": value, "met": met})
    return out


def label(count, rpi):
    return f"{count} x {rpi / 1000:g} ms"


def print_table(results):
    section_ = results.get("plant")
    if not section_:
        return
    print()
    print(f"plant: the engine (morvalin.Plant) against Morvalin bridges and the bare reference, "
          f"interleaved, medians of {section_['repeats']} runs of {section_['window_s']:g} s "
          f"(multiplier {section_['multiplier']}); lost and reconnections: the worst run")
    head = ("devices x RPI", "side", "pkt/s", "cores", "lost", "reconn", "O→T gap ms",
            "O→T late p99 ms", "p50 us", "p99 us", "threads", "RSS MiB", "load")
    print(" | ".join(head))
    for row in section_["rows"]:
        for side in SIDES:
            s = row[side]
            if s["rate"] is None and not s.get("failed_runs"):
                continue  # not run at this size
            print(" | ".join([
                label(row["count"], row["rpi_us"]), side, run.fmt(s["rate"], ".0f"),
                run.fmt(s["cores"], ".2f"), str(s["lost_max"]), str(s["reconnects_max"]),
                run.fmt(s["o2t_gap_ms"], ".1f") if side != "reference" else "-",
                run.fmt(s["o2t_late_p99_ms"], ".2f") if side != "reference" else "-",
                run.fmt(s["p50_us"], ".0f"), run.fmt(s["p99_us"], ".0f"),
                run.fmt(s["threads"], ".0f"), run.fmt(s["rss_mib"], ".1f"),
                run.fmt(s["load"], ".1f")]))
        print(f"{label(row['count'], row['rpi_us'])}: plant cores "
              f"{run.fmt(row['cores_vs_bridges'], '.3f')} x the bridges', "
              f"{run.fmt(row['cores_vs_reference'], '.2f')} x the reference's; latency p99 "
              f"{run.fmt(row['p99_vs_reference'], '.2f')} x the reference's")
    print("goals:")
    for g in section_["goals"]:
        limit = "0" if not g["limit"] else f"<= {g['limit']:g}"
        value = g["value"]
        shown = run.fmt(value, ".3g") if isinstance(value, float) else str(value)
        print(f"  {label(g['devices'], g['rpi_us']):16s} {g['what']:34s} {shown:>8s} "
              f"(goal {limit}): {'met' if g['met'] else 'NOT MET'}")


def nan_if_none(value, floor=0.0):
    """A bar's height: none for a side not run at this size, else at least `floor` (so
    that a zero shows on a log scale)."""
    return float("nan") if value is None else max(value, floor)


def plot(results, out):
    section_ = results.get("plant")
    if not section_:
        return
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    rows = section_["rows"]
    m = results["machine"]
    labels = [label(row["count"], row["rpi_us"]) for row in rows]
    colours = {"plant": "tab:green", "bridge": "tab:blue", "reference": "tab:grey"}
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    width = 0.27
    for i, side in enumerate(SIDES):
        xs = [j + (i - 1) * width for j in range(len(rows))]
        axes[0].bar(xs, [nan_if_none(row[side]["cores"]) for row in rows], width, color=colours[side],
                    label=side)
        axes[1].bar(xs, [nan_if_none(row[side]["p99_us"], 1) for row in rows], width,
                    color=colours[side], label=side)
        if side != "reference":
            axes[2].bar(xs, [nan_if_none(row[side]["o2t_late_p99_ms"], 0.005) for row in rows], width,
                        color=colours[side], label=side)
    axes[0].set(ylabel="cores", yscale="log", title="CPU in all")
    axes[1].set(ylabel="µs", yscale="log", title="latency p99, device send to subscriber")
    axes[2].set(ylabel="ms", yscale="log", title="O→T heartbeats late, p99 (device's view)")
    for ax in axes:
        ax.set_xticks(range(len(rows)))
        ax.set_xticklabels(labels, fontsize=8)
        ax.legend(fontsize=8)
        ax.grid(True, axis="y", which="both", alpha=0.3)
    fig.suptitle(f"a plant: engine vs bridges vs bare reference ({m['cores']} cores, load "
                 f"{m['load_start'][0]:.1f}-{m['load_end'][0]:.1f})")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "plant.png"), dpi=90)
    plt.close(fig)
