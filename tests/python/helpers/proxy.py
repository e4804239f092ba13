"""A TCP proxy on loopback between a client and a server, for the tests that need a
slow or broken link on one side only: the client -> server direction can be limited to
a number of bytes a second, and the link can be cut (every connection closed, and new
ones closed as soon as they are accepted) and restored. The server and its other
clients (a subscriber) are not affected.
"""

from __future__ import annotations

import selectors
import socket
import threading
import time

_CHUNK = 16384
# Small kernel buffers on the proxy's side, so that a sender behind the limit is held
# up by the link instead of filling megabytes of loopback buffers.
_BUFFER = 65536


class ThrottlingProxy:
    """ThrottlingProxy(upstream_port, rate=None): listens on 127.0.0.1:<port>, forwards
    each connection to 127.0.0.1:upstream_port. `rate`: client -> server bytes a second
    (None: unlimited)."""

    def __init__(self, upstream_port: int, rate: float | None = None):
        self.upstream = ("127.0.0.1", upstream_port)
        self.rate = rate
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _BUFFER)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._cut = False
        self._cut_done = threading.Event()
        self._cut_done.set()
        self._stopping = False
        self._pairs: list[tuple[socket.socket, socket.socket]] = []
        self.accepted = 0
        self.forwarded = 0  # client -> server bytes
        self._thread = threading.Thread(target=self._run, name="proxy", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def url_with(self, userinfo: str) -> str:
        return f"nats://{userinfo}@127.0.0.1:{self.port}"

    def cut(self) -> None:
        """Closes every connection (with a reset) and refuses new ones until restore()."""
        with self._lock:
            self._cut = True
            self._cut_done.clear()
        if not self._cut_done.wait(5):
            raise RuntimeError("the proxy did not cut its connections")

    def restore(self) -> None:
        with self._lock:
            self._cut = False

    def connections(self) -> int:
        with self._lock:
            return len(self._pairs)

    def close(self) -> None:
        self._stopping = True
        self._thread.join(5)
        for pair in self._pairs:
            for s in pair:
                _reset(s)
        self._pairs = []
        self._listener.close()

    def _run(self) -> None:
        selector = selectors.DefaultSelector()
        self._listener.setblocking(False)
        selector.register(self._listener, selectors.EVENT_READ, None)
        credit = 0.0
        last = time.monotonic()
        while not self._stopping:
            # The token bucket: at most `rate` bytes a second, bursts of one chunk.
            now = time.monotonic()
            if self.rate:
                credit = min(credit + (now - last) * self.rate, float(_CHUNK))
            last = now
            events = selector.select(timeout=0.005)
            for key, _ in events:
                if key.fileobj is self._listener:
                    self._accept(selector)
                    continue
                source, sink, upward = key.data
                budget = _CHUNK
                if upward and self.rate:
                    if credit < 1:
                        continue
                    budget = int(min(credit, _CHUNK))
                try:
                    data = source.recv(budget)
                except OSError:
                    data = b""
                if not data:
                    self._drop(selector, source, sink)
                    continue
                try:
                    sink.setblocking(True)
                    sink.sendall(data)
                    sink.setblocking(False)
                except OSError:
                    self._drop(selector, source, sink)
                    continue
                if upward:
                    credit -= len(data)
                    self.forwarded += len(data)
            with self._lock:
                cutting = self._cut and not self._cut_done.is_set()
                pairs = list(self._pairs) if cutting else []
            for client, server in pairs:
                self._drop(selector, client, server)
            if cutting:
                self._cut_done.set()
            if self.rate and credit < 1:
                time.sleep(min(0.005, (1 - credit) / self.rate))
        selector.close()

    def _accept(self, selector) -> None:
        try:
            client, _ = self._listener.accept()
        except OSError:
            return
        self.accepted += 1
        with self._lock:
            cut = self._cut
        if cut:
            _reset(client)
            return
        try:
            server = socket.create_connection(self.upstream, timeout=5)
        except OSError:
            _reset(client)
            return
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, _BUFFER)
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
        with self._lock:
            self._pairs.append((client, server))
        selector.register(client, selectors.EVENT_READ, (client, server, True))
        selector.register(server, selectors.EVENT_READ, (server, client, False))

    def _drop(self, selector, a, b) -> None:
        for s in (a, b):
            try:
                selector.unregister(s)
            except (KeyError, ValueError):
                pass
            _reset(s)
        with self._lock:
            self._pairs = [p for p in self._pairs if a not in p]


def _reset(s: socket.socket) -> None:
    """Closes with RST, as a link that breaks does (no orderly goodbye)."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass
