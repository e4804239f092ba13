"""Prometheus metrics and /healthz over HTTP, read from the bridges at each scrape.

    /metrics   per device: morvalin_received_total, morvalin_published_total,
               morvalin_reconnects_total, morvalin_start_failures_total (counters),
               morvalin_running, morvalin_published_lag (gauges); plus the process's
    /healthz   200 while every configured device runs, else 503 naming the others

A scrape needs the interpreter lock: while a device's start() connects (up to
about 5 s for NATS plus the device's connect and Forward Open time-outs), a
scrape waits for it.
"""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterator

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.process_collector import ProcessCollector
from prometheus_client.registry import Collector

from .gateway import DeviceStatus

Statuses = Callable[[], list[DeviceStatus]]


class _BridgeCollector(Collector):
    def __init__(self, statuses: Statuses):
        self._statuses = statuses

    def collect(self) -> Iterator[Metric]:
        rows = self._statuses()
        families: list[tuple[Metric, Callable[[DeviceStatus], float]]] = [
            (CounterMetricFamily("morvalin_received", "T->O packets received from the device",
                                 labels=["device"]), lambda s: s.received),
            (CounterMetricFamily("morvalin_published", "messages the NATS server confirmed",
                                 labels=["device"]), lambda s: s.published),
            (CounterMetricFamily("morvalin_reconnects", "automatic reconnections to the device",
                                 labels=["device"]), lambda s: s.reconnects),
            (CounterMetricFamily("morvalin_start_failures", "start attempts that failed",
                                 labels=["device"]), lambda s: s.start_failures),
            (GaugeMetricFamily("morvalin_running", "1 while the device's bridge runs",
                               labels=["device"]), lambda s: 1 if s.running else 0),
            (GaugeMetricFamily("morvalin_published_lag", "received minus published: messages "
                               "on their way or lost", labels=["device"]),
             lambda s: s.received - s.published),
        ]
        for family, value in families:
            for s in rows:
                family.add_metric([s.name], value(s))  # type: ignore[attr-defined]
            yield family


def health(rows: list[DeviceStatus]) -> tuple[int, str]:
    down = [s.name for s in rows if not s.running]
    if down:
        return 503, "not running: " + ", ".join(down) + "\n"
    return 200, f"ok: {len(rows)} devices running\n"


class MetricsServer:
    """The HTTP server on its own thread; stop() closes it."""

    def __init__(self, address: str, port: int, statuses: Statuses):
        registry = CollectorRegistry()
        registry.register(_BridgeCollector(statuses))
        ProcessCollector(registry=registry)

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (http.server's name)
                path = self.path.split("?", 1)[0]
                if path == "/metrics":
                    self._reply(200, generate_latest(registry), CONTENT_TYPE_LATEST)
                elif path == "/healthz":
                    code, text = health(statuses())
                    self._reply(code, text.encode(), "text/plain; charset=utf-8")
                else:
                    self._reply(404, b"/metrics or /healthz\n", "text/plain; charset=utf-8")

            def _reply(self, code: int, body: bytes, content_type: str) -> None:
                self.send_response(code)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, format: str, *args: object) -> None:
                pass  # no line per scrape

        self.server = ThreadingHTTPServer((address, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, name="metrics",
                                        daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
