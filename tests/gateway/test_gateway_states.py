"""Each device's state against a real nats-server and simulated devices: a healthy
plant stays 200; a device paused before it was started, one that flaps, one whose
messages the server refuses and one whose messages exceed the server's max_payload
each show their state in the metrics and make /healthz 503, naming them; a gateway
whose credentials the server refuses retries with back-off, and says so once."""

from __future__ import annotations

import time

from gateway_helpers import http_get
from helpers import free_tcp_port, unused_loopback_address
from test_gateway_run import device_table, plant, scrape, wait_until

USER, PASSWORD = "gw", "pw-states"


def states(port: int) -> dict[str, str]:
    return {n: v for (k, n), v in scrape(port).items() if k == "state"}


def test_healthy_plant_stays_200(nats_server, device, gateway):
    devices = {f"ok{i}": device(t2o_size=8) for i in range(3)}
    port = free_tcp_port()
    text = plant(nats_server.url, [device_table(n, d.address, 8, multiplier=2)
                                   for n, d in devices.items()], "t.healthy", port)
    gw = gateway(text.replace("[gateway]\n", "[gateway]\nthreads = 2\n"))
    gw.wait_for_log("Gateway running: 3 of 3 devices started")
    assert "Plant open: 2 servicing threads, shared local port " in "\n".join(gw.messages())
    wait_until("200", lambda: http_get(f"http://127.0.0.1:{port}/healthz")[0] == 200)
    seen = set()
    for _ in range(30):  # 3 s
        seen.add(http_get(f"http://127.0.0.1:{port}/healthz"))
        time.sleep(0.1)
    assert seen == {(200, "ok: 3 devices running\n")}
    assert set(states(port).values()) == {"running"}
    assert not [m for m in gw.messages() if "stalled" in m]


def test_paused_flapping_refused_and_too_large_devices(nats_server_factory, device, gateway):
    server = nats_server_factory(f"""max_payload: 100
authorization {{ users = [
  {{ user: {USER}, password: {PASSWORD}, permissions: {{ publish: {{ deny: ["t.st.refused"] }} }} }}
] }}
""")
    healthy = device(t2o_size=8)
    paused = device(t2o_size=8)
    assert paused.command("pause") == "ok"  # accepts the Forward Open, never sends
    flapping = device(t2o_size=8, produce_for_ms=50)  # 5 packets, then silence
    refused = device(t2o_size=8)
    large = device(t2o_size=200)  # a 202-byte message; the server takes 100
    port = free_tcp_port()
    tables = [device_table("healthy", healthy.address, 8, multiplier=2),
              device_table("paused", paused.address, 8, multiplier=2),
              device_table("flapping", flapping.address, 8, multiplier=2),
              device_table("refused", refused.address, 8, multiplier=2),
              device_table("large", large.address, 200, multiplier=2)]
    gw = gateway(plant(server.url_with(f"{USER}:{PASSWORD}"), tables, "t.st", port))
    began = time.monotonic()
    # The bridge refuses to start while the server's max_payload cannot take its
    # messages, and names both.
    gw.wait_for_log("Gateway running: 4 of 5 devices started")
    assert any(m.startswith("Device 'large' did not start: NATS server's max_payload is 100 "
                            "bytes, smaller than the largest message of this device (202 bytes")
               for m in gw.messages())
    expected = {"healthy": "running", "paused": "stalled", "flapping": "stalled",
                "refused": "stalled", "large": "retrying"}
    wait_until("each device in its state", lambda: states(port) == expected, timeout=20)
    code, body = http_get(f"http://127.0.0.1:{port}/healthz")
    assert code == 503, body
    assert body.startswith("not running: 4 of 5 devices\n"), body
    reasons = dict(line.split(": ", 1) for line in body.splitlines()[1:])
    assert set(reasons) == {"paused", "flapping", "refused", "large"}, body
    assert reasons["paused"].startswith("stalled: no packet yet for "), body
    assert reasons["refused"].startswith("stalled: packets received but none published for "), body
    assert reasons["large"].startswith("retrying: "), body
    assert reasons["flapping"].startswith(("stalled: no packet for ", "stalled: data came back ")), body

    # The flapping device stays stalled through its bursts, and gets at most one
    # Forward Open per 3 s.
    flaps = []
    for _ in range(40):  # 4 s
        flaps.append(states(port)["flapping"])
        time.sleep(0.1)
    assert set(flaps) == {"stalled"}, flaps
    m = scrape(port)
    assert m[("morvalin_received_total", "flapping")] > 0
    opens = flapping.stats()["forward_opens"]
    assert opens <= (time.monotonic() - began) / 3 + 1, opens
    assert m[("morvalin_start_failures_total", "large")] >= 1
    assert m[("morvalin_received_total", "refused")] > 0 == m[
        ("morvalin_published_total", "refused")]
    assert m[("morvalin_last_packet_age_seconds", "paused")] > 1
    assert m[("morvalin_published_total", "healthy")] > 0
    # One line when each device stalled, none per packet or per reconnection.
    stalled = [line for line in gw.messages() if " stalled: " in line]
    assert sorted(line.split("'")[1] for line in stalled) == [
        "flapping", "paused", "refused"], stalled


def test_refused_credentials_retry_with_back_off(nats_server_factory, device, gateway):
    server = nats_server_factory.with_user(USER, PASSWORD)
    dev = device(t2o_size=8)
    port = free_tcp_port()
    text = plant(server.url_with(f"{USER}:wrong"), [device_table("d", dev.address, 8)],
                 "t.cred", port).replace("retry_interval_s = 1.0\nretry_max_interval_s = 1.0",
                                         "retry_interval_s = 0.2\nretry_max_interval_s = 0.8")
    gw = gateway(text)
    gw.wait_for_log("Gateway running: 0 of 1 devices started")
    wait_until("retrying", lambda: states(port) == {"d": "retrying"})
    code, body = http_get(f"http://127.0.0.1:{port}/healthz")
    assert code == 503 and body.startswith("not running: 1 of 1 devices\nd: retrying: "), body
    time.sleep(4)
    failures = scrape(port)[("morvalin_start_failures_total", "d")]
    # 0.2, 0.4, then every 0.8 s: about 6 in 4 s (at a fixed 0.2 s it would be 20).
    assert 3 <= failures <= 9, failures
    # The plant's one NATS connection is refused: no device can start; one line says so.
    said = [m for m in gw.messages() if m.startswith(("The plant cannot open", "Device 'd'"))]
    assert said == [f"The plant cannot open (NATS at nats://***@127.0.0.1:{server.port}; the "
                    "lines above say why): no device can start; next attempt in 0.2 s, then at "
                    "doubling intervals up to 0.8 s"], said
    assert "the plant did not open" in body, body
    assert dev.stats()["forward_opens"] == 0


def test_a_device_that_stays_down_is_loud_once(nats_server, gateway):
    """Its first failure writes the engine's lines and the gateway's warning with the
    reason; every retry after it writes nothing at INFO or above."""
    absent = unused_loopback_address()
    port = free_tcp_port()
    text = plant(nats_server.url, [device_table("absent", absent, 8)], "t.down", port).replace(
        "retry_interval_s = 1.0\nretry_max_interval_s = 1.0",
        "retry_interval_s = 0.1\nretry_max_interval_s = 0.1")
    gw = gateway(text)
    gw.wait_for_log("Gateway running: 0 of 1 devices started")
    wait_until("10 failed starts", lambda: scrape(port).get(
        ("morvalin_start_failures_total", "absent"), 0) >= 10)
    engine = [m for m in gw.messages() if m.startswith("absent: ")]
    assert [m.split(":")[1].strip() for m in engine] == [
        "Device added - PLC", "Starting device...", "Connecting to EIP PLC",
        "Exception initializing EIP", "Failed to initialize EIP"], engine
    said = [m for m in gw.messages() if m.startswith("Device 'absent'")]
    assert said == [f"Device 'absent' did not start: cannot connect to {absent}:44818: "
                    "connection refused; retrying every 0.1 s"], said


def test_each_failed_start_is_counted_once(nats_server):
    """A retry begun and read at once: the engine still shows the earlier failure until
    its thread takes the start up, which is not a second failure. The gateway's count
    of failed starts in a row matches the engine's attempts."""
    from morvalin_gateway.config import parse
    from morvalin_gateway.gateway import Gateway

    config = parse(f'[nats]\nurl = "{nats_server.url}"\nsubject_prefix = "t.once"\n'
                   f'[[device]]\nname = "a"\naddress = "{unused_loopback_address()}"\n'
                   "port = 3999\n")
    gw = Gateway(config)
    d = gw.devices[0]
    try:
        for _ in range(30):
            d.next_attempt = 0
            gw._retry_due()
            gw.sample()  # at once, as a busy loop might
            wait_until("the attempt's end", lambda: (gw.sample(), not d.wanted)[1], timeout=10,
                       step=0.005)
        engine = {s.name: s for s in gw.plant.device_stats()}["a"]
        assert d.failures_in_a_row == engine.start_failures == 30
    finally:
        gw.plant.close()
