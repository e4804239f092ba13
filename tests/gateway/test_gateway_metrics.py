"""The metrics server on its own: each metric carries the right counter of the
right device, /healthz names the devices that do not run; IPv4 and IPv6, HEAD,
and a bound on connections that never finish their request."""

from __future__ import annotations

import http.client
import socket
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway_helpers import http_get
from morvalin_gateway.health import STATES, DeviceSnapshot, assess
from morvalin_gateway.metrics import MetricsServer


def rows_of(*snapshots):
    return [(s, assess(s)) for s in snapshots]


PRESS = DeviceSnapshot("press", "p.press", "connected", received=1000, published=990,
                       reconnects=2, start_failures=0, window_s=1.0, started_for=60.0,
                       last_packet_age=0.25, flowing_for=59.0)
LATE = DeviceSnapshot("late", "p.late", "retrying", received=0, published=0, reconnects=0,
                      start_failures=7, window_s=1.0, retry_in=12.0, known_for=90.0)
ROWS = rows_of(PRESS, LATE)
LATE_TEXT = "not running: 1 of 2 devices\nlate: retrying: 7 failed starts, next attempt in 12.0 s\n"


def test_each_metric_and_health():
    rows = list(ROWS)
    server = MetricsServer("127.0.0.1", 0, lambda: rows)
    try:
        base = f"http://127.0.0.1:{server.port}"
        status, body = http_get(base + "/metrics")
        assert status == 200
        samples = {(s.name, s.labels["device"], s.labels.get("state")): s.value
                   for f in text_string_to_metric_families(body) for s in f.samples
                   if s.name.startswith("morvalin_")}
        states = {("morvalin_device_state", d, state): int(state == current)
                  for d, current in (("press", "running"), ("late", "retrying"))
                  for state in STATES}
        assert samples == {
            ("morvalin_received_total", "press", None): 1000,
            ("morvalin_received_total", "late", None): 0,
            ("morvalin_published_total", "press", None): 990,
            ("morvalin_published_total", "late", None): 0,
            ("morvalin_reconnects_total", "press", None): 2,
            ("morvalin_reconnects_total", "late", None): 0,
            ("morvalin_start_failures_total", "press", None): 0,
            ("morvalin_start_failures_total", "late", None): 7,
            ("morvalin_running", "press", None): 1, ("morvalin_running", "late", None): 0,
            ("morvalin_last_packet_age_seconds", "press", None): 0.25,
            ("morvalin_last_packet_age_seconds", "late", None): 90.0,
            ("morvalin_published_lag", "press", None): 10,
            ("morvalin_published_lag", "late", None): 0, **states}
        assert "process_cpu_seconds_total" in body
        assert http_get(base + "/healthz") == (503, LATE_TEXT)
        rows[1] = rows_of(DeviceSnapshot("late", "p.late", "connected", 5, 5, 0, 7, 1.0,
                                         started_for=10.0, last_packet_age=0.0,
                                         flowing_for=5.0))[0]
        assert http_get(base + "/healthz") == (200, "ok: 2 devices running\n")
        assert http_get(base + "/other")[0] == 404
    finally:
        server.stop()


def request(host: str, port: int, method: str = "GET", path: str = "/healthz"):
    """(status, headers, body) of one request to an address of any family."""
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path)
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        conn.close()


@pytest.mark.parametrize("address, reached_on", [
    ("::1", ["::1"]),
    ("::", ["::1", "127.0.0.1"]),  # every address, IPv4 included
    ("127.0.0.1", ["127.0.0.1"]),
])
def test_served_on_ipv6_and_ipv4(address, reached_on):
    server = MetricsServer(address, 0, lambda: ROWS)
    try:
        for host in reached_on:
            status, _, body = request(host, server.port)
            assert (status, body) == (503, LATE_TEXT.encode()), host
    finally:
        server.stop()


def test_head_answers_headers_only():
    server = MetricsServer("127.0.0.1", 0, lambda: ROWS)
    try:
        for path, code in (("/metrics", 200), ("/healthz", 503), ("/other", 404)):
            status, headers, body = request("127.0.0.1", server.port, "HEAD", path)
            _, _, full = request("127.0.0.1", server.port, "GET", path)
            assert (status, body) == (code, b""), path
            # (The process's own metrics change between two requests.)
            if path != "/metrics":
                assert int(headers["Content-Length"]) == len(full) > 0, path
            assert int(headers["Content-Length"]) > 0, path
    finally:
        server.stop()


def test_idle_connections_are_bounded_and_timed_out():
    """Clients that connect and say nothing: at most the cap of them get a thread,
    the others are closed at once, and every one is closed after the idle time-out;
    a scrape is served again as soon as a slot is free."""
    cap, idle = 8, 1.0
    server = MetricsServer("127.0.0.1", 0, lambda: ROWS, max_connections=cap,
                           idle_timeout_s=idle)
    idle_clients = []
    try:
        threads_before = threading.active_count()
        began = time.monotonic()
        for _ in range(50):
            idle_clients.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        # The ones past the cap are closed without a word.
        closed_at_once = sum(1 for c in idle_clients[cap:] if c.recv(1) == b"")
        assert closed_at_once == 50 - cap
        assert threading.active_count() - threads_before <= cap
        # A client that sends its request a byte at a time, never pausing for the
        # time-out, is cut at the same time as a silent one.
        def trickle(client):
            try:
                for byte in b"GET /healthz HTTP/1.0\r\n" * 100:
                    client.send(bytes([byte]))
                    time.sleep(idle / 4)
            except OSError:
                pass

        trickler = threading.Thread(target=trickle, args=(idle_clients[0],), daemon=True)
        trickler.start()
        for client in idle_clients[:cap]:
            assert client.recv(1) == b""  # closed by the server (time-out 5 s on our side)
        waited = time.monotonic() - began
        assert idle * 0.9 <= waited < idle + 3, waited
        trickler.join(5)
        assert request("127.0.0.1", server.port)[0] == 503
        deadline = time.monotonic() + 5
        while threading.active_count() > threads_before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert threading.active_count() == threads_before
    finally:
        for client in idle_clients:
            client.close()
        server.stop()


def test_the_engines_unmatched_datagrams():
    server = MetricsServer("127.0.0.1", 0, lambda: ROWS, lambda: {"unmatched_datagrams": 7})
    try:
        _, body = http_get(f"http://127.0.0.1:{server.port}/metrics")
        values = {s.name: s.value for f in text_string_to_metric_families(body)
                  for s in f.samples}
        assert values["morvalin_unmatched_datagrams_total"] == 7
    finally:
        server.stop()
