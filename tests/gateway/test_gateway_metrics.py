"""The metrics server on its own: each metric carries the right counter of the
right device, and /healthz names the devices that do not run."""

from __future__ import annotations

from prometheus_client.parser import text_string_to_metric_families

from gateway_helpers import http_get
from morvalin_gateway.gateway import DeviceStatus
from morvalin_gateway.metrics import MetricsServer

ROWS = [DeviceStatus("press", "p.press", True, received=1000, published=990, reconnects=2,
                     start_failures=0),
        DeviceStatus("late", "p.late", False, received=0, published=0, reconnects=0,
                     start_failures=7)]


def test_each_metric_and_health():
    rows = list(ROWS)
    server = MetricsServer("127.0.0.1", 0, lambda: rows)
    try:
        base = f"http://127.0.0.1:{server.port}"
        status, body = http_get(base + "/metrics")
        assert status == 200
        samples = {(s.name, s.labels["device"]): s.value
                   for f in text_string_to_metric_families(body) for s in f.samples
                   if s.name.startswith("morvalin_")}
        assert samples == {
            ("morvalin_received_total", "press"): 1000, ("morvalin_received_total", "late"): 0,
            ("morvalin_published_total", "press"): 990, ("morvalin_published_total", "late"): 0,
            ("morvalin_reconnects_total", "press"): 2, ("morvalin_reconnects_total", "late"): 0,
            ("morvalin_start_failures_total", "press"): 0,
            ("morvalin_start_failures_total", "late"): 7,
            ("morvalin_running", "press"): 1, ("morvalin_running", "late"): 0,
            ("morvalin_published_lag", "press"): 10, ("morvalin_published_lag", "late"): 0}
        assert "process_cpu_seconds_total" in body
        assert http_get(base + "/healthz") == (503, "not running: late\n")
        rows[1] = DeviceStatus("late", "p.late", True, 5, 5, 0, 7)
        assert http_get(base + "/healthz") == (200, "ok: 2 devices running\n")
        assert http_get(base + "/other")[0] == 404
    finally:
        server.stop()
