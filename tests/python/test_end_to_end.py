"""Device -> bridge -> NATS, with a real nats-server, the simulated device and a
real subscriber: data, lifecycle, failed starts, reconnection, several bridges."""

import json
import re
import threading
import time

import pytest

from morvalin import Morvalin

from helpers import ClosedTcpPort, free_udp_port, wait_until
from helpers import parse_log as lines_of

# A short RPI and multiplier 2 make a silent device time out after 16 x 5 ms: quick
# to notice, and beyond what a loaded machine holds a thread up (4 x 5 ms was not,
# with the whole suite and other work in parallel: a connection cut short that way
# is a failed attempt and waits 3 s).
FAST = dict(rpi=5000, connection_timeout_multiplier=2)
# A connection has to last this long to count as a good one: one that ends sooner is
# a failed attempt, and the 3 s wait follows.
GOOD_CONNECTION_S = 3.1


def packet_number(data):
    """The simulated device's counter: bytes 0..3 little-endian."""
    return int.from_bytes(data[:4], "little")


def expected_data(n, size):
    """What the device sends in its packet number n."""
    head = n.to_bytes(4, "little")
    return (head + bytes((n + i) & 0xFF for i in range(4, max(size, 4))))[:size]


def make_bridge(device, nats_server, subject, **kwargs):
    args = dict(FAST)
    args.update(kwargs)
    return Morvalin(device.address, nats_server.url, subject, port=device.free_udp_port(),
                    **args)


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
def test_every_packet_arrives_once_in_order_byte_for_byte(
        nats_server, device, subscriber, capfd, binary):
    dev = device(t2o_size=12)
    sub = subscriber(nats_server.url, "e2e.data")
    bridge = make_bridge(dev, nats_server, "e2e.data", use_binary_format=binary, t2o_size=12)
    t_start = int(time.time())
    assert bridge.start() is True
    assert bridge.is_running() is True
    assert wait_until(lambda: bridge.get_published_count() >= 50)
    bridge.stop()
    t_end = int(time.time())

    published = bridge.get_published_count()
    assert bridge.get_received_count() == published
    messages = sub.wait_for(published)
    assert len(messages) == published
    numbers = []
    for payload in messages:
        if binary:
            sequence, data = int.from_bytes(payload[:2], "little"), payload[2:]
        else:
            text = payload.decode("ascii")
            m = re.fullmatch(r'\{"timestamp":(\d+),"sequence":(\d+),"size":(\d+),'
                             r'"data":"([0-9a-f]*)"\}', text)
            assert m, text
            assert t_start <= int(m[1]) <= t_end
            sequence, data = int(m[2]), bytes.fromhex(m[4])
            assert int(m[3]) == len(data) == 12
            assert json.loads(text) == {"timestamp": int(m[1]), "sequence": sequence,
                                        "size": 12, "data": m[4]}
        n = packet_number(data)
        assert data == expected_data(n, 12)
        assert sequence == n & 0xFFFF
        numbers.append(n)
    # Once each, in order, none missing.
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    assert repr(bridge) == (f"<Morvalin running=False received={published} "
                            f"published={published} reconnects=0>")
    summary = [m for _, m in lines_of(capfd.readouterr().err) if m.startswith("Bridge stopped")]
    assert summary == [f"Bridge stopped - Messages received: {published} - Messages "
                       f"published: {published}"]


def test_second_start_returns_false_and_opens_nothing_more(nats_server, device, capfd):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.twice")
    assert bridge.start() is True
    assert bridge.start() is False
    assert dev.stats()["forward_opens"] == 1
    bridge.stop()
    bridge.stop()
    assert bridge.is_running() is False
    messages = [m for _, m in lines_of(capfd.readouterr().err)]
    assert messages.count("Bridge is already running") == 1
    assert messages.count("Bridge is already stopped") == 1
    assert messages.count("Connecting to NATS: " + nats_server.url) == 1
    assert wait_until(lambda: dev.stats()["forward_closes"] == 1)


def test_restart_keeps_counting(nats_server, device, capfd):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.restart")
    assert bridge.start() is True
    assert wait_until(lambda: bridge.get_published_count() >= 10)
    bridge.stop()
    first = bridge.get_published_count()
    assert bridge.start() is True
    assert wait_until(lambda: bridge.get_published_count() >= first + 10)
    bridge.stop()
    total = bridge.get_received_count()
    assert total >= first + 10 and bridge.get_reconnect_count() == 0
    summaries = [m for _, m in lines_of(capfd.readouterr().err) if m.startswith("Bridge stopped")]
    assert len(summaries) == 2
    assert summaries[1] == (f"Bridge stopped - Messages received: {total} - Messages published: "
                            f"{bridge.get_published_count()}")


DROP_RUNNING = """
import sys, time
from morvalin import Morvalin
b = Morvalin({address!r}, {url!r}, "e2e.drop", port={port}, rpi=5000)
assert b.start()
time.sleep(0.3)
del b
print("deleted", flush=True)
"""


def test_dropping_a_running_bridge_stops_it_first(nats_server, device, run_script):
    dev = device()
    result = run_script(DROP_RUNNING.format(address=dev.address, url=nats_server.url,
                                            port=dev.free_udp_port()))
    assert result.stdout.strip() == "deleted"
    messages = [m for _, m in lines_of(result.stderr)]
    start = messages.index("Bridge destroyed while running - stopping...")
    tail = messages[start:]
    order = ["Bridge destroyed while running - stopping...", "Stopping Morvalin...",
             "Worker thread finishing", "Closing EIP connection...", "Forward Close sent",
             "Closing NATS connection..."]
    positions = [tail.index(line) for line in order]
    assert positions == sorted(positions)
    assert tail[-2].startswith("Bridge stopped - Messages received: ")
    assert tail[-1] == "Messages lost: 0"
    assert wait_until(lambda: dev.stats()["forward_closes"] == 1)


def test_unreachable_nats_fails_start_without_contacting_the_device(device, capfd):
    dev = device()
    with ClosedTcpPort() as closed:
        bridge = Morvalin(dev.address, f"nats://127.0.0.1:{closed.port}", "e2e.x",
                          port=dev.free_udp_port())
        assert bridge.start() is False
    assert bridge.is_running() is False
    messages = [m for _, m in lines_of(capfd.readouterr().err)]
    assert "Failed to initialize NATS" in messages
    assert not any(m.startswith("Connecting to EIP PLC") for m in messages)
    assert dev.stats()["sessions"] == 0


@pytest.mark.parametrize("case", ["no-device", "refused"])
def test_a_device_that_fails_closes_nats_again(nats_server, device, capfd, case):
    if case == "no-device":
        # Outside the 127.a.b.c (a >= 1) range the device fixture draws from.
        address = "127.0.0.254"
    else:
        address = device(refuse="0x0100").address
    bridge = Morvalin(address, nats_server.url, "e2e.x", port=free_udp_port())
    assert bridge.start() is False
    assert bridge.is_running() is False
    messages = [m for _, m in lines_of(capfd.readouterr().err)]
    i = messages.index("Connected to NATS successfully")
    assert messages[i + 1] == "Connecting to EIP PLC: " + address
    assert messages[i + 2].startswith("Exception initializing EIP: ")
    if case == "refused":
        assert "0x0100" in messages[i + 2]
    else:
        assert "refused" in messages[i + 2].lower()
    assert messages[i + 3:i + 5] == ["Failed to initialize EIP", "Closing NATS connection..."]
    # A later start begins from scratch.
    assert bridge.start() is False


@pytest.mark.parametrize("fault", ["pause", "reset-tcp", "close-tcp"])
def test_a_lost_connection_is_reopened_and_counted(nats_server, device, log_capture, fault):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.lost")
    log = log_capture
    assert bridge.start() is True
    assert wait_until(lambda: bridge.get_received_count() > 5)
    time.sleep(GOOD_CONNECTION_S)  # a connection that ends sooner is a failed attempt
    assert dev.command(fault).startswith("ok")
    if fault == "pause":
        log.wait_for("EIP connection closed by the PLC")
        dev.command("resume")
    log.wait_for("Reconnected successfully (attempt 1)")
    assert bridge.is_running() is True
    assert bridge.get_reconnect_count() == 1
    before = bridge.get_received_count()
    assert wait_until(lambda: bridge.get_received_count() > before + 5)
    bridge.stop()
    seq = log.messages()
    lost = seq.index("EIP connection lost, attempting reconnection...")
    assert seq[lost + 1] == "Closing EIP connection..."
    assert seq.index("Reconnect attempt 1...") > lost
    if fault == "pause":
        # Once per connection: a reconnection made before the resume reached the device
        # stays silent and ends as a failed attempt, with its own close line.
        silent = [m for m in seq if m.endswith("failed, retrying in 3s...")]
        assert seq.count("EIP connection closed by the PLC") == 1 + len(silent)
        assert seq.index("EIP connection closed by the PLC") < lost


@pytest.mark.slow
def test_a_device_gone_for_several_attempts_is_retried_every_three_seconds(
        nats_server, device, log_capture):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.gone")
    log = log_capture
    assert bridge.start() is True
    assert wait_until(lambda: bridge.get_received_count() > 0)
    dev.stop()
    log.wait_for("Reconnect attempt 1 failed, retrying in 3s...", timeout=10)
    t1 = time.monotonic()
    log.wait_for("Reconnect attempt 2 failed, retrying in 3s...", timeout=10)
    gap = time.monotonic() - t1
    assert 2.5 < gap < 6.0
    assert bridge.is_running() is True and bridge.get_reconnect_count() == 0
    dev.restart()
    log.wait_for("Reconnected successfully (attempt 3)", timeout=10)
    assert bridge.get_reconnect_count() == 1
    assert wait_until(lambda: dev.stats()["t2o_sent"] > 0)
    # A second outage numbers its attempts from 1 again.
    time.sleep(GOOD_CONNECTION_S)
    dev.command("reset-tcp")
    log.wait_for("Reconnected successfully (attempt 1)", timeout=10)
    assert bridge.get_reconnect_count() == 2
    bridge.stop()


@pytest.mark.slow
def test_a_device_that_accepts_and_stays_silent_gets_one_forward_open_per_three_seconds(
        nats_server, device, log_capture):
    # Without data a connection times out after 16 x 5 ms; each such connection counts as
    # a failed attempt, so the 3 s wait applies instead of a Forward Open per time-out.
    dev = device()
    assert dev.command("pause") == "ok"
    bridge = make_bridge(dev, nats_server, "e2e.silent")
    log = log_capture
    t0 = time.monotonic()
    assert bridge.start() is True
    log.wait_for("Reconnect attempt 1 failed, retrying in 3s...", timeout=10)
    assert time.monotonic() - t0 > 2.5
    assert dev.stats()["forward_opens"] == 2  # start()'s, then attempt 1
    assert dev.command("resume") == "ok"
    log.wait_for("Reconnected successfully (attempt 2)", timeout=10)
    assert time.monotonic() - t0 > 5.0
    assert wait_until(lambda: bridge.get_received_count() > 5)
    # A connection that carried data for 3 s and is lost is reopened at once, from
    # attempt 1.
    time.sleep(GOOD_CONNECTION_S)
    dev.command("reset-tcp")
    assert wait_until(
        lambda: log.messages().count("Reconnected successfully (attempt 1)") == 2, timeout=2)
    bridge.stop()
    seq = log.messages()
    assert seq.count("EIP connection lost, attempting reconnection...") == 2
    lost = seq.index("EIP connection lost, attempting reconnection...")
    attempts = [m for m in seq[lost:] if m.startswith("Reconnect")]
    assert attempts[:5] == ["Reconnect attempt 1...", "Reconnected successfully (attempt 1)",
                            "Reconnect attempt 1 failed, retrying in 3s...",
                            "Reconnect attempt 2...", "Reconnected successfully (attempt 2)"]
    assert dev.stats()["forward_opens"] == 4
    assert bridge.get_reconnect_count() == 3


@pytest.mark.slow
def test_a_device_that_falls_silent_after_each_forward_open_gets_one_per_three_seconds(
        nats_server, device, log_capture):
    # Each connection carries data for 4 ms and times out 16 ms later; one that ends
    # within 3 s of its Forward Open counts as a failed attempt, so the wait follows.
    dev = device(produce_for_ms=4)
    bridge = make_bridge(dev, nats_server, "e2e.flap", rpi=1000, connection_timeout_multiplier=2)
    log = log_capture
    t0 = time.monotonic()
    assert bridge.start() is True
    log.wait_for("Reconnect attempt 2 failed, retrying in 3s...", timeout=15)
    elapsed = time.monotonic() - t0
    opens = dev.stats()["forward_opens"]
    bridge.stop()
    assert opens <= 1 + elapsed / 3, (opens, elapsed)
    assert opens == 3 and bridge.get_reconnect_count() == 2
    assert bridge.get_received_count() >= 3  # every connection carried data
    seq = log.messages()
    lost = seq.index("EIP connection lost, attempting reconnection...")
    assert [m for m in seq[lost:] if m.startswith(("Reconnect", "EIP connection lost"))][:5] == [
        "EIP connection lost, attempting reconnection...", "Reconnect attempt 1...",
        "Reconnected successfully (attempt 1)", "Reconnect attempt 1 failed, retrying in 3s...",
        "Reconnect attempt 2..."]


def test_stop_during_the_wait_between_attempts_returns_promptly(nats_server, device,
                                                                log_capture):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.wait")
    log = log_capture
    assert bridge.start() is True
    dev.stop()
    log.wait_for("Reconnect attempt 1 failed, retrying in 3s...", timeout=10)
    time.sleep(0.3)
    t0 = time.monotonic()
    bridge.stop()
    took = time.monotonic() - t0
    assert took < 1.5  # about one 100 ms pause step plus the closing steps
    seq = log.messages()
    assert "Reconnect attempt 2..." not in seq
    assert seq[seq.index("Stopping Morvalin...") + 1] == "Worker thread finishing"


def test_several_bridges_each_carry_only_their_own_device(nats_server, device, subscriber):
    sizes = (4, 9, 17)
    devs = [device(t2o_size=s) for s in sizes]
    subs = [subscriber(nats_server.url, f"e2e.many.{i}") for i in range(len(sizes))]
    bridges = [make_bridge(d, nats_server, f"e2e.many.{i}", t2o_size=s)
               for i, (d, s) in enumerate(zip(devs, sizes))]
    for b in bridges:
        assert b.start() is True
    assert wait_until(lambda: all(b.get_published_count() >= 20 for b in bridges))
    for b in bridges:
        b.stop()
    for b, s, size in zip(bridges, subs, sizes):
        messages = s.wait_for(b.get_published_count())
        assert len(messages) == b.get_published_count()
        assert {len(m) - 2 for m in messages} == {size}


def test_queries_from_another_thread_while_running(nats_server, device):
    dev = device()
    bridge = make_bridge(dev, nats_server, "e2e.threads")
    assert bridge.start() is True
    seen = []

    def poll():
        for _ in range(200):
            seen.append((bridge.is_running(), bridge.get_received_count(), repr(bridge)))
            time.sleep(0.001)

    t = threading.Thread(target=poll)
    t.start()
    t.join(timeout=30)
    bridge.stop()
    assert all(running for running, _, _ in seen)
    counts = [c for _, c, _ in seen]
    assert counts == sorted(counts) and counts[-1] > counts[0]
    assert all(r.startswith("<Morvalin running=True received=") for _, _, r in seen)


def test_start_holds_other_python_threads_while_another_bridge_keeps_receiving(
        nats_server, device):
    running_dev, slow_dev = device(), device()
    running = make_bridge(running_dev, nats_server, "e2e.gil.running")
    assert running.start() is True
    assert wait_until(lambda: running.get_received_count() > 0)
    # The slow device answers each encapsulation request after one second, so start()
    # takes at least that long while holding the interpreter lock.
    assert slow_dev.command("delay 1000").startswith("ok")
    slow = make_bridge(slow_dev, nats_server, "e2e.gil.slow")

    ticks = [0]
    done = threading.Event()

    def spin():
        while not done.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.2)
    rate = ticks[0] / 0.2
    received_before, ticks_before, t0 = running.get_received_count(), ticks[0], time.monotonic()
    assert slow.start() is True
    took = time.monotonic() - t0
    ticks_during, received_during = ticks[0] - ticks_before, running.get_received_count() - \
        received_before
    done.set()
    spinner.join(timeout=10)
    slow.stop()
    running.stop()
    assert took >= 1.0
    # Without the lock the spinner would have counted about rate x took; holding it, the
    # spinner gets at most a switch interval or so before start() takes the lock.
    assert ticks_during < rate * 0.2, (ticks_during, rate, took)
    # The running bridge's worker needs no lock: at a 5 ms RPI it kept receiving.
    assert received_during >= 100
