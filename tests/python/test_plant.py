"""morvalin.Plant, the plant engine, through Python as the gateway uses it: simulated
devices (tools/devsim) over real TCP and UDP, a real nats-server and a subscriber.

Many devices on one servicing thread and one shared local UDP port (several of them on
one device address), devices added, stopped and removed while the others run, refusing,
silent and flapping devices beside healthy ones, exact counters when NATS goes away, and
a stop that sends a Forward Close for every device.
"""

import ast
import struct
import threading
import time
from pathlib import Path

import pytest

import morvalin
from helpers import Subscriber, wait_until
from morvalin import Plant

RPI_US = 5000
LOSS_KEYS = ["hand_off_full", "no_connection", "reconnect_buffer_full", "refused_by_client",
             "rejected_by_server", "unconfirmed_at_break", "unsent_at_stop",
             "unconfirmed_at_stop"]
STATES = {"stopped", "starting", "running", "reconnecting", "stopping", "failed"}


@pytest.fixture
def plant(nats_server, free_udp_port):
    """plant(threads=1, url=None) -> a Plant on its own free shared port, closed at the end."""
    made = []

    def make(threads=1, url=None):
        p = Plant(url or nats_server.url, threads=threads, port=free_udp_port())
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
