"""Why did start() return False? The bridge writes its reason to standard error (file
descriptor 2) as log lines; start() itself only says True or False. This script
captures the lines written during start() and names the first error line.

    python examples/start_reason.py 192.168.1.20 nats://192.168.1.5:4222 [local UDP port]

Log lines look like `2026-12-18T11:39:30.123Z [ERROR] Error connecting to NATS: ...`.
They are written by the C++ side straight to descriptor 2, so redirecting
sys.stderr in Python does not catch them: redirect the descriptor, as below, or the
whole process's standard error from outside (`python3 bridge.py 2>> bridge.log`,
or a systemd unit, whose journal keeps them).
"""

from __future__ import annotations

import os
import re
import sys
import tempfile

from morvalin import Morvalin

LOG_LINE = re.compile(r"^\S+ \[(ERROR|WARNING|INFO|DEBUG)\] (.*)$")


def start_with_reason(bridge: Morvalin) -> tuple[bool, str | None]:
    """Calls bridge.start(); returns (its result, the first error line it logged).

    Everything logged meanwhile is passed on to the real standard error as well."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 2)
        try:
            started = bridge.start()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        text = capture.read()
    os.write(2, text)
    for line in text.decode("utf-8", errors="replace").splitlines():
        m = LOG_LINE.match(line)
        if m and m[1] == "ERROR":
            return started, m[2]
    return started, None


def main() -> int:
    plc, url = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 2222
    bridge = Morvalin(plc, url, "plc.data", t2o_size=8, rpi=10_000, port=port)
    started, reason = start_with_reason(bridge)
    if not started:
        print(f"the bridge did not start: {reason}")
        return 1
    print(f"started: {bridge}")
    bridge.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
