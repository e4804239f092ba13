"""NATS outage soak: one bridge at RPI 1 ms while its nats-server is away for longer
than the client's default give-up time (60 attempts 2 s apart, about 2 min), then
back on the same port. Prints what was received, published and delivered, how many
messages were lost, how long publishing took to resume, and how fast the log grew.
Figures, not assertions; exits non-zero only when publishing never resumes.

    make soak-nats                 (NATS_OUTAGE_SECONDS=135 by default)
"""

import collections
import os
import re
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__)))
from run import Device, NatsServer, free_port  # noqa: E402

OUTAGE = float(os.environ.get("NATS_OUTAGE_SECONDS", "135"))
AFTER = float(os.environ.get("NATS_AFTER_SECONDS", "20"))
# 500-byte packets fill the client's 8 MB reconnect buffer in about 16 s, so most of
# the outage is spent failing publishes (and logging about it).
SIZE = int(os.environ.get("NATS_SOAK_SIZE", "500"))
LOG_TIME = re.compile(rb"^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.\d{3}Z \[")


def log_rate(path, since_line):
    """(lines, highest lines in one wall-clock second) from line `since_line` on."""
    per_second = collections.Counter()
    lines = 0
    with open(path, "rb") as f:
        for n, line in enumerate(f):
            if n < since_line:
                continue
            lines += 1
            m = LOG_TIME.match(line)
            if m:
                per_second[m.groups()] += 1
    return lines, max(per_second.values(), default=0)


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def main():
    from morvalin import Morvalin

    logdir = tempfile.mkdtemp(prefix="morvalin-soak-nats-")
    log_path = os.path.join(logdir, "bridge.log")
    saved = os.dup(2)
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 2)  # the bridge's log goes to the file; this script prints to stdout
    os.close(fd)

    server = NatsServer()
    device = Device("127.0.0.6", "--t2o-size", str(SIZE))
    # Multiplier 7: the device's short pauses below (0.3 s) stay inside the bridge's
    # connection time-out, so the device side stays up.
    bridge = Morvalin("127.0.0.6", server.url, "soak.nats", t2o_size=SIZE, rpi=1000,
                      port=free_port(socket.SOCK_DGRAM), connection_timeout_multiplier=7)
    try:
        if not bridge.start():
            sys.exit(f"bridge did not start; log in {log_path}")
        time.sleep(5)
        device.command("pause")  # a clean cut: nothing in flight while we read the count
        time.sleep(0.3)
        delivered = server.in_msgs()
        server.close()
        device.command("resume")
        down_at = time.monotonic()
        log_before = count_lines(log_path)
        print(f"server stopped after {delivered} messages; away for {OUTAGE:.0f} s", flush=True)
        while time.monotonic() - down_at < OUTAGE:
            time.sleep(min(10.0, max(0.0, OUTAGE - (time.monotonic() - down_at))))
            print(f"  t={time.monotonic() - down_at:5.0f} s {bridge}", flush=True)
        outage_lines, outage_peak = log_rate(log_path, log_before)
        outage_seconds = time.monotonic() - down_at
        server.start()
        back_at, at_return = time.monotonic(), bridge.get_published_count()
        resumed = None
        while time.monotonic() - back_at < AFTER:
            try:
                if resumed is None and server.in_msgs() > 0:
                    resumed = time.monotonic() - back_at
            except OSError:
                pass  # the monitoring port may answer a moment after the client port
            time.sleep(0.05)
        device.command("pause")
        time.sleep(0.3)
        delivered += server.in_msgs()
        received, published = bridge.get_received_count(), bridge.get_published_count()
    finally:
        bridge.stop()
        device.close()
        if server.proc.poll() is None:
            server.close()
        os.dup2(saved, 2)
    lost = received - delivered
    print(f"outage {outage_seconds:.0f} s at RPI 1 ms, {SIZE}-byte packets: received {received}, published "
          f"{published}, delivered {delivered}, lost {lost} "
          f"({100.0 * lost / max(received, 1):.1f} % of all received)")
    print(f"published during the {AFTER:.0f} s after the return: "
          f"{published - at_return}; first message on the server "
          f"{'never' if resumed is None else f'{resumed:.1f} s'} after its return")
    print(f"log during the outage: {outage_lines} lines, "
          f"{outage_lines / outage_seconds:.1f} lines/s on average, at most {outage_peak} in one "
          f"second; whole log {count_lines(log_path)} lines in {log_path}")
    if resumed is None:
        sys.exit("publishing never resumed")


if __name__ == "__main__":
    main()
