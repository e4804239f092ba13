"""Fixtures shared by the Python tests: a real nats-server, a real subscriber, the
simulated device, a bridge in a child process and the bridge's log lines.

Everything listens on loopback only, and everything that can block has a deadline.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
import uuid

import pytest

import helpers
from helpers import (BridgeProcess, Device, NatsServer, Subscriber, devsim_path, parse_log)


def pytest_report_header(config):
    return f"nats-server: {helpers.NATS_SERVER} ({helpers.server_version()})"


@pytest.fixture(scope="session")
def nats_server(tmp_path_factory):
    """One plain nats-server for the whole run (no auth). Do not stop it; use
    nats_server_factory for a server of your own."""
    server = NatsServer(tmp_path_factory.mktemp("nats"), name="shared")
    yield server
    server.stop()


class ServerFactory:
    """nats_server_factory(config=None, args=(), cluster=False) and its auth variants."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.servers: list[NatsServer] = []

    def __call__(self, config: str | None = None, **kwargs) -> NatsServer:
        server = NatsServer(self.workdir, config=config, **kwargs)
        self.servers.append(server)
        return server

    def with_user(self, user: str, password: str, extra_users: str = "",
                  permissions: str = "") -> NatsServer:
        """A server that accepts only `user`/`password` (and the extra users, given as
        configuration text). `permissions` is the text inside the user's
        permissions block, e.g. 'publish: { deny: ["secret.>"] }'."""
        perms = f", permissions: {{ {permissions} }}" if permissions else ""
        return self(f"""authorization {{
  users = [
    {{ user: {_quote(user)}, password: {_quote(password)}{perms} }}
    {extra_users}
  ]
}}
""")

    def with_users(self, users: list[tuple[str, str]]) -> NatsServer:
        """A server that accepts exactly these (user, password) pairs."""
        entries = "\n".join(f"    {{ user: {_quote(u)}, password: {_quote(p)} }}"
                            for u, p in users)
        return self(f"authorization {{\n  users = [\n{entries}\n  ]\n}}\n")

    def with_token(self, token: str) -> NatsServer:
        return self(f"authorization {{ token: {_quote(token)} }}\n")

    def stop_all(self) -> None:
        for server in reversed(self.servers):
            server.stop()


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.fixture
def nats_server_factory(tmp_path):
    factory = ServerFactory(tmp_path / "nats")
    yield factory
    factory.stop_all()


@pytest.fixture
def subscriber():
    """subscriber(url_or_server, subject=">", tls=None) -> a connected Subscriber whose
    subscription the server already has (tls: an ssl.SSLContext)."""
    made: list[Subscriber] = []

    def make(server, subject: str = ">", tls=None) -> Subscriber:
        url = server if isinstance(server, str) else server.url
        sub = Subscriber(url, subject, tls=tls)
        made.append(sub)
        return sub

    yield make
    for sub in made:
        sub.close()


@pytest.fixture
def subject(request):
    """A subject no other test uses: t.<test name>.<random>."""
    name = re.sub(r"[^A-Za-z0-9_-]+", "_", request.node.name)[:60]
    return f"t.{name}.{uuid.uuid4().hex[:8]}"


@pytest.fixture
def device():
    """device(**options) -> a running morvalin-devsim on an address of its own;
    skips the test when MORVALIN_DEVSIM does not name the executable."""
    binary = devsim_path()
    if binary is None:
        pytest.skip("morvalin-devsim not available (set MORVALIN_DEVSIM)")
    made: list[Device] = []

    def make(**options) -> Device:
        dev = Device(binary, **options)
        made.append(dev)
        return dev

    yield make
    for dev in made:
        dev.stop()


@pytest.fixture
def free_udp_port():
    """free_udp_port() -> a UDP port free on every local address."""
    return helpers.free_udp_port


@pytest.fixture
def bridge_process():
    """bridge_process(plc_address, nats_url, nats_subject, **kwargs) -> a bridge in a
    child interpreter (see helpers.BridgeProcess). Ended at teardown."""
    made: list[BridgeProcess] = []

    def make(*args, **kwargs) -> BridgeProcess:
        bridge = BridgeProcess(*args, **kwargs)
        made.append(bridge)
        return bridge

    yield make
    for bridge in made:
        bridge.close()


@pytest.fixture
def run_script():
    """run_script(code, timeout=60) -> CompletedProcess of `python -c code`; a run
    that outlives the timeout fails the test with what it wrote so far."""

    def run(code: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
        try:
            return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"script did not finish within {timeout} s\nstdout:\n{e.stdout}\n"
                        f"stderr:\n{e.stderr}")

    return run


class LogCapture:
    """The bridge's log lines from standard error of this process, for bridges run
    in the test's own interpreter.

    For the test's call phase, file descriptor 2 is pointed at a file of our own,
    opened for appending, and read through a separate descriptor: nothing is ever
    truncated, so a line the worker thread writes while the test reads is never
    lost (pytest's capfd truncates on every read and can drop such a line). At the
    end the text is passed on to pytest's capture, so a failure report shows it.
    lines() is always the whole log since the test began."""

    def __init__(self, path):
        self.path = path
        path.touch()
        self._reader = open(path, "rb")
        self._pending = b""
        self._text = ""
        self._saved_fd = None

    def attach(self) -> None:
        sys.stderr.flush()
        self._saved_fd = os.dup(2)
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        os.dup2(fd, 2)
        os.close(fd)

    def detach(self) -> None:
        if self._saved_fd is None:
            return
        os.dup2(self._saved_fd, 2)
        os.close(self._saved_fd)
        self._saved_fd = None
        data = self.path.read_bytes()
        while data:
            data = data[os.write(2, data):]

    def close(self) -> None:
        self.detach()
        self._reader.close()

    def text(self) -> str:
        """Every complete line written so far."""
        self._pending += self._reader.read()
        complete, newline, self._pending = self._pending.rpartition(b"\n")
        if newline:
            self._text += (complete + newline).decode("utf-8", errors="backslashreplace")
        return self._text

    def lines(self) -> list[tuple[str, str]]:
        return parse_log(self.text())

    def messages(self) -> list[str]:
        return [m for _, m in self.lines()]

    def wait_for(self, prefix: str, timeout: float = 10.0) -> str:
        """Waits for a line starting with `prefix`; returns the first such line."""
        deadline = time.monotonic() + timeout
        while True:
            found = [m for m in self.messages() if m.startswith(prefix)]
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line {prefix!r} within {timeout} s:\n"
                                     + "\n".join(self.messages()[-30:]))
            time.sleep(0.02)


@pytest.fixture
def log_capture(tmp_path):
    capture = LogCapture(tmp_path / "stderr.log")
    yield capture
    capture.close()


@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Innermost around the test body, i.e. after pytest's own capturing has taken
    # file descriptor 2 for the call phase; log_capture takes it from there.
    capture = getattr(item, "funcargs", {}).get("log_capture")
    if capture is None:
        return (yield)
    capture.attach()
    try:
        return (yield)
    finally:
        capture.detach()
