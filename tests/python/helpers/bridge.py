"""A bridge driven in a child Python process, and the bridge's log lines.

Every call that can block (start, stop, dropping a running bridge) runs in the
child and is given a deadline: a hang kills the child and fails the test instead
of stopping the whole run. The child's standard error is the bridge's log.
"""

from __future__ import annotations

import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

from .device import release_child

# "2026-12-18T11:39:30.123Z [INFO] message"
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) \[([A-Z]+)\] (.*)$")


def parse_log(text: str) -> list[tuple[str, str]]:
    """(level, message) for every log line of `text`; other lines are skipped."""
    lines = []
    for raw in text.splitlines():
        m = LOG_LINE.match(raw)
        if m:
            lines.append((m.group(2), m.group(3)))
    return lines


def messages(lines: list[tuple[str, str]], prefix: str = "") -> list[str]:
    return [msg for _, msg in lines if msg.startswith(prefix)]


# What the bridge's "Messages lost: ..." line names each reason (nats/StreamCounters.cpp).
LOSS = {
    "hand_off_full": "hand-off to the publishing thread full",
    "no_connection": "no NATS connection (the client had closed it)",
    "reconnect_buffer_full": "reconnect buffer full while disconnected",
    "refused_by_client": "refused by the NATS client",
    "rejected": "rejected by the server",
    "unconfirmed_at_break": ("sent but unconfirmed when the connection broke (may or may not "
                             "have reached the server)"),
    "unsent_at_stop": "still in the reconnect buffer at stop",
    "unconfirmed_at_stop": "sent but unconfirmed at stop (may or may not have reached the server)",
    "unhanded_at_stop": "not yet handed to the NATS client at stop (the link did not keep up)",
}
_REASON_KEY = {text: key for key, text in LOSS.items()}
# The reasons whose messages may still have reached the server.
MAY_HAVE_ARRIVED = ("unconfirmed_at_break", "unconfirmed_at_stop")


def stop_summary(lines: list[tuple[str, str]]) -> dict:
    """The last stop's figures: {"received", "published", "lost", <reason key>: n, ...}
    from "Bridge stopped - ..." and the "Messages lost: ..." line after it; every reason
    the line names is checked to be known and the figures to add up."""
    stopped = [i for i, (_, m) in enumerate(lines) if m.startswith("Bridge stopped - ")]
    assert stopped, "no stop line"
    at = stopped[-1]
    m = re.fullmatch(r"Bridge stopped - Messages received: (\d+) - Messages published: (\d+)",
                     lines[at][1])
    assert m, lines[at]
    result = {"received": int(m[1]), "published": int(m[2])}
    level, text = lines[at + 1]
    m = re.fullmatch(r"Messages lost: (\d+)(?: - (.*))?", text)
    assert m, lines[at + 1]
    result["lost"] = int(m[1])
    assert level == ("INFO" if result["lost"] == 0 else "WARNING"), lines[at + 1]
    for part in (m[2].split(", ") if m[2] else []):
        count, reason = part.split(" ", 1)
        assert reason in _REASON_KEY, reason
        result[_REASON_KEY[reason]] = int(count)
    assert sum(result.get(k, 0) for k in LOSS) == result["lost"], result
    assert result["published"] + result["lost"] == result["received"], result
    return result


def assert_in_order(lines: list[tuple[str, str]], expected: list[tuple[str, str]]) -> None:
    """Each (level, message prefix) of `expected` occurs in `lines`, in this order."""
    at = 0
    for level, prefix in expected:
        while at < len(lines) and not (lines[at][0] == level and lines[at][1].startswith(prefix)):
            at += 1
        if at == len(lines):
            shown = "\n".join(f"  [{lv}] {m}" for lv, m in lines)
            raise AssertionError(f"[{level}] {prefix!r} missing or out of order in:\n{shown}")
        at += 1


_MARKER = "\x1emorvalin-test-driver-reply\x1e"

_DRIVER = r"""
import json, sys, time, traceback
import morvalin

MARKER = "\x1emorvalin-test-driver-reply\x1e"

bridge = None

def reply(**kw):
    # The marker tells the parent that everything logged so far is in its hands.
    sys.stderr.write(MARKER + "\n")
    sys.stderr.flush()
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()

def counts():
    return {"received": bridge.get_received_count(), "published": bridge.get_published_count(),
            "reconnects": bridge.get_reconnect_count(), "running": bridge.is_running()}

reply(ready=True)
for line in sys.stdin:
    req = json.loads(line)
    op = req["op"]
    try:
        if op == "new":
            bridge = morvalin.Morvalin(*req["args"], **req["kwargs"])
            result = None
        elif op == "start":
            result = bridge.start()
        elif op == "stop":
            result = bridge.stop()
        elif op == "counts":
            result = counts()
        elif op == "wait_received":
            deadline = time.monotonic() + req["timeout"]
            while bridge.get_received_count() < req["n"] and time.monotonic() < deadline:
                time.sleep(0.005)
            result = counts()
        elif op == "drop":
            bridge = None
            result = None
        elif op == "exit":
            bridge = None
            reply(result=None)
            break
        else:
            raise ValueError(op)
        reply(result=result)
    except BaseException as e:
        reply(error=f"{type(e).__name__}: {e}", trace=traceback.format_exc())
"""


class BridgeError(AssertionError):
    pass


class BridgeProcess:
    """One morvalin.Morvalin living in a child interpreter.

    BridgeProcess(plc_address, nats_url, nats_subject, **kwargs) constructs it; the
    methods mirror the Python class (start, stop, counts) and add log access. `env`
    adds variables to the child's environment."""

    def __init__(self, *args, timeout: float = 30.0, env: dict | None = None, **kwargs):
        self.timeout = timeout
        self._stderr: list[str] = []
        self._stderr_cond = threading.Condition()
        self._markers = 0
        self._replies_seen = 0
        self._replies: queue.Queue = queue.Queue()
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", _DRIVER], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
            errors="backslashreplace", env=dict(os.environ, PYTHONFAULTHANDLER="1", **(env or {})))
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        self._wait_reply("ready", self.timeout)
        self._request("new", args=list(args), kwargs=kwargs)

    def _read_stdout(self) -> None:
        for line in self.process.stdout:
            self._replies.put(json.loads(line))
        self._replies.put(None)

    def _read_stderr(self) -> None:
        for line in self.process.stderr:
            with self._stderr_cond:
                if line.rstrip("\n") == _MARKER:
                    self._markers += 1
                    self._stderr_cond.notify_all()
                else:
                    self._stderr.append(line)
        with self._stderr_cond:
            self._markers = float("inf")
            self._stderr_cond.notify_all()

    def _wait_reply(self, what: str, timeout: float) -> dict:
        try:
            reply = self._replies.get(timeout=timeout)
        except queue.Empty:
            self.kill()
            raise BridgeError(f"bridge call {what!r} did not return within {timeout} s; "
                              f"log:\n{self.stderr()}") from None
        if reply is None:
            self.process.wait(5)
            raise BridgeError(f"bridge process ended during {what!r} "
                              f"(exit {self.process.returncode}); log:\n{self.stderr()}")
        self._replies_seen += 1
        with self._stderr_cond:  # the log written before the reply has been read
            self._stderr_cond.wait_for(lambda: self._markers >= self._replies_seen, timeout=10)
        if "error" in reply:
            raise BridgeError(f"{what}: {reply['error']}\n{reply.get('trace', '')}")
        return reply

    def _request(self, op: str, reply_within: float | None = None, **fields):
        if self.process.poll() is not None:
            raise BridgeError(f"bridge process already ended; log:\n{self.stderr()}")
        self.process.stdin.write(json.dumps(dict(op=op, **fields)) + "\n")
        self.process.stdin.flush()
        return self._wait_reply(op, reply_within or self.timeout).get("result")

    def start(self) -> bool:
        return self._request("start")

    def stop(self) -> None:
        return self._request("stop")

    def counts(self) -> dict:
        """{"received", "published", "reconnects", "running"}"""
        return self._request("counts")

    def wait_received(self, n: int, timeout: float = 15.0) -> dict:
        """Polls until the received count reaches n (or the timeout); returns the counts."""
        return self._request("wait_received", reply_within=timeout + 10, n=n, timeout=timeout)

    def drop(self) -> None:
        """Drops the last reference (the destructor stops a running bridge)."""
        return self._request("drop")

    def stderr(self) -> str:
        with self._stderr_cond:
            return "".join(self._stderr)

    def log(self) -> list[tuple[str, str]]:
        return parse_log(self.stderr())

    def wait_for_log(self, prefix: str, timeout: float = 15.0, count: int = 1) -> None:
        deadline = time.monotonic() + timeout
        while len(messages(self.log(), prefix)) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {prefix!r} (x{count}) within {timeout} s:\n"
                                     f"{self.stderr()}")
            time.sleep(0.02)

    def close(self, timeout: float = 30.0) -> None:
        """Drops the bridge and ends the child; kills it if that takes too long."""
        try:
            if self.process.poll() is None:
                try:
                    self.process.stdin.write(json.dumps({"op": "exit"}) + "\n")
                    self.process.stdin.flush()
                    self.process.wait(timeout)
                except (OSError, subprocess.TimeoutExpired):
                    self.kill()
                    raise BridgeError(f"bridge process did not end within {timeout} s; log:\n"
                                      f"{self.stderr()}") from None
        finally:
            self._release()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def _release(self) -> None:
        release_child(self.process, self._readers)
