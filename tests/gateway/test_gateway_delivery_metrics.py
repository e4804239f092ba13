"""Delivery metrics of `morvalin-gateway run` with `[nats] delivery = "jetstream"`,
against a real nats-server with JetStream (Debian's, or the newest with MORVALIN_NATS_SERVER=pypi) and simulated
devices: published only once the stream has it, the delivery metrics and status fields, a
device whose subject no stream captures named in /healthz with what to create, and the
stream holding exactly what the stop line says was published."""

from __future__ import annotations

import asyncio
import json
import re
import signal
import time

from prometheus_client.parser import text_string_to_metric_families

from gateway_helpers import http_get
from helpers import free_tcp_port
from test_gateway_run import device_table, plant, wait_until


def metrics(port: int) -> dict[tuple[str, ...], float]:
    try:
        status, body = http_get(f"http://127.0.0.1:{port}/metrics")
    except OSError:
        return {}  # not serving yet
    assert status == 200, body
    out: dict[tuple[str, ...], float] = {}
    for family in text_string_to_metric_families(body):
        for s in family.samples:
            if s.name.startswith("morvalin_") and "device" in s.labels:
                out[(s.name, s.labels["device"], s.labels.get("reason", ""))] = s.value
    return out


def js(url: str, call):
    import nats

    async def go():
        nc = await nats.connect(url)
        try:
            for _ in range(100):
                try:
                    return await call(nc.jetstream(timeout=10))
                except Exception:  # noqa: BLE001 - JetStream not ready yet
                    await asyncio.sleep(0.1)
            return await call(nc.jetstream(timeout=10))
        finally:
            await nc.close()

    return asyncio.run(go())


def test_jetstream_delivery_metrics_status_refusal_and_stop(nats_server_factory, tmp_path,
                                                             device, subscriber, gateway):
    server = nats_server_factory(args=("-js", "-sd", str(tmp_path / "js")))
    prefix = f"t.js{time.monotonic_ns() % 100000}"
    js(server.url, lambda j: j.add_stream(name="PLANT", subjects=[f"{prefix}.>"]))
    status_sub = subscriber(server.url, f"{prefix}.status")
    press = device(t2o_size=8)
    oven = device(t2o_size=8)
    port = free_tcp_port()
    text = plant(server.url, [device_table("press", press.address, 8),
                              device_table("oven", oven.address, 8, subject="other.oven")],
                 prefix, port, f"{prefix}.status")
    text = text.replace("[nats]\n", f'[nats]\ndelivery = "jetstream"\nspool_dir = '
                        f'"{tmp_path / "spool"}"\nspool_max_mb = 16\n')
    gw = gateway(text)

    m = wait_until("press acknowledged", lambda: (
        m := metrics(port)).get(("morvalin_acked_total", "press", ""), 0) >= 50 and m)
    assert m[("morvalin_acked_total", "press", "")] <= m[("morvalin_published_total", "press", "")]
    assert ("morvalin_pending", "press", "") in m
    assert m[("morvalin_lost_total", "press", "backlog_full")] == 0
    assert m[("morvalin_lost_total", "press", "spool_full")] == 0
    code, body = http_get(f"http://127.0.0.1:{port}/healthz")
    assert code == 503, body
    assert "oven: retrying: " in body, body
    assert "Device 'oven': no JetStream stream captures its subject 'other.oven'" in body, body
    status = json.loads(wait_until("a status message", lambda: status_sub.messages)[-1][1])
    row = next(d for d in status["devices"] if d["name"] == "press")
    assert {"acked", "pending"} <= set(row), row

    gw.process.send_signal(signal.SIGTERM)
    assert gw.process.wait(30) == 0
    line = gw.wait_for_log("Device 'press' stopped: ")[0]
    published = int(re.search(r"published=(\d+)", line).group(1))
    info = js(server.url, lambda j: j.stream_info("PLANT", subjects_filter=f"{prefix}.press"))
    assert (info.state.subjects or {}).get(f"{prefix}.press", 0) == published > 0
