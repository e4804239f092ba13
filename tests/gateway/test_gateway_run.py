"""`morvalin-gateway run` against a real nats-server and simulated devices: start,
retry, metrics against a real subscriber, the status message, and shutdown."""

from __future__ import annotations

import json
import signal
import time
from typing import Any

import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway_helpers import http_get
from helpers import free_tcp_port, free_udp_port, unused_loopback_address

RETRY_S = 1.0


def device_table(name: str, address: str, t2o_size: int, multiplier: int = 7, **extra) -> str:
    lines = [f'[[device]]\nname = "{name}"\naddress = "{address}"\nt2o_size = {t2o_size}\n'
             f"rpi_us = 10000\nport = {free_udp_port()}\n"
             f"connection_timeout_multiplier = {multiplier}\n"]
    lines += [f"{k} = {json.dumps(v)}\n" for k, v in extra.items()]
    return "".join(lines)


def plant(url: str, devices: list[str], prefix: str, metrics_port: int | None = None,
          status_subject: str | None = None) -> str:
    gateway = [f"retry_interval_s = {RETRY_S}\nretry_max_interval_s = {RETRY_S}\n",
               'name = "test-gw"\n']
    if metrics_port:
        gateway.append(f"metrics_port = {metrics_port}\n")
    if status_subject:
        gateway += [f'status_subject = "{status_subject}"\n', "status_interval_s = 0.5\n"]
    return ("[gateway]\n" + "".join(gateway)
            + f'[nats]\nurl = "{url}"\nsubject_prefix = "{prefix}"\n\n' + "\n".join(devices))


def scrape(port: int) -> dict[tuple[str, str], float]:
    """{(sample name, device): value} of the gateway's morvalin_* samples; a device's
    state as ("state", device): its name."""
    status, body = http_get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200, body
    found: dict[tuple[str, str], Any] = {}
    for family in text_string_to_metric_families(body):
        for s in family.samples:
            if s.name == "morvalin_device_state":
                if s.value == 1:
                    found[("state", s.labels["device"])] = s.labels["state"]
            elif s.name.startswith("morvalin_"):
                found[(s.name, s.labels.get("device", ""))] = s.value
    return found


def counters(metrics: dict[tuple[str, str], Any]) -> dict[tuple[str, str], Any]:
    return {k: v for k, v in metrics.items() if k[0].endswith("_total")}


def wait_until(what: str, test, timeout: float = 15.0, step: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(step)


def wait_stable(read, settle: float = 0.5, timeout: float = 15.0):
    """Reads until two reads `settle` seconds apart agree; returns the value."""
    deadline = time.monotonic() + timeout
    last = read()
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = read()
        if now == last:
            return now
        last = now
    raise AssertionError(f"still changing after {timeout} s: {last}")


def test_plant_late_device_metrics_status_and_sigterm(nats_server, device, subscriber, gateway):
    """Three devices, the third down at start: the gateway runs the two, retries the
    third until it is up, its metrics agree with a real subscriber, a status message
    carries the same counters, and SIGTERM sends every device its Forward Close."""
    prefix = f"t.plant{time.monotonic_ns() % 100000}"
    status_subject = f"{prefix}.status"
    sub = subscriber(nats_server.url, f"{prefix}.>")
    press = device(t2o_size=8)
    weigh = device(t2o_size=16)
    late_address = unused_loopback_address()
    metrics_port = free_tcp_port()
    tables = [device_table("press", press.address, 8),
              device_table("weigh", weigh.address, 16, format="json"),
              device_table("late", late_address, 4)]
    gw = gateway(plant(nats_server.url, tables, prefix, metrics_port, status_subject))

    gw.wait_for_log("Gateway running: 2 of 3 devices started")
    assert gw.wait_for_log("Device 'late' did not start")
    m = wait_until("press and weigh running", lambda: all(
        (m := scrape(metrics_port))[("state", n)] == "running" for n in ("press", "weigh")) and m)
    code, body = http_get(f"http://127.0.0.1:{metrics_port}/healthz")
    assert code == 503 and body.startswith("not running: 1 of 3 devices\nlate: retrying: "), body
    assert (m[("morvalin_running", "press")], m[("morvalin_running", "late")]) == (1, 0)
    assert m[("state", "late")] == "retrying"
    assert m[("morvalin_start_failures_total", "late")] >= 1

    late = device(address=late_address, t2o_size=4)
    gw.wait_for_log("Device 'late' started after", timeout=RETRY_S * 3 + 10)
    failures = scrape(metrics_port)[("morvalin_start_failures_total", "late")]
    assert failures >= 1
    wait_until("every device running", lambda: http_get(
        f"http://127.0.0.1:{metrics_port}/healthz") == (200, "ok: 3 devices running\n"))
    devices = {"press": press, "weigh": weigh, "late": late}
    subjects = {name: f"{prefix}.{name}" for name in devices}
    wait_until("data from every device",
               lambda: all(v >= 20 for (n, _), v in scrape(metrics_port).items()
                           if n == "morvalin_received_total"))

    # Freeze the traffic, then the counters must match what the subscriber got.
    for dev in devices.values():
        assert dev.command("pause") == "ok"
    wait_stable(lambda: counters(scrape(metrics_port)))
    # Paused: each device stalls (its stall window is 1 s) and health says so.
    m = wait_until("every device stalled", lambda: all(
        (m := scrape(metrics_port))[("state", n)] == "stalled" for n in devices) and m)
    code, body = http_get(f"http://127.0.0.1:{metrics_port}/healthz")
    assert code == 503 and "\npress: stalled: no packet for " in body, body

    def seen(subject):
        return sum(1 for s, _ in sub.messages if s == subject)

    wait_until("subscriber caught up", lambda: all(
        seen(subjects[n]) >= m[("morvalin_published_total", n)] for n in devices))
    for name in devices:
        received = m[("morvalin_received_total", name)]
        published = m[("morvalin_published_total", name)]
        assert received == published == seen(subjects[name]) > 0, name
        assert m[("morvalin_published_lag", name)] == 0
        assert m[("morvalin_running", name)] == 0
        assert m[("morvalin_last_packet_age_seconds", name)] > 1.0
    assert m[("morvalin_start_failures_total", "late")] == failures
    assert m[("morvalin_start_failures_total", "press")] == 0
    weigh_payload = next(p for s, p in sub.messages if s == subjects["weigh"])
    assert json.loads(weigh_payload)["size"] == 16

    # The status message: one JSON object with every device's counters.
    def latest_status():
        found = [p for s, p in sub.messages if s == status_subject]
        return json.loads(found[-1]) if found else None

    status = wait_until("a status message with the frozen counters", lambda: (
        (st := latest_status()) and all(d["published"] == m[("morvalin_published_total",
                                                             d["name"])]
                                        and d["state"] == "stalled"
                                        for d in st["devices"]) and st))
    assert status["gateway"] == "test-gw"
    assert [d["name"] for d in status["devices"]] == ["press", "weigh", "late"]
    assert all(d["state"] == "stalled" and not d["running"] for d in status["devices"])
    assert status["devices"][2]["start_failures"] == failures

    code, seconds = gw.signal(signal.SIGTERM)
    assert code == 0, gw.stderr()
    for name, dev in devices.items():
        dev.wait_for_event("forward-close ", timeout=5)
        assert dev.stats()["forward_closes"] == 1, name
    stop_lines = [m for m in gw.messages() if m.startswith("Device '") and " stopped" in m]
    assert [line.split("'")[1] for line in stop_lines] == ["press", "weigh", "late"]
    assert gw.messages()[-1] == "Gateway stopped"
    print(f"shutdown of 3 devices took {seconds:.2f} s")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_during_retries_stops_promptly(nats_server, device, gateway, sig):
    """A signal while one device keeps failing: the running one gets its Forward
    Close, the gateway exits 0 (within the 15 s that GatewayProcess.signal allows)."""
    dev = device(t2o_size=4)
    absent = unused_loopback_address()
    gw = gateway(plant(nats_server.url, [device_table("up", dev.address, 4),
                                         device_table("absent", absent, 4)], "t.sig"))
    gw.wait_for_log("Gateway running: 1 of 2 devices started")
    dev.wait_for_event("forward-open ")
    code, seconds = gw.signal(sig)  # fails if the gateway is still there after 15 s
    assert code == 0, gw.stderr()
    dev.wait_for_event("forward-close ", timeout=5)
    print(f"stopped {seconds:.2f} s after {sig!r}")
    assert "Device 'absent' stopped: it never started" in "\n".join(gw.messages())


def test_metrics_port_taken_exits_1(nats_server, gateway):
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        gw = gateway(plant(nats_server.url, [device_table("d", "127.0.0.9", 4)], "t.mp", port))
        code = gw.process.wait(20)
    assert code == 1
    assert "change [gateway] metrics_port" in gw.stderr()


def test_metrics_served_on_every_address_of_both_families(nats_server, gateway):
    port = free_tcp_port()
    text = plant(nats_server.url, [device_table("absent", unused_loopback_address(), 4)],
                 "t.v6", port).replace("[gateway]\n", '[gateway]\nmetrics_address = "::"\n')
    gw = gateway(text)
    gw.wait_for_log(f"Metrics on http://[::]:{port}/metrics")
    for host in ("[::1]", "127.0.0.1"):
        assert http_get(f"http://{host}:{port}/healthz")[0] == 503, host
    assert gw.signal(signal.SIGTERM)[0] == 0
