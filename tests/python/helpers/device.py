"""The simulated EtherNet/IP device (morvalin-devsim) as a test fixture, and free ports.

Each device gets an address of its own in 127.0.0.0/8 (the encapsulation port 44818
is fixed, so the address is what keeps devices apart), picked at random and retried
when it is taken, so parallel runs (pytest -n, or several people on one machine)
do not collide.
"""

from __future__ import annotations

import importlib.util
import json
import os
import queue
import random
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

def release_child(process: subprocess.Popen, readers: list[threading.Thread]) -> None:
    """After a child process ended: its pipe readers joined (5 s each at most), its
    pipes closed."""
    for reader in readers:
        reader.join(5)
    for pipe in (process.stdin, process.stdout, process.stderr):
        try:
            pipe.close()
        except OSError:
            pass


def _bench_run():
    """bench/run.py, where the ports come from, as a module of its own (bench/ stays off
    the import path)."""
    path = Path(__file__).resolve().parents[3] / "bench" / "run.py"
    found = importlib.util.spec_from_file_location("morvalin_bench_run", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# A port nothing is bound to on any local address, below the kernel's ephemeral range,
# never the same twice in this process (why: bench/run.py's free_port).
_free_port = _bench_run().free_port


def free_udp_port() -> int:
    return _free_port(socket.SOCK_DGRAM)


def free_tcp_port() -> int:
    """A TCP port free right now (for a server of the test's own to bind)."""
    return _free_port(socket.SOCK_STREAM)


def udp_receive_drops(port: int) -> int:
    """Datagrams the kernel dropped at this process's UDP sockets on `port` because a
    receive queue was full (the reader held off the CPU): they never reached the
    program, which cannot count them. The drops column of /proc/net/udp, for the sockets
    whose inodes this process holds."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open("/proc/net/udp") as f:
        rows = [line.split() for line in f.read().splitlines()[1:]]
    # sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    return sum(int(row[12]) for row in rows
               if int(row[1].rsplit(":", 1)[1], 16) == port and row[9] in inodes)


class ClosedTcpPort:
    """A TCP port on 127.0.0.1 that refuses connections until close(): a socket bound
    to it and never listening holds it, so nothing running in parallel can take it
    (a port only looked up as free could be bound by then, and a connect to it would
    time out instead of being refused)."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]

    def close(self) -> None:
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def unused_loopback_address() -> str:
    """A random 127.a.b.c with a >= 1, so it never is 127.0.0.1."""
    return "127.{}.{}.{}".format(random.randint(1, 254), random.randint(0, 255),
                                 random.randint(1, 254))


def devsim_path() -> str | None:
    path = os.environ.get("MORVALIN_DEVSIM")
    return path if path and os.access(path, os.X_OK) else None


class DeviceError(AssertionError):
    pass


class Device:
    """One morvalin-devsim process. Keyword options become command-line options
    (t2o_size=12 -> --t2o-size 12; uncounted_item=True -> --uncounted-item)."""

    def __init__(self, binary: str, address: str | None = None, **options):
        self.binary = binary
        self.io_port = options.pop("io_port", None) or free_udp_port()
        self.options = options
        self.events: list[str] = []
        self.stderr_lines: list[str] = []
        self.process: subprocess.Popen | None = None
        self._cond = threading.Condition()
        self._lock = threading.Lock()
        attempts = 1 if address else 8
        for _ in range(attempts):
            self.address = address or unused_loopback_address()
            if self._spawn():
                return
        raise DeviceError(f"morvalin-devsim did not come up: {''.join(self.stderr_lines)}")

    def _arguments(self) -> list[str]:
        args = [self.binary, "--address", self.address, "--io-port", str(self.io_port)]
        for name, value in self.options.items():
            flag = "--" + name.replace("_", "-")
            args += [flag] if value is True else [flag, str(value)]
        return args

    def _spawn(self, timeout: float = 10.0) -> bool:
        self._replies: queue.Queue = queue.Queue()
        self.stderr_lines = []
        self.process = subprocess.Popen(self._arguments(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self._readers = [
            threading.Thread(target=self._read_stdout, args=(self.process, self._replies),
                             daemon=True),
            threading.Thread(target=self._read_stderr, args=(self.process,), daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            first = self._replies.get(timeout=timeout)
        except queue.Empty:
            self._kill()
            raise DeviceError(f"no ready line within {timeout} s") from None
        if first is None or not first.startswith("ready "):
            self.process.wait(5)
            self._release()
            return False
        fields = dict(part.split("=", 1) for part in first.split()[1:])
        self.tcp_port, self.io_port = int(fields["tcp"]), int(fields["io"])
        return True

    def _read_stdout(self, process, replies) -> None:
        for line in process.stdout:
            line = line.rstrip("\n")
            if line.startswith("event "):
                with self._cond:
                    self.events.append(line[len("event "):])
                    self._cond.notify_all()
            else:
                replies.put(line)
        replies.put(None)

    def _read_stderr(self, process) -> None:
        for line in process.stderr:
            self.stderr_lines.append(line)

    def command(self, line: str, timeout: float = 10.0) -> str:
        """Sends one control command and returns its reply line ("ok ...", "error ...")."""
        with self._lock:
            if self.process is None or self.process.poll() is not None:
                raise DeviceError(f"device not running; stderr: {''.join(self.stderr_lines)}")
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            try:
                reply = self._replies.get(timeout=timeout)
            except queue.Empty:
                raise DeviceError(f"no reply to {line!r} within {timeout} s") from None
            if reply is None:
                raise DeviceError(f"device ended on {line!r}; stderr: "
                                  f"{''.join(self.stderr_lines)}")
            return reply

    def stats(self) -> dict:
        reply = self.command("stats")
        if not reply.startswith("ok "):
            raise DeviceError(reply)
        return json.loads(reply[3:])

    def wait_for_event(self, prefix: str, timeout: float = 10.0, count: int = 1) -> list[str]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.events if e.startswith(prefix)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DeviceError(f"no event {prefix!r} (x{count}) within {timeout} s; "
                                      f"events: {self.events}")
                self._cond.wait(left)

    # The bridge side of a test needs ports too; offered here for convenience.
    free_udp_port = staticmethod(free_udp_port)
    free_tcp_port = staticmethod(free_tcp_port)

    def stop(self, timeout: float = 5.0) -> None:
        """quit, then SIGTERM, then SIGKILL."""
        process = self.process
        if process is None:
            return
        if process.poll() is None:
            try:
                self.command("quit", timeout=timeout)
                process.wait(timeout)
            except (DeviceError, OSError, subprocess.TimeoutExpired):
                process.terminate()
                try:
                    process.wait(timeout)
                except subprocess.TimeoutExpired:
                    self._kill()
        self._release()

    def _release(self) -> None:
        release_child(self.process, self._readers)

    def restart(self) -> None:
        """Stops the device and starts it again on the same address and ports."""
        self.stop()
        if not self._spawn():
            raise DeviceError(f"restart failed: {''.join(self.stderr_lines)}")

    def _kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
            self._release()


# A JSON message as the bridge writes it: the keys in this order, the data as hex.
JSON_TEXT = re.compile(r'\{"timestamp":(\d+),"sequence":(\d+),"size":(\d+),"data":"([0-9a-f]*)"\}')


def packet_number(payload: bytes, binary: bool, size: int) -> int:
    """The device's number k of the packet in a message, after checking every byte (data
    bytes 0-3 are k, little-endian; byte i is (k + i) & 0xFF; the sequence is k's low 16
    bits)."""
    if binary:
        assert len(payload) == size + 2
        sequence, data = int.from_bytes(payload[:2], "little"), payload[2:]
    else:
        m = JSON_TEXT.fullmatch(payload.decode("ascii"))
        assert m, payload[:80]
        sequence, data = int(m[2]), bytes.fromhex(m[4])
        assert int(m[3]) == len(data) == size
        assert list(json.loads(payload)) == ["timestamp", "sequence", "size", "data"]
    k = int.from_bytes(data[:4], "little")
    assert data == k.to_bytes(4, "little") + bytes((k + i) & 0xFF for i in range(4, size))
    assert sequence == k & 0xFFFF
    return k
