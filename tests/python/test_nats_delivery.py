"""What the bridge promises about delivery, under the NATS events of an ordinary week:
a slow link, an outage whose reconnect buffer is then written behind it, a stop while
the client still holds messages, credentials refused for a while (a server
configuration reload), messages the server rejects, a server whose max_payload is too
small for the bridge's messages.

In each case `published` is what a subscriber on the server received (a message sent
just before a connection broke may or may not have arrived: the stop lines count those
apart), every other received packet is in the stop lines with its reason, and the
device's connection never times out: the device side does not wait for NATS.

Every server, proxy and configuration reload is made by the test itself on loopback.
"""

import os
import re
import time

import pytest

from helpers import (MAY_HAVE_ARRIVED, ThrottlingProxy, messages, stop_summary,
                     unused_loopback_address, wait_until)

# RPI 1 ms. Multiplier 4: the device times the connection out after 64 ms without an
# O->T heartbeat (16 x 4 ms): a worker held up by the NATS client for the length of a
# reconnect-buffer flush (seconds) times out, a busy test machine's scheduling (tens of
# ms at worst) does not. `make soak-nats-flush` runs the same at multiplier 2 (16 ms).
FAST = dict(rpi=1000, connection_timeout_multiplier=4)
LINK_RATE = 2_000_000  # bytes a second, client -> server


def numbers_of(payloads):
    """Packet numbers of binary messages from the simulated device (bytes 2..5)."""
    return [int.from_bytes(p[2:6], "little") for p in payloads]


def assert_delivered_as_counted(summary, sub, timeout=15.0):
    """The subscriber has every published message, each once and in order, and at most
    the may-have-arrived ones on top."""
    doubtful = sum(summary.get(k, 0) for k in MAY_HAVE_ARRIVED)
    sub.wait_for(summary["published"], timeout=timeout)
    time.sleep(0.3)  # anything beyond would be arriving now
    numbers = numbers_of(sub.payloads())
    assert numbers == sorted(set(numbers)), "a message twice or out of order"
    assert summary["published"] <= len(numbers) <= summary["published"] + doubtful, (
        summary, len(numbers))
    return numbers


@pytest.fixture
def behind_proxy(nats_server_factory, subscriber, device, bridge_process, subject):
    """behind_proxy(t2o_size, rate=None, **bridge options) -> (proxy, dev, sub, bridge): a
    server, a ThrottlingProxy in front of it (`rate` client -> server bytes a second, None:
    no limit), a device, a subscriber on the server itself, and a bridge (FAST unless the
    options say otherwise) started through the proxy. The proxies close at teardown."""
    proxies = []

    def make(t2o_size, rate=None, **options):
        server = nats_server_factory()
        proxy = ThrottlingProxy(server.port, rate=rate)
        proxies.append(proxy)
        dev = device(t2o_size=t2o_size)
        sub = subscriber(server, subject)
        bridge = bridge_process(dev.address, proxy.url, subject, t2o_size=t2o_size,
                                port=dev.free_udp_port(), **{**FAST, **options})
        assert bridge.start() is True
        return proxy, dev, sub, bridge

    yield make
    for proxy in proxies:
        proxy.close()


def assert_device_never_timed_out(dev, bridge):
    stats = dev.stats()
    assert stats["o2t_timeouts"] == 0, stats
    assert bridge.counts()["reconnects"] == 0
    return stats


# --- 1. the device side keeps its schedule whatever the link does

@pytest.mark.slow
def test_reconnect_buffer_written_behind_a_slow_link_does_not_hold_up_the_device(
        behind_proxy):
    # An 8 s outage at 1,000 messages a second of 500 bytes fills about 4.3 MB of the
    # client's reconnect buffer; when the link is back the client writes all of it
    # before anything else, holding its connection's lock for the 2 s that takes at
    # 2 MB/s. The worker never waits for that lock: no O->T gap near the time-out.
    proxy, dev, sub, bridge = behind_proxy(t2o_size=500, rate=LINK_RATE)
    assert wait_until(lambda: bridge.counts()["published"] >= 500)
    proxy.cut()
    time.sleep(8)
    proxy.restore()
    bridge.wait_for_log("NATS connection re-established: ", timeout=15)
    # Caught up: what was received 1 s after the return is confirmed.
    target = bridge.counts()["received"]
    assert wait_until(lambda: bridge.counts()["published"] >= target, timeout=20)
    stats = assert_device_never_timed_out(dev, bridge)
    print(f"longest O->T gap {stats['o2t_max_gap_us']} us")
    bridge.stop()
    # Lost: only what was sent but unconfirmed when the link was cut (a few ms of traffic).
    # A message written within its publish into the socket just cut (the client refuses it
    # with an I/O error and drops what it was writing) is handed over again and goes into
    # the reconnect buffer; the 8,000 messages of the outage were kept, written and
    # confirmed.
    summary = stop_summary(bridge.log())
    assert summary["lost"] == summary.get("unconfirmed_at_break", 0) < 500, summary
    assert messages(bridge.log(), "Error publishing to NATS: ") == [], summary
    assert_delivered_as_counted(summary, sub)


@pytest.mark.slow
def test_a_link_slower_than_the_device_confirms_as_it_goes_and_stop_keeps_its_bound(
        behind_proxy):
    # 1,000 JSON messages a second of about 2.9 KB: 2.9 MB/s into a 2 MB/s link. The
    # client, the socket and the link hold seconds of messages, so each PING waits
    # seconds behind them: the published count still moves on while data flows, the
    # device side does not notice, and stop() keeps to its 3 s and counts what it could
    # not confirm.
    _, dev, sub, bridge = behind_proxy(t2o_size=1400, rate=LINK_RATE, use_binary_format=False)
    bridge.wait_received(4000, timeout=20)
    early = bridge.counts()["published"]
    bridge.wait_received(10_000, timeout=20)
    assert bridge.counts()["published"] >= early + 1000  # confirmed as it goes
    assert_device_never_timed_out(dev, bridge)
    began = time.monotonic()
    bridge.stop()
    took = time.monotonic() - began
    summary = stop_summary(bridge.log())
    behind = summary.get("unhanded_at_stop", 0) + summary.get("unconfirmed_at_stop", 0)
    assert behind > 0 and summary["lost"] == behind, summary
    assert took < 4.5, took
    sub.wait_for(summary["published"], timeout=15)
    time.sleep(0.5)
    doubtful = sum(summary.get(k, 0) for k in MAY_HAVE_ARRIVED)
    assert summary["published"] <= sub.count() <= summary["published"] + doubtful


# --- 2. stop() lets the client deliver what it holds, and counts what it could not

@pytest.mark.slow
def test_stop_behind_a_slow_link_delivers_what_the_client_holds_before_it_closes(
        behind_proxy):
    # 1,000 binary messages a second of 1,400 bytes: 1.4 MB/s through a 2 MB/s link, so
    # at any moment the client, the socket and the link hold a few hundred of them.
    _, _, sub, bridge = behind_proxy(t2o_size=1400, rate=LINK_RATE)
    bridge.wait_received(5000, timeout=20)
    began = time.monotonic()
    bridge.stop()
    took = time.monotonic() - began
    summary = stop_summary(bridge.log())
    assert summary["lost"] == 0, summary
    assert summary["published"] == summary["received"] >= 5000
    numbers = assert_delivered_as_counted(summary, sub)
    assert len(numbers) == summary["published"]
    assert took < 5, took


@pytest.mark.slow
def test_stop_while_the_server_is_unreachable_counts_the_reconnect_buffer_as_lost(
        behind_proxy):
    # The link cut 2 s before the stop: the client holds about 2,000 messages in its
    # reconnect buffer. stop() waits a little for the link (0.5 s), then closes; those
    # messages are lost and the line after the stop line says so.
    proxy, _, sub, bridge = behind_proxy(t2o_size=8)
    assert wait_until(lambda: bridge.counts()["published"] >= 1000)
    proxy.cut()
    time.sleep(2)
    began = time.monotonic()
    bridge.stop()
    took = time.monotonic() - began
    summary = stop_summary(bridge.log())
    assert summary["unsent_at_stop"] >= 1500, summary
    assert_delivered_as_counted(summary, sub)
    assert took < 2.5, took
    log = bridge.log()
    at = log.index(next(line for line in log if line[1].startswith("Bridge stopped - ")))
    assert log[at + 1][0] == "WARNING" and log[at + 1][1].startswith("Messages lost: ")


# --- 3. credentials refused for a while

AUTH = """authorization {{
  users = [
    {{ user: "watcher", password: "pw-Watch" }}
    {bridge}
  ]
}}
"""
BRIDGE_USER = '{ user: "bridge", password: "pw-Br1dge" }'
# How long the user stays removed. The client gives up after its second refused attempt
# (about 2-4 s); 8 s covers that and two of the bridge's own attempts. The operator's
# case was 25 s: MORVALIN_AUTH_GAP=25.
AUTH_GAP = float(os.environ.get("MORVALIN_AUTH_GAP", "8"))


@pytest.mark.slow
def test_credentials_refused_for_a_while_are_said_once_and_publishing_resumes(
        nats_server_factory, subscriber, device, bridge_process, subject):
    gap = AUTH_GAP
    # The bridge's user is removed by a configuration reload and put back `gap` seconds
    # later. The server closes the bridge's connection; the client's reconnections are
    # refused, and after two refusals it closes its connection for good. The bridge
    # says so once and opens new connections itself until one is accepted.
    server = nats_server_factory(AUTH.format(bridge=BRIDGE_USER))
    dev = device(t2o_size=8)
    sub = subscriber(server.url_with("watcher:pw-Watch"), subject)
    url = server.url_with("bridge:pw-Br1dge")
    bridge = bridge_process(dev.address, url, subject, t2o_size=8, port=dev.free_udp_port(),
                            rpi=10000)
    assert bridge.start() is True
    assert wait_until(lambda: bridge.counts()["published"] >= 20)
    server.reload(AUTH.format(bridge=""))
    time.sleep(gap)
    server.reload(AUTH.format(bridge=BRIDGE_USER))
    bridge.wait_for_log("Connected to NATS again with a new connection: ", timeout=15)
    back = bridge.counts()["published"]
    assert wait_until(lambda: bridge.counts()["published"] >= back + 50, timeout=15)
    assert bridge.counts()["running"] is True
    bridge.stop()
    summary = stop_summary(bridge.log())
    assert summary["lost"] > 0.5 * gap * 100, summary  # about what came meanwhile
    assert_delivered_as_counted(summary, sub)
    masked = server.url_with("***")
    refusals = [m for lv, m in bridge.log() if lv == "ERROR"]
    assert len(refusals) == 1, refusals
    assert re.fullmatch(
        re.escape(f"NATS server refused the bridge's credentials: {masked}: ") +
        r".*Authorization Violation.* - check the user and password or token in the URL and "
        r"the server's authorization; the bridge keeps reconnecting, and messages meanwhile "
        r"are counted as lost", refusals[0]), refusals[0]
    assert "pw-Br1dge" not in bridge.stderr()
    # Quiet while refused: the lost-connection warning and the closing one at most.
    warnings = [m for lv, m in bridge.log() if lv == "WARNING" and
                not m.startswith("Messages lost: ")]
    assert len(warnings) <= 2, warnings


# --- 4. messages the server does not take

@pytest.mark.parametrize("binary, t2o_size, largest", [
    (True, 200, 202), (False, 200, 462), (False, 8, 76)], ids=["binary", "json", "json-small"])
def test_start_refuses_a_server_whose_max_payload_is_below_the_largest_message(
        nats_server_factory, bridge_process, binary, t2o_size, largest):
    server = nats_server_factory("max_payload: 64\n")
    plc = unused_loopback_address()
    bridge = bridge_process(plc, server.url, "plc.data", use_binary_format=binary,
                            t2o_size=t2o_size, port=4711)
    assert bridge.start() is False
    fmt = "binary" if binary else "JSON"
    assert [line for line in bridge.log() if line[0] == "ERROR"] == [
        ("ERROR", f"NATS server's max_payload is 64 bytes, smaller than the largest message of "
                  f"this bridge ({largest} bytes: {fmt} with t2o_size {t2o_size}) - raise "
                  "max_payload in the server's configuration, or lower t2o_size"),
        ("ERROR", "Failed to initialize NATS")]
    assert not messages(bridge.log(), "Connecting to EIP PLC: ")
    assert wait_until(lambda: server.monitor("connz")["num_connections"] == 0)


def test_a_message_exactly_at_max_payload_is_published(
        nats_server_factory, subscriber, device, bridge_process, subject):
    server = nats_server_factory("max_payload: 64\n")
    dev = device(t2o_size=62)
    sub = subscriber(server, subject)
    bridge = bridge_process(dev.address, server.url, subject, t2o_size=62,
                            port=dev.free_udp_port(), rpi=10000)
    assert bridge.start() is True
    bridge.wait_received(20)
    bridge.stop()
    summary = stop_summary(bridge.log())
    assert summary["lost"] == 0 and summary["published"] >= 20
    assert {len(p) for p in sub.wait_for(summary["published"])} == {64}
