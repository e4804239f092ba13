"""The gateway as a child process, the way systemd runs it, and an HTTP GET."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from helpers import parse_log

REPO = Path(__file__).resolve().parents[2]


class GatewayProcess:
    """`python -m morvalin_gateway run FILE` with its standard error collected."""

    def __init__(self, config_path: Path, command: str = "run"):
        self.config_path = config_path
        self.process = subprocess.Popen(
            [sys.executable, "-m", "morvalin_gateway", command, str(config_path)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONFAULTHANDLER="1"))
        self._lines: list[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.process.stderr:
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()

    def stderr(self) -> str:
        with self._cond:
            return "".join(self._lines)

    def messages(self) -> list[str]:
        return [m for _, m in parse_log(self.stderr())]

    def wait_for_log(self, prefix: str, timeout: float = 15.0, count: int = 1) -> list[str]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages() if m.startswith(prefix)]
                if len(found) >= count:
                    return found
                if self.process.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"gateway exited ({self.process.returncode}) before "
                                         f"{prefix!r}:\n{self.stderr()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {prefix!r} (x{count}) within {timeout} s:\n"
                                         f"{self.stderr()}")
                self._cond.wait(min(left, 0.2))

    def reload(self, text: str, timeout: float = 30.0) -> list[str]:
        """Writes the file anew, sends SIGHUP and waits for the reload to end; returns
        the gateway's lines from "Reloading" to "Reload ..." (done or refused)."""
        self.config_path.write_text(text)
        seen = len([m for m in self.messages() if m.startswith("Reload")])
        self.process.send_signal(signal.SIGHUP)
        self.wait_for_log("Reload", timeout=timeout, count=seen + 2)
        messages = self.messages()
        begin = max(i for i, m in enumerate(messages) if m.startswith("Reloading "))
        end = next(i for i in range(begin + 1, len(messages))
                   if messages[i].startswith(("Reload done", "Reload refused")))
        return messages[begin:end + 1]

    def signal(self, sig: int = signal.SIGTERM, timeout: float = 15.0) -> tuple[int, float]:
        """Sends the signal; returns (exit status, seconds until the process ended)."""
        began = time.monotonic()
        self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
            raise AssertionError(f"gateway still running {timeout} s after {sig!r}:\n"
                                 f"{self.stderr()}") from None
        self._reader.join(5)
        return code, time.monotonic() - began

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.signal(signal.SIGTERM)
            except AssertionError:
                pass
        self._reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()


def http_get(url: str, timeout: float = 10.0) -> tuple[int, str]:
    """(status, body) of a GET, 4xx/5xx included."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
