"""The device side while NATS is slow or away: one bridge at RPI 1 ms with connection
timeout multiplier 2 (the device times the connection out after 16 ms without an O->T
heartbeat), its NATS connection through a TCP proxy on loopback
(tests/python/helpers/proxy.py), in three runs:

  outage        the link cut for OUTAGE seconds (40), then restored: the client writes
                its reconnect buffer (8 MB) to the new connection at loopback speed
  outage-2MBps  the same behind a 2 MB/s link: the buffer takes about 4 s to write
  slow-2MBps    no outage, STEADY seconds (30) of 1.4 MB/s through the 2 MB/s link

For each: the device's O->T time-outs and longest O->T gap (the simulated device
records them), the bridge's device reconnections, what was received, published and
delivered to a subscriber on the server, and the stop lines' losses. Figures, not
assertions; exits non-zero when a count does not add up.

    make soak-nats-flush           (NATS_OUTAGE_SECONDS=40, NATS_STEADY_SECONDS=30)
"""

import os
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
from helpers import (Device, NatsServer, Subscriber, ThrottlingProxy,  # noqa: E402
                     devsim_path, free_udp_port, parse_log, stop_summary, wait_until)

OUTAGE = float(os.environ.get("NATS_OUTAGE_SECONDS", "40"))
STEADY = float(os.environ.get("NATS_STEADY_SECONDS", "30"))
MULTIPLIER = int(os.environ.get("NATS_SOAK_MULTIPLIER", "2"))
RATE = 2_000_000


def run(name, workdir, size, rate, outage, steady, log_path):
    from morvalin import Morvalin

    server = NatsServer(workdir, name=f"soak-{name}")
    proxy = ThrottlingProxy(server.port, rate=rate)
    dev = Device(devsim_path(), t2o_size=size)
    subject = f"soak.flush.{name}"
    sub = Subscriber(server.url, subject)
    log_start = os.path.getsize(log_path)
    bridge = Morvalin(dev.address, proxy.url, subject, t2o_size=size, rpi=1000,
                      port=free_udp_port(), connection_timeout_multiplier=MULTIPLIER)
    figures = {"run": name}
    try:
        if not bridge.start():
            sys.exit(f"{name}: bridge did not start; log in {log_path}")
        time.sleep(3)
        if outage:
            proxy.cut()
            time.sleep(outage)
            proxy.restore()
            back = time.monotonic()
            target = bridge.get_received_count()
            caught_up = wait_until(lambda: bridge.get_published_count() >= target, timeout=60)
            figures["caught_up_s"] = round(time.monotonic() - back, 1) if caught_up else None
            time.sleep(3)
        else:
            time.sleep(steady)
        stats = dev.stats()
        figures.update(o2t_timeouts=stats["o2t_timeouts"], o2t_max_gap_ms=stats["o2t_max_gap_us"] / 1000,
                       o2t_late_p99_us=stats["o2t_late_p99_us"],
                       device_reconnects=bridge.get_reconnect_count())
    finally:
        began = time.monotonic()
        bridge.stop()
        figures["stop_s"] = round(time.monotonic() - began, 2)
        del bridge
        proxy.close()
    with open(log_path, "rb") as f:
        f.seek(log_start)
        summary = stop_summary(parse_log(f.read().decode(errors="replace")))
    wait_until(lambda: sub.count() >= summary["published"], timeout=30)
    time.sleep(0.5)
    figures.update(received=summary["received"], published=summary["published"],
                   delivered=sub.count(),
                   lost={k: v for k, v in summary.items()
                         if k not in ("received", "published", "lost")})
    sub.close()
    dev.stop()
    server.stop()
    return figures


def main():
    if devsim_path() is None:
        sys.exit("set MORVALIN_DEVSIM to the built morvalin-devsim (make native)")
    workdir = Path(tempfile.mkdtemp(prefix="morvalin-soak-flush-"))
    log_path = str(workdir / "bridge.log")
    saved = os.dup(2)
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 2)  # the bridge's log goes to the file; this script prints to stdout
    os.close(fd)
    bad = False
    try:
        print(f"RPI 1 ms, multiplier {MULTIPLIER} (device time-out {4 << MULTIPLIER} ms); "
              f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}", flush=True)
        for name, size, rate, outage, steady in [
                ("outage", 500, None, OUTAGE, 0),
                ("outage-2MBps", 500, RATE, OUTAGE, 0),
                ("slow-2MBps", 1400, RATE, 0, STEADY)]:
            figures = run(name, workdir, size, rate, outage, steady, log_path)
            print(figures, flush=True)
            doubtful = sum(figures["lost"].get(k, 0)
                           for k in ("unconfirmed_at_break", "unconfirmed_at_stop"))
            if not figures["published"] <= figures["delivered"] <= figures["published"] + doubtful:
                print(f"  {name}: delivered does not fit the published count", flush=True)
                bad = True
    finally:
        os.dup2(saved, 2)
    print(f"bridge log: {log_path}")
    if bad:
        sys.exit(1)


if __name__ == "__main__":
    main()
