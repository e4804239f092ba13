"""TLS on the NATS side, with a CA and certificates the test makes itself.

`tls://` makes TLS required: a server without TLS is refused before the client sends
a byte, and the server's certificate must verify against the trust store (OpenSSL's
default paths, here moved to the test's CA with SSL_CERT_FILE) and name the host of
the URL. `nats://` is taken as it is; the client upgrades to TLS when the server
requires it, and verifies the certificate the same way.
"""

import json
import socket
import ssl
import threading
import time

import pytest

from helpers import free_udp_port, unused_loopback_address, wait_until
from helpers.tls import CertificateAuthority, tls_server_config

pytest.importorskip("cryptography")

IO = dict(rpi=10000)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The trusted CA with a good, an expired and a wrongly named server certificate,
    and a server certificate from a CA nobody trusts."""
    workdir = tmp_path_factory.mktemp("pki")
    ca = CertificateAuthority(workdir, "plant")
    stranger = CertificateAuthority(workdir, "stranger")
    return {
        "ca": ca,
        "good": ca.issue("good"),
        "expired": ca.issue("expired", expired=True),
        "wrong-name": ca.issue("wrong-name", names=("nats.example",)),
        "untrusted": stranger.issue("good"),
    }


def trusting(pki):
    return {"SSL_CERT_FILE": str(pki["ca"].cert_path)}


def failed_start_log(bridge):
    log = bridge.log()
    assert log[0][1].startswith("Morvalin created - PLC: ")
    return log[1:]


@pytest.mark.parametrize("scheme", ["tls", "nats"])
def test_trusted_certificate_connects_and_data_flows(
        pki, nats_server_factory, subscriber, device, bridge_process, subject, scheme):
    # With credentials too: the TLS URL masks them like any other.
    server = nats_server_factory(tls_server_config(pki["good"], """authorization { users = [
  { user: "plant", password: "pw-TLS/s3cret" }
  { user: "watcher", password: "pw-watch" }
] }
"""))
    url = f"{scheme}://plant:pw-TLS/s3cret@127.0.0.1:{server.port}"
    context = ssl.create_default_context(cafile=str(pki["ca"].cert_path))
    sub = subscriber(f"tls://watcher:pw-watch@127.0.0.1:{server.port}", subject, tls=context)
    dev = device(t2o_size=8)
    bridge = bridge_process(dev.address, url, subject, t2o_size=8, port=dev.free_udp_port(),
                            env=trusting(pki), **IO)
    assert bridge.start() is True
    assert bridge.wait_received(20)["received"] >= 20
    bridge.stop()
    counts = bridge.counts()
    assert counts["published"] == counts["received"]
    assert len(sub.wait_for(counts["published"])) == counts["published"]
    assert "pw-TLS/s3cret" not in bridge.stderr() and "plant:" not in bridge.stderr()
    assert f"Connecting to NATS: {scheme}://***@127.0.0.1:{server.port}" in bridge.stderr()
    assert not [line for line in bridge.log() if line[0] in ("ERROR", "WARNING")]
    # The subscriber's alone: the bridge has gone (the server lists a connection until it
    # has read the close, a moment after the client's).
    assert wait_until(lambda: server.monitor("connz")["num_connections"] == 1, timeout=5)


TLS_FAILURES = [
    # (id, certificate the server shows, scheme, trust the test's CA, reason in the log)
    ("untrusted-ca", "untrusted", "tls", True, "20:unable to get local issuer certificate"),
    ("private-ca-not-trusted", "good", "tls", False, "20:unable to get local issuer certificate"),
    ("expired", "expired", "tls", True, "10:certificate has expired"),
    ("wrong-name", "wrong-name", "tls", True, "64:IP address mismatch"),
    ("nats-upgrade-verifies-too", "good", "nats", False,
     "20:unable to get local issuer certificate"),
]


@pytest.mark.parametrize("cert, scheme, trust, reason", [c[1:] for c in TLS_FAILURES],
                         ids=[c[0] for c in TLS_FAILURES])
def test_certificate_that_does_not_verify_fails_start_with_the_reason(
        pki, nats_server_factory, bridge_process, cert, scheme, trust, reason):
    server = nats_server_factory(tls_server_config(pki[cert]))
    url = f"{scheme}://tlsuser:pw-TLS/s3cret@127.0.0.1:{server.port}"
    bridge = bridge_process(unused_loopback_address(), url, "plc.data", port=free_udp_port(),
                            env=trusting(pki) if trust else {"SSL_CERT_FILE": "/nonexistent"})
    assert bridge.start() is False
    log = failed_start_log(bridge)
    assert log[:3] == [("INFO", "Starting Morvalin..."),
                       ("INFO", f"Connecting to NATS: {scheme}://***@127.0.0.1:{server.port}"),
                       ("ERROR", "Error connecting to NATS: SSL Error")]
    assert "s3cret" not in bridge.stderr() and "tlsuser" not in bridge.stderr()
    assert log[3][0] == "ERROR" and log[3][1].startswith("NATS TLS failed: " + reason), log
    assert "SSL_CERT_FILE" in log[3][1]
    assert log[4:] == [("ERROR", "Failed to initialize NATS")]
    # The server drops its side of a failed handshake on its own time (on a loaded
    # machine after the bridge has already answered); what counts is that the
    # bridge keeps no connection open.
    assert wait_until(lambda: server.monitor("connz")["num_connections"] == 0, timeout=5)


class FakeServer:
    """Greets every client with the given INFO and records what it sends."""

    def __init__(self, tls_required):
        self.info = {"server_id": "fake", "version": "2.9.10", "proto": 1, "host": "127.0.0.1",
                     "max_payload": 1048576, "tls_required": tls_required}
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(10)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.sendall(b"INFO " + json.dumps(self.info).encode() + b"\r\n")
            conn.settimeout(3)
            data = b""
            try:
                while len(data) < 5:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.received.append(data)

    def first_bytes(self):
        self.thread.join(10)
        self.listener.close()
        return self.received[0] if self.received else None


@pytest.mark.parametrize("scheme, tls_required, sent", [
    ("tls", False, "nothing"),  # refused before anything is written
    ("tls", True, "tls"),       # the first bytes are a TLS handshake record
    ("nats", False, "clear"),   # the fake is honest: a plain client writes CONNECT
], ids=["tls-to-plain-server", "tls-to-tls-server", "nats-to-plain-server"])
def test_tls_url_never_sends_a_byte_in_clear(bridge_process, scheme, tls_required, sent):
    fake = FakeServer(tls_required)
    url = f"{scheme}://127.0.0.1:{fake.port}"
    bridge = bridge_process(unused_loopback_address(), url, "plc.data", port=free_udp_port())
    started = time.monotonic()
    assert bridge.start() is False
    data = fake.first_bytes()
    if sent == "nothing":
        assert data == b""
        assert ("ERROR", "Error connecting to NATS: Secure Connection not available") \
            in bridge.log()
    elif sent == "tls":
        assert data[:1] == b"\x16" and data[1:2] == b"\x03", data  # handshake, TLS 1.x
        assert b"CONNECT" not in data
    else:
        assert data.startswith(b"CONNECT ")
    assert time.monotonic() - started < 15
