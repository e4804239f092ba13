"""The bridge against devices that close encapsulation sessions: the inactivity timeout
of real adapters, and a device that closes the session right after the Forward Open.
Class 1 data must go on flowing without a reconnection in both cases."""

import os
import time

import pytest

from morvalin import Morvalin

from helpers import wait_until

# How long the inactivity run lasts; `make soak-session` sets 60.
SESSION_SECONDS = float(os.environ.get("MORVALIN_SESSION_SECONDS", "10"))

# 10 ms RPI; multiplier 3: a time-out of 32 x 10 ms, so only a real loss reconnects.
TIMING = dict(rpi=10000, connection_timeout_multiplier=3, t2o_size=8)


def packet_numbers(payloads):
    """The device's packet counter (data bytes 0..3) of each binary message, after
    checking the 2-byte sequence count matches it."""
    numbers = []
    for payload in payloads:
        sequence, data = int.from_bytes(payload[:2], "little"), payload[2:]
        n = int.from_bytes(data[:4], "little")
        assert sequence == n & 0xFFFF
        numbers.append(n)
    return numbers


def run_bridge(dev, nats_server, subscriber, subject, seconds):
    sub = subscriber(nats_server.url, subject)
    bridge = Morvalin(dev.address, nats_server.url, subject, port=dev.free_udp_port(), **TIMING)
    assert bridge.start() is True
    time.sleep(seconds)
    assert bridge.get_reconnect_count() == 0
    bridge.stop()
    published = bridge.get_published_count()
    assert bridge.get_received_count() == published
    return bridge, packet_numbers(sub.wait_for(published))


@pytest.mark.slow
def test_an_idle_session_outlives_the_devices_inactivity_timeout(
        nats_server, device, subscriber, log_capture):
    dev = device(inactivity_timeout=2)
    bridge, numbers = run_bridge(dev, nats_server, subscriber, "sessions.idle", SESSION_SECONDS)
    # Every T->O packet of the run, in order, none missing, none repeated.
    assert numbers == list(range(1, len(numbers) + 1))
    assert len(numbers) >= SESSION_SECONDS * 100 * 0.8
    assert not [e for e in dev.events if e.startswith("session-closed ")
                and "reason=inactivity" in e]
    assert "EIP connection lost, attempting reconnection..." not in log_capture.messages()
    print(f"\n{SESSION_SECONDS:.0f} s against a 2 s inactivity timeout: {len(numbers)} packets, "
          f"all in order, {bridge.get_reconnect_count()} reconnects, sessions closed by the "
          f"device: 0")


def test_a_device_closing_the_session_after_the_forward_open_loses_nothing(
        nats_server, device, subscriber, log_capture):
    dev = device(close_session_after_open=True)
    bridge, numbers = run_bridge(dev, nats_server, subscriber, "sessions.closed", 2.0)
    assert dev.wait_for_event("session-closed ")
    assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) > 100
    # stop() still ends the connection on the device, through a new session.
    assert dev.wait_for_event("forward-close ")
    assert wait_until(lambda: dev.stats()["connections"] == 0)
    messages = log_capture.messages()
    assert "Forward Close sent" in messages
    assert not [m for m in messages if m.startswith("Error in forward close")]
