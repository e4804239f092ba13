"""A device's state, judged from one snapshot, and the counters' history that feeds
the snapshot: each state and each way into it, the stall window, the reply of
/healthz."""

from __future__ import annotations

import pytest

from morvalin_gateway.gateway import retry_wait_s
from morvalin_gateway.health import (DeviceSnapshot, Flow, assess, health_reply,
                                     stall_window_s)

# (rpi_us, multiplier, window in seconds, why)
WINDOWS = [
    (2000, 5, 1.0, "10 intervals are 20 ms: the 1 s floor"),
    (100_000, 5, 1.0, "10 intervals are exactly 1 s"),
    (500_000, 5, 5.0, "10 intervals"),
    (500_000, 0, 2.0, "the time-out of 4 intervals comes first"),
    (500_000, 1, 4.0, "the time-out of 8 intervals comes first"),
    (10_000_000, 7, 100.0, "10 intervals, far below the 512 of the time-out"),
]


@pytest.mark.parametrize("rpi_us, multiplier, window, why", WINDOWS, ids=[w[3] for w in WINDOWS])
def test_stall_window(rpi_us, multiplier, window, why):
    assert stall_window_s(rpi_us, multiplier) == pytest.approx(window)


def snap(phase="connected", **fields):
    values = dict(name="d", subject="s.d", phase=phase, received=100, published=100,
                  reconnects=0, start_failures=0, window_s=1.0, started_for=60.0,
                  last_packet_age=0.01, flowing_for=59.0, unpublished_for=None)
    values.update(fields)
    return DeviceSnapshot(**values)


# (what, snapshot, state, start of the reason)
CASES = [
    ("data flows", snap(), "running", ""),
    ("a gap shorter than the window", snap(last_packet_age=0.9), "running", ""),
    ("not tried yet", snap("waiting", started_for=None), "starting", "not started yet"),
    ("a start in progress", snap("starting", started_for=None), "starting", "starting"),
    ("started, nothing yet", snap(started_for=0.5, last_packet_age=None, flowing_for=None,
                                  received=0, published=0), "starting", "started, no packet"),
    ("first data, not yet steady", snap(started_for=1.2, last_packet_age=0.01, flowing_for=1.0),
     "starting", "data for 1.0 s"),
    ("paused before start: never a packet", snap(started_for=30.0, last_packet_age=None,
                                                 flowing_for=None, received=0, published=0),
     "stalled", "no packet yet for 30.0 s"),
    ("paused while running", snap(last_packet_age=4.0, flowing_for=None), "stalled",
     "no packet for 4.0 s"),
    ("reconnecting", snap("reconnecting", last_packet_age=2.0, flowing_for=None), "stalled",
     "no packet for 2.0 s (reconnecting)"),
    ("flapping: data back a moment after a gap", snap(last_packet_age=0.2, flowing_for=0.004),
     "stalled", "data came back 0.0 s ago after a gap"),
    ("received, none published", snap(received=900, unpublished_for=1.5), "stalled",
     "packets received but none published for 1.5 s"),
    ("some unpublished for less than the window", snap(received=101, unpublished_for=0.5),
     "running", ""),
    ("start failed", snap("retrying", start_failures=3, retry_in=42.0, last_error="refused"),
     "retrying", "3 failed starts, next attempt in 42.0 s; the last: refused"),
    ("stopped", snap("stopped"), "stopped", "stopped"),
]


@pytest.mark.parametrize("snapshot, state, reason", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_each_state(snapshot, state, reason):
    health = assess(snapshot)
    assert (health.state, health.running) == (state, state == "running")
    assert health.reason.startswith(reason) and bool(health.reason) == bool(reason), health


def test_health_reply_names_every_device_not_running():
    rows = [(s, assess(s)) for s in (snap(name="a"), snap(name="b", last_packet_age=5.0),
                                     snap("retrying", name="c", start_failures=1))]
    code, text = health_reply(rows)
    assert code == 503
    assert text == ("not running: 2 of 3 devices\nb: stalled: no packet for 5.0 s\n"
                    "c: retrying: 1 failed start\n")
    assert health_reply(rows[:1]) == (200, "ok: 1 devices running\n")


def feed(flow, samples):
    for now, received, published in samples:
        flow.sample(now, received, published)


def test_flow_steady_paused_and_back():
    flow = Flow(1.0)
    feed(flow, [(t / 10, t * 10, t * 10) for t in range(1, 41)])  # 4 s of data
    assert flow.ages(4.0) == pytest.approx((0.0, 3.9, None))
    feed(flow, [(4.0 + t / 10, 400, 400) for t in range(1, 21)])  # 2 s paused
    age, flowing, unpublished = flow.ages(6.0)
    assert (age, flowing, unpublished) == (pytest.approx(2.0), None, None)
    feed(flow, [(6.1, 410, 410), (6.2, 420, 420)])  # back: a new run
    assert flow.ages(6.2) == pytest.approx((0.0, 0.1, None))


def test_flow_received_not_published():
    flow = Flow(1.0)
    feed(flow, [(0.1, 10, 10), (0.2, 20, 10), (0.3, 30, 10), (2.0, 200, 10)])
    assert flow.ages(2.0)[2] == pytest.approx(1.8)
    # Once published moves again, nothing is waiting.
    feed(flow, [(2.1, 210, 205)])
    assert flow.ages(2.1)[2] is None


def test_flow_earlier_losses_are_not_a_backlog():
    """Messages lost long ago leave received above published for good; that alone is
    not data waiting to be published."""
    flow = Flow(1.0, received=500, published=300)
    feed(flow, [(t / 10, 500, 300) for t in range(1, 30)])
    assert flow.ages(3.0)[2] is None
    feed(flow, [(3.1, 510, 310), (3.2, 520, 320)])
    assert flow.ages(3.2)[2] is None


def test_flow_uses_the_bridges_own_packet_age():
    flow = Flow(1.0)
    flow.sample(10.0, 5, 5, packet_age=0.25)
    assert flow.ages(10.0)[0] == pytest.approx(0.25)


@pytest.mark.parametrize("failures, wait", [(1, 30), (2, 60), (3, 120), (4, 240), (5, 300),
                                            (40, 300), (10_000, 300)])
def test_retry_backs_off_to_the_cap(failures, wait):
    assert retry_wait_s(failures, 30, 300) == wait
