"""Prometheus metrics and /healthz over HTTP, from the snapshots the gateway's main
loop takes of every device (100 ms old at most in a small plant; a scrape never calls
into the engine).

    /metrics   per device: morvalin_received_total, morvalin_published_total,
               morvalin_acked_total (JetStream delivery), morvalin_lost_total{reason=...},
               morvalin_reconnects_total, morvalin_start_failures_total (counters),
               morvalin_device_state{state=...}, morvalin_running,
               morvalin_last_packet_age_seconds, morvalin_published_lag,
               morvalin_pending (gauges);
               plus the process's own
    /healthz   200 while every configured device is running, else 503 naming each
               of the others with its state and why

"""

from __future__ import annotations

import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterator

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.process_collector import ProcessCollector
from prometheus_client.registry import Collector

from .health import STATES, DeviceSnapshot, Health, health_reply

Rows = Callable[[], list[tuple[DeviceSnapshot, Health]]]
Row = tuple[DeviceSnapshot, Health]


class _BridgeCollector(Collector):
    def __init__(self, statuses: Rows, plant: Callable[[], dict[str, int]] | None = None):
        self._statuses = statuses
        self._plant = plant

    def collect(self) -> Iterator[Metric]:
        rows = self._statuses()
        families: list[tuple[Metric, Callable[[Row], float | None]]] = [
            (CounterMetricFamily("morvalin_received", "T->O packets received from the device",
                                 labels=["device"]), lambda r: r[0].received),
            (CounterMetricFamily("morvalin_published", "messages the NATS server confirmed",
                                 labels=["device"]), lambda r: r[0].published),
            (CounterMetricFamily("morvalin_reconnects", "automatic reconnections to the device",
                                 labels=["device"]), lambda r: r[0].reconnects),
            (CounterMetricFamily("morvalin_start_failures", "start attempts that failed",
                                 labels=["device"]), lambda r: r[0].start_failures),
            (GaugeMetricFamily("morvalin_running", "1 while the device's state is running "
                               "(data arrives and is published)", labels=["device"]),
             lambda r: 1 if r[1].running else 0),
            (GaugeMetricFamily("morvalin_last_packet_age_seconds", "seconds since the last "
                               "T->O packet (before the first: since the gateway took the "
                               "device on)", labels=["device"]), lambda r: r[0].silent_for),
            (GaugeMetricFamily("morvalin_published_lag", "received minus published: messages "
                               "on their way or lost", labels=["device"]),
             lambda r: r[0].received - r[0].published),
            (GaugeMetricFamily("morvalin_pending", "messages handed to NATS, neither published "
                               "nor lost yet (JetStream delivery: in memory and in the spool)",
                               labels=["device"]), lambda r: r[0].pending),
            (CounterMetricFamily("morvalin_acked", "messages the JetStream stream acknowledged "
                                 "(delivery = jetstream)", labels=["device"]),
             lambda r: r[0].acked),
        ]
        for family, value in families:
            for row in rows:
                v = value(row)
                if v is not None:
                    family.add_metric([row[0].name], v)  # type: ignore[attr-defined]
            yield family
        lost = CounterMetricFamily("morvalin_lost", "messages lost, by reason (each also in "
                                   "the log)", labels=["device", "reason"])
        for s, _ in rows:
            if s.lost_by_reason is not None:
                for reason, n in sorted(s.lost_by_reason.items()):
                    lost.add_metric([s.name, reason], n)
            elif s.lost is not None:
                lost.add_metric([s.name, "unknown"], s.lost)
        yield lost
        state = GaugeMetricFamily("morvalin_device_state", "1 for the device's state: "
                                  + ", ".join(STATES), labels=["device", "state"])
        for s, h in rows:
            for name in STATES:
                state.add_metric([s.name, name], 1 if h.state == name else 0)
        yield state
        if self._plant is not None:
            unmatched = CounterMetricFamily(
                "morvalin_unmatched_datagrams", "datagrams on the shared port for no "
                "connection of the plant (another device's port or connection ID)")
            unmatched.add_metric([], self._plant().get("unmatched_datagrams", 0))
            yield unmatched


# At most this many connections at once; more are closed as they come. Prometheus
# needs one, a health checker one more.
MAX_CONNECTIONS = 32
# A connection that has not sent a complete request within this time is closed.
IDLE_TIMEOUT_S = 10.0


class _BoundedServer(ThreadingHTTPServer):
    """One thread per connection, at most `max_connections` of them, and none for
    longer than `timeout_s` (also a client that sends its request a byte at a
    time). IPv4 or IPv6, by the address; "::" serves IPv4 as well."""

    daemon_threads = True
    # The kernel's queue of connections not yet accepted: a short one (socketserver's
    # 5) makes a burst of clients wait for SYN retransmissions, seconds apart.
    request_queue_size = 128

    def __init__(self, address: str, port: int, handler: type[BaseHTTPRequestHandler],
                 max_connections: int, timeout_s: float):
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._slots = threading.BoundedSemaphore(max_connections)
        self._timeout_s = timeout_s
        self._open: dict[socket.socket, float] = {}
        self._open_lock = threading.Lock()
        super().__init__((address, port), handler)

    def server_bind(self) -> None:
        if self.address_family == socket.AF_INET6:
            # "::" means every address, IPv4 included, whatever the system's default.
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY,
                                   0 if self.server_address[0] == "::" else 1)
        super().server_bind()

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._slots.acquire(blocking=False):
            self.shutdown_request(request)  # full: closed at once, no thread
            return
        with self._open_lock:
            self._open[request] = time.monotonic() + self._timeout_s
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._forget(request)
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._forget(request)

    def _forget(self, request: Any) -> None:
        with self._open_lock:
            if self._open.pop(request, None) is not None:
                self._slots.release()

    def service_actions(self) -> None:
        """Between two polls of serve_forever: connections past their time are cut,
        which ends their threads."""
        now = time.monotonic()
        with self._open_lock:
            late = [r for r, deadline in self._open.items() if deadline <= now]
        for request in late:
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class MetricsServer:
    """The HTTP server on its own thread; stop() closes it."""

    def __init__(self, address: str, port: int, statuses: Rows,
                 plant: Callable[[], dict[str, int]] | None = None,
                 max_connections: int = MAX_CONNECTIONS, idle_timeout_s: float = IDLE_TIMEOUT_S):
        registry = CollectorRegistry()
        registry.register(_BridgeCollector(statuses, plant))
        ProcessCollector(registry=registry)

        class Handler(BaseHTTPRequestHandler):
            timeout = idle_timeout_s  # for each read of the request

            def do_GET(self) -> None:  # noqa: N802 (http.server's name)
                self._answer(body=True)

            def do_HEAD(self) -> None:  # noqa: N802
                self._answer(body=False)

            def _answer(self, body: bool) -> None:
                path = self.path.split("?", 1)[0]
                if path == "/metrics":
                    self._reply(200, generate_latest(registry), CONTENT_TYPE_LATEST, body)
                elif path == "/healthz":
                    code, text = health_reply(statuses())
                    self._reply(code, text.encode(), "text/plain; charset=utf-8", body)
                else:
                    self._reply(404, b"/metrics or /healthz\n", "text/plain; charset=utf-8",
                                body)

            def _reply(self, code: int, payload: bytes, content_type: str, body: bool) -> None:
                self.send_response(code)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if body:
                    self.wfile.write(payload)

            def log_message(self, format: str, *args: object) -> None:
                pass  # no line per scrape

        self.server = _BoundedServer(address, port, Handler, max_connections, idle_timeout_s)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.2,),
                                        name="metrics", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
