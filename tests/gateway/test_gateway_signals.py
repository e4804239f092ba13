"""Signals a user or systemd may send to `morvalin-gateway run`, against a real
nats-server and simulated devices: SIGHUP reloads the file (devices added, removed
and changed are started, stopped and restarted; the others keep their connection
and counters; a file with a problem changes nothing), SIGUSR1, SIGUSR2 and SIGPIPE
are ignored, SIGQUIT stops like SIGTERM."""

from __future__ import annotations

import signal
import socket

import pytest

from helpers import free_tcp_port
from test_gateway_run import device_table, plant, scrape, wait_until

STOP_LINE = "Device '"


def device_lines(lines: list[str]) -> list[str]:
    """The gateway's lines about devices (the module's own lines left out)."""
    return [m for m in lines if m.startswith(STOP_LINE)]


def test_sighup_reloads_only_what_changed(nats_server, device, gateway):
    keep, drop, change, add = (device(t2o_size=4) for _ in range(4))
    port = free_tcp_port()
    tables = {"keep": device_table("keep", keep.address, 4),
              "drop": device_table("drop", drop.address, 4),
              "change": device_table("change", change.address, 4),
              "add": device_table("add", add.address, 4)}
    first = plant(nats_server.url, [tables["keep"], tables["drop"], tables["change"]], "t.hup",
                  port)
    gw = gateway(first)
    gw.wait_for_log("Gateway running: 3 of 3 devices started")
    wait_until("data from every device", lambda: all(
        scrape(port).get(("morvalin_received_total", n), 0) >= 10
        for n in ("keep", "drop", "change")))
    before = scrape(port)[("morvalin_received_total", "keep")]

    changed = tables["change"].replace("rpi_us = 10000", "rpi_us = 20000")
    old_port, port = port, free_tcp_port()  # the metrics move too
    second = plant(nats_server.url, [tables["keep"], changed, tables["add"]], "t.hup", port)
    lines = gw.reload(second)
    assert lines[-1] == "Reload done: 1 added, 1 removed, 1 changed, 1 untouched", lines
    assert f"Metrics on http://127.0.0.1:{port}/metrics, health on /healthz" in lines
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", old_port), timeout=5).close()
    said = device_lines(lines)
    assert len(said) == 3, lines
    assert said[0].startswith("Device 'drop' removed: stopped (received="), said
    assert said[1].startswith("Device 'change' changed (rpi_us 10000 -> 20000): started: "), said
    assert said[2].startswith("Device 'add' added: started: "), said

    assert (keep.stats()["forward_opens"], keep.stats()["forward_closes"]) == (1, 0)
    drop.wait_for_event("forward-close ", timeout=5)
    assert change.wait_for_event("forward-open ", count=2)[-1].split(" rpi=")[1].startswith(
        "20000 ")
    assert change.stats()["forward_closes"] == 1
    assert add.stats()["forward_opens"] == 1
    # The untouched device's counters went on from where they were.
    wait_until("the kept device's count grows on",
               lambda: scrape(port)[("morvalin_received_total", "keep")] > before + 10)
    names = {n for (metric, n) in scrape(port) if metric == "morvalin_received_total"}
    assert names == {"keep", "change", "add"}

    # A file with problems: every problem is logged and nothing changes.
    bad = second.replace("rpi_us = 20000", "rpi_us = 0").replace('name = "add"',
                                                                  'name = "add"\ncolour = 1')
    lines = gw.reload(bad)
    assert lines[-1].startswith("Reload refused: 2 problems in "), lines
    assert any("device 'change', key 'rpi_us': must be an integer" in m for m in lines), lines
    assert any("device 'add', key 'colour': unknown key" in m for m in lines), lines
    assert not device_lines(lines), lines
    for dev, opens in ((keep, 1), (change, 2), (add, 1)):
        assert (dev.stats()["forward_opens"], dev.stats()["forward_closes"]) == (
            opens, 1 if dev is change else 0)

    code, _ = gw.signal(signal.SIGTERM)
    assert code == 0, gw.stderr()


def test_user_signals_are_ignored_and_sigquit_stops_cleanly(nats_server, device, gateway):
    dev = device(t2o_size=4)
    gw = gateway(plant(nats_server.url, [device_table("d", dev.address, 4)], "t.sigs"))
    gw.wait_for_log("Gateway running: 1 of 1 devices started")
    for sig in (signal.SIGPIPE, signal.SIGUSR2, signal.SIGUSR1):
        gw.process.send_signal(sig)
    # One line for each, in the order the handlers ran: signals sent one after the other
    # to a process with several threads may be handled in either order (another thread
    # can take the second while the one that took the first waits for a busy core).
    gw.wait_for_log("Signal ", count=2)
    assert sorted(m for m in gw.messages() if m.startswith("Signal ")) == [
        f"Signal {name} ignored (SIGHUP reloads the file; SIGTERM, SIGINT or SIGQUIT stop the "
        "gateway)" for name in ("SIGUSR1", "SIGUSR2")]
    assert gw.process.poll() is None
    assert dev.stats()["forward_closes"] == 0

    code, _ = gw.signal(signal.SIGQUIT)
    assert code == 0, gw.stderr()
    dev.wait_for_event("forward-close ", timeout=5)
    assert "Gateway stopping (SIGQUIT): 1 devices" in gw.messages()
    assert gw.messages()[-1] == "Gateway stopped"


def test_sighup_with_a_new_nats_url_moves_every_device(nats_server_factory, device, gateway):
    """A new [nats] url changes every device: each is restarted on an engine connected
    to the new server, and its data arrives there."""
    first, second = nats_server_factory(), nats_server_factory()
    devs = {n: device(t2o_size=4) for n in ("a", "b")}
    port = free_tcp_port()
    tables = [device_table(n, d.address, 4) for n, d in devs.items()]
    gw = gateway(plant(first.url, tables, "t.url", port))
    gw.wait_for_log("Gateway running: 2 of 2 devices started")
    wait_until("data on the first server", lambda: first.monitor("varz")["in_msgs"] > 20)
    lines = gw.reload(plant(second.url, tables, "t.url", port))
    assert lines[-1] == "Reload done: 0 added, 0 removed, 2 changed, 0 untouched", lines
    assert [m.split(":")[0] for m in device_lines(lines)] == [
        "Device 'a' changed ([nats] url)", "Device 'b' changed ([nats] url)"], lines
    before = first.monitor("varz")["in_msgs"]
    wait_until("data on the second server", lambda: second.monitor("varz")["in_msgs"] > 20)
    assert first.monitor("varz")["in_msgs"] == before
    for dev in devs.values():
        assert (dev.stats()["forward_opens"], dev.stats()["forward_closes"]) == (2, 1)
    assert gw.signal(signal.SIGTERM)[0] == 0
