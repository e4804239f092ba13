"""Large inputs on the plant engine: devices whose T->O data needs a Large Forward Open
(up to 1,452 bytes, one unfragmented datagram) beside a small one on one shared port,
every packet byte for byte in both formats; a size above the datagram limit refused
before anything is sent; a device without the Large Forward Open named as such."""

import pytest

from helpers import packet_number, wait_until
from morvalin import Plant


@pytest.fixture
def plant(nats_server, free_udp_port):
    made = []

    def make():
        p = Plant(nats_server.url, threads=1, port=free_udp_port())
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def test_large_inputs_beside_a_small_one_arrive_byte_for_byte_in_both_formats(
        plant, device, nats_server, subscriber, subject):
    cases = [("b1452", 1452, True), ("j1452", 1452, False), ("b1400", 1400, True),
             ("j510", 510, False), ("small", 8, True)]
    devs = {name: device(t2o_size=size) for name, size, _ in cases}
    sub = subscriber(nats_server, f"{subject}.>")
    p = plant()
    for name, size, binary in cases:
        p.add_device(name, devs[name].address, f"{subject}.{name}", use_binary_format=binary,
                     t2o_size=size, rpi=5000)
    assert p.open() is True
    assert p.start_devices([name for name, _, _ in cases]) == [True] * len(cases)
    assert wait_until(lambda: all(s.received >= 50 for s in p.device_stats()), 15)
    p.close()
    stats = {s.name: s for s in p.device_stats()}
    sub.wait_for(sum(s.published for s in stats.values()))
    for name, size, binary in cases:
        s = stats[name]
        assert (s.published, s.lost, s.forward_opens) == (s.received, 0, 1), name
        payloads = [m for subj, m in sub.messages if subj == f"{subject}.{name}"]
        assert len(payloads) == s.published
        numbers = [packet_number(m, binary, size) for m in payloads]
        assert numbers == sorted(set(numbers)), name  # each packet once, in order
        event = devs[name].wait_for_event("forward-open ")[0]
        assert f" large={int(size > 509)} " in event, event
    assert p.unmatched_datagrams() == 0


def test_a_size_above_one_datagram_is_refused_and_a_device_without_the_large_open_named(
        plant, device, subject):
    too_big, old = device(), device(no_large_forward_open=True, t2o_size=800)
    p = plant()
    p.add_device("big", too_big.address, f"{subject}.big", t2o_size=1453)
    p.add_device("old", old.address, f"{subject}.old", t2o_size=800)
    assert p.open() is True
    assert p.start_devices(["big"]) == [False]
    p.start_devices(["old"])

    def errors():
        return {s.name: s.last_error for s in p.device_stats()}

    assert wait_until(lambda: all(errors().values()), 10), errors()
    found = errors()
    assert "t2o_size 1453 is above 1452" in found["big"], found
    assert "Large Forward Open" in found["old"] and "0x08" in found["old"], found
    assert "509" in found["old"], found
    p.close()
    assert not [e for e in too_big.events if e.startswith("session-open")]
    assert too_big.stats()["forward_opens"] == 0
