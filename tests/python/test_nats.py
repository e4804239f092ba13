"""The NATS side of the bridge through the real module and a real nats-server:
connecting and refusing to, credentials, subjects, both payload formats byte for
byte, and a cluster node taking over.

Every bridge runs in a child interpreter (bridge_process) so that a hang fails the
test instead of stopping the run; its standard error is the bridge's log.
"""

import collections
import json
import re
import socket
import time

import pytest

from helpers import (MAY_HAVE_ARRIVED, ClosedTcpPort, SilentServer, assert_in_order,
                     cluster_of_two, free_udp_port, messages, stop_summary,
                     unused_loopback_address)

# 100 packets a second; the device's watchdog and the bridge's stay generous.
IO = dict(rpi=10000)
EIP_PORT = 44818


def after_construction(log):
    """The log lines that follow the constructor's line."""
    assert log and log[0][1].startswith("Morvalin created - PLC: "), log
    return log[1:]


def wait_until(predicate, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


# --- what the devsim sends: packet n carries n in bytes 0..3 (LE) and
# (n + i) & 0xFF in every byte i >= 4; its CIP sequence count is n & 0xFFFF.

def device_data(n, size):
    head = n.to_bytes(4, "little")[:size]
    return head + bytes((n + i) & 0xFF for i in range(4, size))


JSON_TEXT = re.compile(r'\{"timestamp":(0|[1-9]\d*),"sequence":(0|[1-9]\d*),"size":(0|[1-9]\d*),'
                       r'"data":"((?:[0-9a-f]{2})*)"\}')


def decode(payload, binary, size, window):
    """(packet number, sequence) of one message, after checking every byte of it."""
    if binary:
        assert len(payload) == size + 2
        sequence, data = int.from_bytes(payload[:2], "little"), payload[2:]
    else:
        text = payload.decode("ascii")
        m = JSON_TEXT.fullmatch(text)
        assert m, text
        timestamp, sequence, length, data = int(m[1]), int(m[2]), int(m[3]), bytes.fromhex(m[4])
        assert window[0] <= timestamp <= window[1]
        assert length == len(data) == size
        parsed = json.loads(text)
        assert list(parsed) == ["timestamp", "sequence", "size", "data"]
        assert parsed == {"timestamp": timestamp, "sequence": sequence, "size": size,
                          "data": data.hex()}
    n = int.from_bytes(data[:4], "little")
    assert data == device_data(n, size), (n, data.hex())
    assert sequence == n & 0xFFFF
    return n


# --- start fails on the NATS side: one error line with the client's status text,
# then "Failed to initialize NATS"; the device is never contacted.

def nothing_listening(servers):
    closed = ClosedTcpPort()  # refuses connections until the case's servers are closed
    servers.silent.append(closed)
    url = f"nats://127.0.0.1:{closed.port}"
    return url, url, None


def silent_server(servers):
    server = SilentServer()
    servers.silent.append(server)
    return server.url, server.url, None


def invalid_port(servers):
    return "nats://127.0.0.1:notaport", "nats://127.0.0.1:notaport", None


def url_list(servers):
    # This client version does not split the string given to natsOptions_SetURL: two
    # good URLs read as one whose host is "127.0.0.1:P,nats://127.0.0.1".
    server = servers.plain()
    return f"{server.url},{server.url}", f"{server.url},{server.url}", None


def url_list_with_credentials(servers):
    # ... and with credentials the user information runs up to the last '@': the
    # client reaches the last host, with a password made of the rest of the list.
    server = servers.with_user("bridge", "pw-Ok4y")
    one = server.url_with("bridge:pw-Ok4y")
    return f"{one},{one}", server.url_with("***"), "pw-Ok4y"


def wrong_password(servers):
    server = servers.with_user("bridge", "pw-R1ght")
    return server.url_with("bridge:pw-Wr0ng"), server.url_with("***"), "pw-Wr0ng"


def missing_credentials(servers):
    server = servers.with_user("bridge", "pw-R1ght")
    return server.url, server.url, None


def wrong_token(servers):
    server = servers.with_token("tok-R1ght")
    return server.url_with("tok-Wr0ng"), server.url_with("***"), "tok-Wr0ng"


NATS_FAILURES = [
    pytest.param(nothing_listening, "No server available for connection", id="nothing-listening"),
    pytest.param(silent_server, "Timeout", id="server-that-never-answers"),
    pytest.param(invalid_port, "Invalid Argument", id="invalid-port-in-url"),
    pytest.param(url_list, "No server available for connection", id="comma-separated-urls"),
    pytest.param(url_list_with_credentials, "Authentication Violation",
                 id="comma-separated-urls-with-credentials"),
    pytest.param(wrong_password, "Authentication Violation", id="wrong-password"),
    pytest.param(missing_credentials, "Authentication Violation", id="no-credentials"),
    pytest.param(wrong_token, "Authentication Violation", id="wrong-token"),
]


class Servers:
    """The NATS servers a case builds, on top of nats_server_factory."""

    def __init__(self, factory):
        self.factory = factory
        self.silent = []

    def plain(self):
        return self.factory()

    def with_user(self, user, password):
        return self.factory.with_user(user, password)

    def with_token(self, token):
        return self.factory.with_token(token)

    def close(self):
        for s in self.silent:
            s.close()


@pytest.fixture
def servers(nats_server_factory):
    s = Servers(nats_server_factory)
    yield s
    s.close()


@pytest.fixture
def plc_listener():
    """A TCP listener on the PLC's encapsulation port that records who knocks."""
    for _ in range(8):
        try:
            listener = SilentServer(unused_loopback_address(), EIP_PORT)
            break
        except OSError:
            continue
    else:
        pytest.fail("no free loopback address for the PLC listener")
    yield listener
    listener.close()


@pytest.mark.parametrize("case, status", NATS_FAILURES)
def test_start_fails_with_the_clients_status_and_never_contacts_the_device(
        servers, plc_listener, bridge_process, case, status):
    url, logged_url, secret = case(servers)
    bridge = bridge_process(plc_listener.address, url, "plc.data", port=free_udp_port())
    assert bridge.start() is False
    assert after_construction(bridge.log()) == [
        ("INFO", "Starting Morvalin..."),
        ("INFO", "Connecting to NATS: " + logged_url),
        ("ERROR", "Error connecting to NATS: " + status),
        ("ERROR", "Failed to initialize NATS"),
    ]
    assert bridge.counts() == {"received": 0, "published": 0, "reconnects": 0, "running": False}
    assert plc_listener.pending_connections() == 0
    if secret:
        assert secret not in bridge.stderr()


@pytest.mark.parametrize("auth", ["user-password", "token"])
def test_right_credentials_connect_and_a_failed_device_closes_nats_again(
        nats_server_factory, bridge_process, auth):
    if auth == "token":
        secret = "tok-S3cret-4711"
        server = nats_server_factory.with_token(secret)
        url = server.url_with(secret)
    else:
        secret = "pw-S3cret-4711"
        server = nats_server_factory.with_user("bridge", secret)
        url = server.url_with("bridge:" + secret)
    plc = unused_loopback_address()  # nothing listens there: the session is refused
    connections = server.total_connections()
    bridge = bridge_process(plc, url, "plc.data", port=free_udp_port())
    assert bridge.start() is False
    log = after_construction(bridge.log())
    assert log[:4] == [
        ("INFO", "Starting Morvalin..."),
        ("INFO", "Connecting to NATS: " + server.url_with("***")),
        ("INFO", "Connected to NATS successfully"),
        ("INFO", "Connecting to EIP PLC: " + plc),
    ]
    assert log[4][0] == "ERROR" and log[4][1].startswith("Exception initializing EIP: ")
    assert log[5:] == [("ERROR", "Failed to initialize EIP"),
                       ("INFO", "Closing NATS connection...")]
    assert secret not in bridge.stderr()
    assert server.total_connections() == connections + 1
    assert wait_until(lambda: server.monitor("connz")["num_connections"] == 0)


# --- subjects and URLs that cannot go into the protocol line unchanged

EMPTY_TOKEN = ("Invalid NATS subject: empty token (a leading, trailing or doubled '.'); "
               "the server drops such messages")

UNSAFE = [
    pytest.param({"nats_subject": "plc.\x00data"}, "Invalid NATS subject: contains a NUL character",
                 id="nul-in-subject"),
    pytest.param({"nats_subject": "plc data"},
                 "Invalid NATS subject: contains white space or a control character",
                 id="space-in-subject"),
    pytest.param({"nats_subject": "plc\tdata"},
                 "Invalid NATS subject: contains white space or a control character", id="tab"),
    pytest.param({"nats_subject": "plc.data\r\nPUB evil 2\r\nhi"},
                 "Invalid NATS subject: contains white space or a control character",
                 id="crlf-injection"),
    pytest.param({"nats_subject": "plc\ndata"},
                 "Invalid NATS subject: contains white space or a control character", id="lf"),
    pytest.param({"nats_subject": "plc\x01data"},
                 "Invalid NATS subject: contains white space or a control character",
                 id="control-character"),
    pytest.param({"nats_subject": "plc\x7fdata"},
                 "Invalid NATS subject: contains white space or a control character", id="del"),
    pytest.param({"url_suffix": "\x00garbage"}, "Invalid NATS URL: contains a NUL character",
                 id="nul-in-url"),
] + [
    pytest.param({"nats_subject": subject}, EMPTY_TOKEN, id=f"empty-token-{name}")
    for name, subject in [("doubled", "a..b"), ("leading", ".a"), ("trailing", "a."),
                          ("dot-alone", ".")]
] + [
    pytest.param({"nats_subject": subject}, f"Invalid NATS subject: '{token}' is a wildcard "
                 "token; a publish subject names one subject", id=f"wildcard-{name}")
    for name, subject, token in [("star", "plc.*", "*"), ("star-alone", "*", "*"),
                                 ("gt", "plc.>", ">"), ("gt-inside", "a.>.b", ">")]
] + [
    pytest.param({"nats_subject": "s" * 4092}, "Invalid NATS subject: 4092 bytes, longer than "
                 "the 4091 the server's default max_control_line (4096) allows",
                 id="too-long-binary"),
    pytest.param({"nats_subject": "s" * 4092, "use_binary_format": False},
                 "Invalid NATS subject: 4092 bytes, longer than the 4091 the server's default "
                 "max_control_line (4096) allows", id="too-long-json"),
]


@pytest.mark.parametrize("change, error", UNSAFE)
def test_unsafe_subject_or_url_is_refused_before_anything_is_sent(
        nats_server, subscriber, plc_listener, bridge_process, change, error):
    everything = subscriber(nats_server, ">")
    connections = nats_server.total_connections()
    subject = change.get("nats_subject", "plc.data")
    url = nats_server.url + change.get("url_suffix", "")
    bridge = bridge_process(plc_listener.address, url, subject, port=free_udp_port(),
                            use_binary_format=change.get("use_binary_format", True))
    assert bridge.start() is False
    log = after_construction(bridge.log())
    assert log[0] == ("INFO", "Starting Morvalin...")
    assert log[1][1].startswith("Connecting to NATS: " + nats_server.url)
    assert log[2:] == [("ERROR", error), ("ERROR", "Failed to initialize NATS")]
    assert nats_server.total_connections() == connections  # the bridge never connected
    assert plc_listener.pending_connections() == 0
    time.sleep(0.2)
    assert everything.messages == []


def raw_publish(server, subject, size):
    """Publishes `size` bytes on `subject` over a bare client connection; returns the
    server's answer to the PING that follows (b"PONG" or its -ERR)."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.recv(4096)
        s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n' + b"PUB " + subject +
                  b" " + str(size).encode() + b"\r\n" + b"x" * size + b"\r\nPING\r\n")
        reply = b""
        while b"PONG" not in reply and b"-ERR" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply


def test_the_server_drops_or_refuses_what_the_bridge_refuses(nats_server, subscriber):
    # What the refusals above rest on, measured on the server itself.
    everything = subscriber(nats_server, ">")
    for subject in (b"a..b", b".a", b"a.", b"."):  # dropped without a word
        assert raw_publish(nats_server, subject, 2).startswith(b"PONG")
    # The longest payloads (binary 1454, JSON about 3000) are 4 digits: 4091 + " 1454" is
    # the limit.
    assert raw_publish(nats_server, b"s" * 4091, 1454).startswith(b"PONG")
    assert b"maximum control line exceeded" in raw_publish(nats_server, b"s" * 4092, 1454)
    raw_publish(nats_server, b"marker", 1)
    everything.wait_for(2)
    assert [subject for subject, _ in everything.messages] == ["s" * 4091, "marker"]


@pytest.mark.parametrize("subject, binary", [("s" * 4091, True), ("s" * 4091, False),
                                             ("plc.a*b.c>", True), ("_INBOX-x.ÿ.~", True)],
                         ids=["longest-binary", "longest-json", "star-and-gt-inside-a-token",
                              "odd-but-valid"])
def test_subjects_the_server_takes_are_published(nats_server, subscriber, device, bridge_process,
                                                 subject, binary):
    dev = device(t2o_size=1452)
    sub = subscriber(nats_server, ">")
    bridge = bridge_process(dev.address, nats_server.url, subject, use_binary_format=binary,
                            t2o_size=1452, port=dev.free_udp_port(), **IO)
    assert bridge.start() is True
    assert bridge.wait_received(3)["received"] >= 3
    bridge.stop()
    counts = bridge.counts()
    sub.wait_for(counts["published"])
    assert counts["published"] == counts["received"]
    assert {s for s, _ in sub.messages} == {subject}
    assert not [line for line in bridge.log() if line[0] in ("ERROR", "WARNING")]


# --- with the simulated device: what reaches NATS

@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
@pytest.mark.parametrize("size", [4, 509, 1400])
def test_every_message_matches_the_device_byte_for_byte_and_stop_ends_publishing(
        nats_server, subscriber, device, bridge_process, subject, binary, size):
    dev = device(t2o_size=size)
    sub = subscriber(nats_server, subject)
    bridge = bridge_process(dev.address, nats_server.url, subject, use_binary_format=binary,
                            t2o_size=size, port=dev.free_udp_port(), **IO)
    window = [int(time.time()), None]
    assert bridge.start() is True
    assert bridge.wait_received(30)["received"] >= 30
    bridge.stop()
    window[1] = int(time.time())

    counts = bridge.counts()
    assert counts["published"] == counts["received"] >= 30
    payloads = sub.wait_for(counts["published"])
    numbers = [decode(p, binary, size, window) for p in payloads]
    assert numbers == sorted(set(numbers))  # each packet once, in order

    # Stopped: the device keeps no connection, nothing more is counted or published.
    dev.wait_for_event("forward-close ")
    time.sleep(0.3)
    assert bridge.counts() == counts
    assert sub.count() == counts["published"]
    # Nothing went wrong, and the per-packet lines stay below the default threshold.
    assert not [line for line in bridge.log() if line[0] in ("ERROR", "WARNING", "DEBUG")]


def folded_count(log, level, text):
    """How many times a line was logged: in full, plus what the fold reports counted."""
    full = sum(1 for entry in log if entry == (level, text))
    counted = sum(int(m[1]) for lv, msg in log if lv == level
                  for m in [re.fullmatch(re.escape(text) + r" \(repeated (\d+) times in the last "
                                         r"1 s\)", msg)] if m)
    return full, counted


def test_empty_subject_fails_every_publish_and_the_log_folds_the_repeats(
        nats_server, subscriber, device, bridge_process):
    # RPI 1 ms: 1000 failures a second, each an error and a warning line.
    dev = device(t2o_size=8)
    everything = subscriber(nats_server, ">")
    bridge = bridge_process(dev.address, nats_server.url, "", t2o_size=8, rpi=1000,
                            port=dev.free_udp_port())
    assert bridge.start() is True
    assert bridge.wait_received(2500)["received"] >= 2500
    bridge.stop()
    counts = bridge.counts()
    assert counts["published"] == 0 and counts["received"] >= 2500
    error = ("ERROR", "Error publishing to NATS: Invalid Subject")
    warning = ("WARNING", "Failed to publish data to NATS")

    def accounted():
        return [sum(folded_count(bridge.log(), *line)) for line in (error, warning)]

    # The count of the last second is written when its window closes (within 1 s).
    assert wait_until(lambda: accounted() == [counts["received"]] * 2, timeout=3), accounted()
    log = bridge.log()
    first = log.index(error)
    assert log[first + 1] == warning  # the first failure is there in full
    assert all(folded_count(log, *line)[1] > 0 for line in (error, warning))
    # From the first failure to the stop, at most about 25 lines in any wall-clock second.
    raw = bridge.stderr().splitlines()
    start = next(i for i, line in enumerate(raw) if line.endswith("] " + error[1]))
    end = next(i for i, line in enumerate(raw) if line.endswith("] Stopping Morvalin..."))
    per_second = collections.Counter(line[:19] for line in raw[start:end])
    assert max(per_second.values()) <= 25, per_second.most_common(3)
    assert ("INFO", f"Bridge stopped - Messages received: {counts['received']} - "
                     "Messages published: 0") in log
    time.sleep(0.2)
    assert everything.messages == []


def test_messages_the_server_rejects_are_lost_not_published_and_said_once(
        nats_server_factory, subscriber, device, bridge_process):
    # The server answers each message on a subject the user may not publish on with an
    # asynchronous -ERR and keeps the connection open; the client reports it on its
    # callback thread, and each one is taken off the messages the server confirmed.
    server = nats_server_factory.with_user(
        "bridge", "pw-Perm1", permissions='publish: { allow: ["allowed.>"] }',
        extra_users='{ user: "watcher", password: "pw-Watch" }')
    dev = device(t2o_size=8)
    everything = subscriber(server.url_with("watcher:pw-Watch"), ">")
    bridge = bridge_process(dev.address, server.url_with("bridge:pw-Perm1"), "plc.x",
                            t2o_size=8, port=dev.free_udp_port(), **IO)
    assert bridge.start() is True
    assert bridge.wait_received(300)["received"] >= 300
    assert server.monitor("connz")["num_connections"] == 2  # still connected
    assert bridge.counts()["published"] == 0
    bridge.stop()
    summary = stop_summary(bridge.log())
    assert summary["published"] == 0
    assert summary["rejected"] == summary["received"] >= 300
    rejected = [m for lv, m in bridge.log() if lv == "ERROR"]
    assert rejected == ["NATS server rejected a message on 'plc.x': Permissions Violation for "
                        'Publish to "plc.x" - the NATS user may not publish on this subject (the '
                        "server's permissions); each such message is counted as lost, not "
                        "published"]
    assert wait_until(lambda: "Publish Violation" in server.log_text())
    time.sleep(0.2)
    assert everything.messages == []


def test_messages_kept_while_the_server_is_gone_count_only_once_it_confirms_them(
        nats_server_factory, device, bridge_process, subject):
    # The client reconnects by itself and keeps what is published meanwhile in its
    # reconnect buffer; none of it is published until the server has it. Stopped before
    # the server is back, the buffer is lost, and the stop lines say so.
    server = nats_server_factory()
    dev = device(t2o_size=8)
    bridge = bridge_process(dev.address, server.url, subject, t2o_size=8,
                            port=dev.free_udp_port(), **IO)
    assert bridge.start() is True
    assert bridge.wait_received(5)["received"] >= 5
    assert wait_until(lambda: bridge.counts()["published"] >= 5)
    server.stop()
    bridge.wait_for_log("NATS connection lost: " + server.url)
    published = bridge.counts()["published"]
    during = bridge.counts()["received"]
    counts = bridge.wait_received(during + 20)
    assert counts["received"] >= during + 20
    assert counts["published"] == published
    bridge.stop()
    summary = stop_summary(bridge.log())
    assert summary["published"] == published
    assert summary["unsent_at_stop"] >= 20
    assert summary["lost"] == summary["received"] - published
    assert [line for line in bridge.log() if line[0] == "ERROR"] == []


def test_bridge_fails_over_to_the_cluster_node_it_learnt_from_the_server(
        tmp_path, subscriber, device, bridge_process, subject):
    a, b = cluster_of_two(tmp_path)
    try:
        dev = device(t2o_size=8)
        on_b = subscriber(b, subject)
        # Only node A is named; node B is known from A's INFO (connect_urls).
        bridge = bridge_process(dev.address, a.url, subject, t2o_size=8,
                                port=dev.free_udp_port(), **IO)
        assert bridge.start() is True
        on_b.wait_for(10)  # routed from A to B
        assert b.monitor("connz")["num_connections"] == 1  # only the subscriber
        a.stop()
        assert wait_until(lambda: b.monitor("connz")["num_connections"] == 2, timeout=15)
        seen = on_b.count()
        on_b.wait_for(seen + 20, timeout=15)  # published by the bridge straight to B
        bridge.stop()
        # What was on its way to A when it went may or may not have reached B: the stop
        # lines count it apart, and B has the published ones and at most those.
        summary = stop_summary(bridge.log())
        numbers = [decode(p, True, 8, None) for p in on_b.payloads()]
        assert numbers == sorted(set(numbers))
        doubtful = sum(summary.get(k, 0) for k in MAY_HAVE_ARRIVED)
        assert summary["published"] <= len(numbers) <= summary["published"] + doubtful
        assert summary["lost"] == doubtful
        assert [line for line in bridge.log() if line[0] in ("ERROR", "WARNING")
                and not line[1].startswith("Messages lost: ")] == [
            ("WARNING", f"NATS connection lost: {a.url} - the client reconnects every 2 s and "
                        "keeps what is published meanwhile in its reconnect buffer (8 MB)")]
        assert_in_order(bridge.log(), [("INFO", "Connected to NATS successfully"),
                                       ("INFO", "NATS connection re-established: " + a.url),
                                       ("INFO", "Closing NATS connection...")])
        assert messages(bridge.log(), "Connecting to NATS: ") == ["Connecting to NATS: " + a.url]
    finally:
        b.stop()
        a.stop()
