"""morvalin.Plant, the plant engine, through Python as the gateway uses it: simulated
devices (tools/devsim) over real TCP and UDP, a real nats-server and a subscriber.

Many devices on one servicing thread and one shared local UDP port (several of them on
one device address), devices added, stopped and removed while the others run, refusing,
silent and flapping devices beside healthy ones, exact counters when NATS goes away, and
a stop that sends a Forward Close for every device.
"""

import ast
import asyncio
import struct
import threading
import time
from pathlib import Path

import pytest

import morvalin
from helpers import Subscriber, parse_log, udp_receive_drops, wait_until
from morvalin import Plant

RPI_US = 5000
# The longest O->T gap a healthy device may see: well inside the 80 ms a device with
# multiplier 2 allows, and far below what a servicing thread held by another device's
# start, stop, refusal or time-out would cause. Scheduling on a loaded two-core machine
# alone gives gaps of 20 ms.
MAX_GAP_US = 50_000
LOSS_KEYS = ["hand_off_full", "no_connection", "reconnect_buffer_full", "refused_by_client",
             "rejected_by_server", "unconfirmed_at_break", "unsent_at_stop",
             "unconfirmed_at_stop", "backlog_full", "spool_full", "spool_error",
             "pending_at_stop", "unhanded_at_stop", "before_open"]
STATES = {"stopped", "starting", "running", "reconnecting", "stopping", "failed"}


@pytest.fixture
def plant(nats_server, free_udp_port):
    """plant(threads=1, url=None, **kwargs) -> a Plant on its own free shared port, closed
    at the end."""
    made = []

    def make(threads=1, url=None, **kwargs):
        p = Plant(url or nats_server.url, threads=threads, port=free_udp_port(), **kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def stats_of(plant_):
    return {s.name: s for s in plant_.device_stats()}


def sequences(payloads):
    return [struct.unpack_from("<H", p)[0] for p in payloads]


def assert_accounted(s):
    """Every packet received is published, pending or lost for one reason."""
    assert set(s.lost_by_reason) == set(LOSS_KEYS)
    assert sum(s.lost_by_reason.values()) == s.lost
    assert s.published + s.pending + s.lost <= s.received


def test_many_devices_on_one_thread_and_one_port_each_packet_once_then_forward_close(
        plant, device, nats_server, subscriber, subject):
    devs = [device() for _ in range(3)]
    sub = subscriber(nats_server, f"{subject}.>")
    p = plant(threads=1)
    names = [f"d{i}" for i in range(6)]
    for i, name in enumerate(names):  # two devices on each device address
        p.add_device(name, devs[i % 3].address, f"{subject}.{name}", rpi=RPI_US)
    assert p.open() is True
    assert p.thread_count() == 1 and p.is_open()
    assert p.start_devices(names) == [True] * 6
    assert wait_until(lambda: all(s.received >= 100 for s in p.device_stats()), 10)
    p.close()
    stats = stats_of(p)
    sub.wait_for(sum(s.published for s in stats.values()))
    by_subject = {}
    for subj, payload in sub.messages:
        by_subject.setdefault(subj, []).append(payload)
    for name in names:
        s = stats[name]
        assert s.state == "stopped" and s.thread == 0
        assert_accounted(s)
        assert (s.pending, s.lost, s.reconnects, s.forward_opens) == (0, 0, 0, 1)
        assert s.published == s.received == len(by_subject[f"{subject}.{name}"])
        seq = sequences(by_subject[f"{subject}.{name}"])
        assert seq == list(range(seq[0], seq[0] + len(seq)))
        assert s.last_packet_age is not None and s.last_error == ""
    for dev in devs:
        st = dev.stats()
        assert (st["forward_opens"], st["forward_closes"], st["connections"]) == (2, 2, 0)
        assert st["o2t_timeouts"] == 0
    assert p.unmatched_datagrams() == 0


def test_every_datagram_from_the_first_is_received_when_many_start_at_once(plant, device,
                                                                           subject):
    # A device produces right after its Forward Open reply: its first datagrams can come
    # before the thread has read that reply, all the more when many devices start at once.
    devs = [device() for _ in range(4)]
    p = plant(threads=1)
    names = [f"d{i}" for i in range(64)]
    for i, name in enumerate(names):
        p.add_device(name, devs[i % 4].address, f"{subject}.{name}", rpi=1000)
    assert p.open() and p.start_devices(names) == [True] * 64
    time.sleep(0.3)
    for dev in devs:
        assert dev.command("pause") == "ok"
    total = lambda: sum(s.received for s in p.device_stats())
    last = -1
    while total() != last:  # until every datagram sent is read
        last = total()
        time.sleep(0.2)
    stats = p.device_stats()
    received = [sum(s.received for s in stats[k::4]) for k in range(4)]
    sent = [dev.stats()["t2o_sent"] for dev in devs]
    # 64 000 datagrams a second: on two busy cores the servicing thread can be held off
    # the CPU long enough for the port's receive queue to fill, and the kernel drops what
    # comes then. Those never reach the plant; every one that does is received.
    dropped = udp_receive_drops(p.port())
    assert sum(received) + dropped == sum(sent), (received, sent, dropped)
    if dropped == 0:
        assert received == sent
    assert all(r <= s for r, s in zip(received, sent))
    assert p.unmatched_datagrams() == 0


# What the plant holds of a connection's data before its reply: 500 ms of it at the RPI,
# at least 16 datagrams, at most 256 KiB (a datagram is 20 bytes and the data).
@pytest.mark.parametrize("rpi, t2o_size, burst, hold_ms, held", [
    (100_000, 8, 40, 300, 16),  # a slow device: the least
    (2000, 8, 300, 300, 250),  # 500 ms of a fast one
    (1000, 1400, 250, 300, 262144 // (20 + 1400)),  # the byte bound
    (2000, 8, 100, 3500, None),  # no reply within the plant's 3 s: nothing opens
])
def test_data_before_the_forward_open_reply_is_held_and_the_rest_counted_lost(
        plant, device, nats_server, subscriber, subject, capfd, rpi, t2o_size, burst, hold_ms,
        held):
    # A reply that lags the device's data (retransmitted on a lossy network, or a device
    # that produces first): packets 1..burst at once, the reply hold_ms later.
    dev = device()
    assert dev.command(f"early-data {burst} {hold_ms}") == "ok"
    sub = subscriber(nats_server, f"{subject}.d")
    p = plant(threads=1)
    p.add_device("d", dev.address, f"{subject}.d", rpi=rpi, t2o_size=t2o_size)
    assert p.open()
    assert p.start_device("d") is (held is not None)
    if held is not None:
        assert wait_until(lambda: stats_of(p)["d"].published >= held + 3, 10)
        # No more data: a connection that times out meanwhile opens again without any.
        assert dev.command("early-data off") == "ok" and dev.command("pause") == "ok"
        last = -1
        while stats_of(p)["d"].received != last:  # until every datagram sent is read
            last = stats_of(p)["d"].received
            time.sleep(0.3)
    dropped = udp_receive_drops(p.port())
    p.close()
    s = stats_of(p)["d"]
    sent = dev.stats()["t2o_sent"]
    assert_accounted(s)
    assert s.pending == 0 and s.received + dropped == sent, (s, sent, dropped)
    lost = burst - (held or 0)
    text = (f"d: Messages lost: {lost} T\u2192O packets came before the Forward Open reply"
            + (" and the connection did not open" if held is None else
               f", after the {held} held for the connection (the reply came late"))
    log = [m for level, m in parse_log(capfd.readouterr().err) if level == "WARNING"]
    if dropped != 0:  # the kernel's, during the burst (a small receive buffer)
        assert 0 < s.lost_by_reason["before_open"] <= lost
        return
    assert s.lost_by_reason["before_open"] == s.lost == lost
    # Once for the attempt, once at the close.
    ours = [m for m in log if "came before the Forward Open reply" in m]
    assert len(ours) == 2 and ours[0].startswith(text), ours
    assert ours[1] == (f"d: Messages lost: {lost} - {lost} came before the Forward Open reply "
                       "and could not be held")
    sub.wait_for(s.published)
    seq = sequences(payload for _, payload in sub.messages)
    assert len(seq) == s.published
    if held is not None:  # the held ones in order, then the cyclic data after the reply
        assert seq == list(range(1, held + 1)) + list(range(burst + 1, burst + 1 + len(seq) - held))


def test_devices_added_stopped_and_removed_while_others_run_touch_no_other(
        plant, device, subject):
    devs = {name: device() for name in ("a", "b", "c")}
    p = plant(threads=1)
    for name in ("a", "b"):
        p.add_device(name, devs[name].address, f"{subject}.{name}", rpi=RPI_US)
    assert p.open()
    assert p.start_devices(["a", "b"]) == [True, True]
    assert wait_until(lambda: stats_of(p)["a"].received > 50, 10)

    p.add_device("c", devs["c"].address, f"{subject}.c", rpi=RPI_US)  # while open
    assert stats_of(p)["c"].state == "stopped"
    assert p.start_device("c") is True
    assert p.start_device("c") is False  # runs already
    p.stop_device("b")
    assert stats_of(p)["b"].state == "stopped"
    before = stats_of(p)["a"].received
    assert p.remove_device("b") is True
    assert p.remove_device("b") is False
    assert [s.name for s in p.device_stats()] == ["a", "c"]
    assert p.start_device("b") is False  # unknown now
    assert wait_until(lambda: stats_of(p)["a"].received > before + 50, 10)
    p.add_device("b", devs["b"].address, f"{subject}.b", rpi=RPI_US)  # the name again
    assert stats_of(p)["b"].received == 0  # a new device: counts of its own
    assert p.start_device("b") is True
    assert wait_until(lambda: stats_of(p)["b"].received > 10, 10)

    a = devs["a"].stats()
    assert (a["forward_opens"], a["forward_closes"], a["o2t_timeouts"]) == (1, 0, 0)
    assert a["o2t_max_gap_us"] < MAX_GAP_US
    assert devs["b"].stats()["forward_opens"] == 2 and devs["b"].stats()["forward_closes"] == 1
    stats = stats_of(p)
    assert stats["a"].reconnects == 0 and stats["c"].state == "running"


def test_refusing_silent_and_flapping_devices_beside_healthy_ones(plant, device, subject):
    healthy = [device(), device()]
    refusing = device(refuse="0x0113")
    silent = device()
    flapping = device(produce_for_ms=100)
    p = plant(threads=1)
    for i, dev in enumerate(healthy):
        p.add_device(f"ok{i}", dev.address, f"{subject}.ok{i}", rpi=RPI_US)
    # Multiplier 2: these time out after 16 x 5 ms.
    for name, dev in (("refusing", refusing), ("silent", silent), ("flapping", flapping)):
        p.add_device(name, dev.address, f"{subject}.{name}", rpi=RPI_US,
                     connection_timeout_multiplier=2)
    assert p.open()
    names = ["ok0", "ok1", "refusing", "silent", "flapping"]
    started = time.monotonic()
    assert p.start_devices(names, wait=False) == [True] * 5
    assert time.monotonic() - started < 0.5  # no waiting
    assert wait_until(lambda: stats_of(p)["refusing"].state == "failed", 10)
    assert wait_until(lambda: stats_of(p)["silent"].state == "running", 10)
    assert wait_until(lambda: stats_of(p)["silent"].received > 0, 10)  # then silent
    assert silent.command("pause") == "ok"
    assert wait_until(lambda: stats_of(p)["silent"].state == "reconnecting", 10)
    time.sleep(2.0)

    stats = stats_of(p)
    for i, dev in enumerate(healthy):
        st = dev.stats()
        assert (st["forward_opens"], st["o2t_timeouts"]) == (1, 0)
        assert st["o2t_max_gap_us"] < MAX_GAP_US
        assert stats[f"ok{i}"].state == "running" and stats[f"ok{i}"].reconnects == 0
        assert stats[f"ok{i}"].last_packet_age < 0.5
    r = stats["refusing"]
    assert (r.start_failures, r.forward_opens, refusing.stats()["refused"]) == (1, 1, 1)
    assert "Forward Open refused" in r.last_error and "0x0113" in r.last_error
    assert r.last_error_age is not None
    s = stats["silent"]
    assert s.last_error == "no T\u2192O data within the connection time-out"
    assert s.last_packet_age > 1.0 and s.start_failures == 0
    # Its connections end soon after they open: a failed attempt, retried after 3 s.
    f = stats["flapping"]
    assert f.state in ("reconnecting", "running") and f.forward_opens <= 2
    assert flapping.stats()["forward_opens"] <= 2

    # A failed start can be tried again, as the gateway does after its retry interval.
    assert refusing.command("refuse off") == "ok"
    assert p.start_device("refusing") is True
    assert stats_of(p)["refusing"].state == "running"


def test_counts_stay_exact_when_nats_goes_away(plant, device, nats_server_factory, subject):
    server = nats_server_factory()
    dev = device()
    p = plant(threads=1, url=server.url)
    p.add_device("d", dev.address, f"{subject}.d", rpi=1000)
    assert p.open() and p.start_device("d")
    assert wait_until(lambda: stats_of(p)["d"].published > 200, 10)
    server.stop()
    received = stats_of(p)["d"].received
    assert wait_until(lambda: stats_of(p)["d"].received > received + 200, 10)
    p.close()
    s = stats_of(p)["d"]
    assert_accounted(s)
    assert s.pending == 0 and s.lost > 0
    assert s.published + s.lost == s.received
    assert s.lost_by_reason["hand_off_full"] == 0


async def jetstream(url, call):
    import nats  # the test extra

    nc = await nats.connect(url)
    try:
        return await call(nc.jetstream())
    finally:
        await nc.close()


def test_jetstream_delivery_counts_published_once_the_stream_has_it(
        plant, device, nats_server_factory, subject, tmp_path):
    server = nats_server_factory(args=("-js", "-sd", str(tmp_path / "js")))
    asyncio.run(jetstream(server.url, lambda js: js.add_stream(name="PLANT",
                                                              subjects=[f"{subject}.d"])))
    dev = device()
    p = plant(threads=1, url=server.url, delivery="jetstream")
    p.add_device("d", dev.address, f"{subject}.d", rpi=RPI_US)
    p.add_device("uncaptured", dev.address, f"{subject}.x", rpi=RPI_US)
    assert p.open()
    assert p.start_devices(["d", "uncaptured"]) == [True, False]
    u = stats_of(p)["uncaptured"]
    assert u.state == "failed" and f"{subject}.x" in u.last_error
    assert wait_until(lambda: stats_of(p)["d"].published > 100, 10)
    p.close()
    s = stats_of(p)["d"]
    assert_accounted(s)
    assert (s.pending, s.lost) == (0, 0) and s.published == s.received
    info = asyncio.run(jetstream(server.url, lambda js: js.stream_info("PLANT")))
    assert info.state.messages == s.published
    with pytest.raises(ValueError, match="delivery must be 'core' or 'jetstream'"):
        Plant(server.url, delivery="acked")


def test_a_start_the_server_cannot_carry_fails_with_the_reason(
        plant, device, nats_server_factory, subject):
    server = nats_server_factory("max_payload: 64\n")
    dev = device()
    p = plant(threads=1, url=server.url)
    p.add_device("big", dev.address, f"{subject}.big", t2o_size=100)
    assert p.open()
    assert p.start_device("big") is False
    s = stats_of(p)["big"]
    assert s.state == "failed" and s.start_failures == 1 and s.forward_opens == 0
    assert "max_payload is 64 bytes" in s.last_error and "t2o_size" in s.last_error


def test_waiting_calls_let_other_python_threads_run(plant, device, subject):
    dev = device()
    assert dev.command("delay 400") == "ok"  # every encapsulation reply 400 ms late
    p = plant(threads=1)
    p.add_device("slow", dev.address, f"{subject}.slow", rpi=RPI_US)
    assert p.open()
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        begun = time.monotonic()
        assert p.start_device("slow") is True
        started = time.monotonic()
        p.stop_device("slow")
        ended = time.monotonic()
    finally:
        done.set()
        ticker.join()
    # Each call waits for at least one late reply, and the ticker runs meanwhile.
    for since, until in ((begun, started), (started, ended)):
        assert until - since > 0.35
        assert sum(since < t < until for t in ticks) > 10


def test_arguments_and_errors_say_what_to_change(plant):
    p = plant()
    p.add_device("a", "192.0.2.1", "plant.a")
    with pytest.raises(ValueError, match="a device named 'a' is in the plant"):
        p.add_device("a", "192.0.2.1", "plant.b")
    with pytest.raises(ValueError, match="a device needs a name"):
        p.add_device("", "192.0.2.1", "plant.b")
    for bad in ("", "plant b", "plant.*", "plant..b"):
        with pytest.raises(ValueError):
            p.add_device("b", "192.0.2.1", bad)
    for kwargs in (dict(config_assembly=256), dict(port=65536), dict(rpi=2000.0),
                   dict(t2o_size=-1)):
        with pytest.raises(TypeError):
            p.add_device("b", "192.0.2.1", "plant.b", **kwargs)
    with pytest.raises(TypeError) as refused:
        Plant("nats://user:secret@127.0.0.1:4222", threads=1.5)
    assert "secret" not in str(refused.value) and "***" in str(refused.value)
    with pytest.raises(TypeError):
        p.start_devices("a")  # a str is not a list of names
    assert p.start_devices(["a"]) == [False]  # not open
    s = p.device_stats()[0]
    assert (s.name, s.subject, s.state, s.received, s.last_packet_age) == (
        "a", "plant.a", "stopped", 0, None)
    assert s.lost_by_reason == dict.fromkeys(LOSS_KEYS, 0)
    assert repr(p) == "<Plant open=False devices=1>"


def test_the_stub_names_every_method_and_property():
    tree = ast.parse((Path(__file__).resolve().parents[2] / "src" / "python" /
                      "morvalin-stubs" / "__init__.pyi").read_text())
    stub = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    own = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    for cls in (morvalin.Plant, morvalin.DeviceStats):
        names = [n.name for n in stub[cls.__name__].body if isinstance(n, ast.FunctionDef)]
        runtime = [k for k in vars(cls) if k not in own]
        if cls is morvalin.DeviceStats:
            runtime.remove("__init__")  # no constructor
        assert names == runtime, cls.__name__
    for name, function in vars(morvalin.Plant).items():
        if name in own or name == "__repr__":
            continue
        first = function.__doc__.splitlines()[0]
        node = next(n for n in stub["Plant"].body if getattr(n, "name", None) == name)
        assert [a.arg for a in node.args.args[1:]] == [
            part.split(":")[0] for part in first[first.index("(") + 1:first.index(")")]
            .split(", ")[1:]], name
    assert set(STATES) == set(ast.literal_eval(
        next(n for n in tree.body if isinstance(n, ast.Assign)
             and n.targets[0].id == "_DeviceState").value.slice))
