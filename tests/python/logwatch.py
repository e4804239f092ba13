"""Reading the bridge's log lines, which the logger writes to standard error as
"2026-12-18T11:39:30.123Z [INFO] message"."""

import re
import time

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[([A-Z]+)\] (.*)$")


def lines_of(text):
    """[(level, message)] of every log line in text; other lines are skipped."""
    out = []
    for raw in text.splitlines():
        m = LINE.match(raw)
        if m:
            out.append((m[1], m[2]))
    return out


class LogWatch:
    """Accumulates what pytest's capfd captured from standard error, so a test can
    wait for a line the worker thread writes."""

    def __init__(self, capfd):
        self._capfd = capfd
        self._text = ""

    def _read(self):
        self._text += self._capfd.readouterr().err
        return self._text

    def lines(self):
        return lines_of(self._read())

    def messages(self):
        return [m for _, m in self.lines()]

    def wait_for(self, message, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            if message in self.messages():
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line {message!r} within {timeout} s; got:\n"
                                     + "\n".join(self.messages()[-30:]))
            time.sleep(0.02)
