"""`[nats] delivery = "jetstream"` through the gateway, against a real nats-server with
JetStream and simulated devices: a device whose subject a stream captures counts a
message as published once the stream stored it (and the stream holds exactly those); a
device whose subject no stream captures is retrying, with the reason."""

from __future__ import annotations

import signal

from helpers import free_tcp_port
from test_gateway_run import counters, device_table, plant, scrape, wait_stable, wait_until
from test_plant_jetstream import add_stream, stored


def test_jetstream_delivery(nats_server_factory, device, gateway, tmp_path):
    server = nats_server_factory(args=("-js", "-sd", str(tmp_path / "js")))
    add_stream(server.url, "PLANT", ["t.js.>"])
    press, oven = device(t2o_size=8), device(t2o_size=8)
    port = free_tcp_port()
    text = plant(server.url, [device_table("press", press.address, 8),
                              device_table("oven", oven.address, 8, subject="other.oven")],
                 "t.js", port).replace("[nats]\n", '[nats]\ndelivery = "jetstream"\n')
    gw = gateway(text)
    gw.wait_for_log("Gateway running: 1 of 2 devices started")
    said = [m for m in gw.messages() if m.startswith("Device 'oven' did not start: ")]
    assert said and "no JetStream stream captures its subject 'other.oven'" in said[0], said
    wait_until("press publishes", lambda: scrape(port)[("morvalin_published_total", "press")]
               >= 100)
    assert scrape(port)[("state", "oven")] == "retrying"
    assert press.command("pause") == "ok"
    m = wait_stable(lambda: counters(scrape(port)))
    published = m[("morvalin_published_total", "press")]
    assert published == m[("morvalin_received_total", "press")]
    assert m[("morvalin_lost_total", "press")] == 0
    assert len(stored(server.url, "PLANT", "t.js.press")) == published
    assert gw.signal(signal.SIGTERM)[0] == 0
