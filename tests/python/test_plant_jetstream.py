"""morvalin.Plant with delivery='jetstream': simulated devices (tools/devsim) over real TCP
and UDP, a real nats-server with JetStream (Debian's, or the newest with
MORVALIN_NATS_SERVER=pypi) and a consumer of our own reading what the stream stored.

A device whose subject no stream captures is refused at its start with the reason (and
starts once a stream does); the others deliver every packet into the stream once, in order,
counted as published only once stored; a spool directory gets one directory per device.
"""

import asyncio
import struct

import pytest

from helpers import wait_until
from morvalin import Plant

RPI_US = 5000


def add_stream(url, name, subjects, **connect):
    import nats
    from nats.js.api import StorageType, StreamConfig

    async def go():
        nc = await nats.connect(url, **connect)
        js = nc.jetstream(timeout=10)
        for _ in range(100):
            try:
                await js.add_stream(StreamConfig(name=name, subjects=subjects,
                                                 storage=StorageType.FILE))
                break
            except Exception:  # noqa: BLE001 - JetStream not ready yet
                await asyncio.sleep(0.1)
        await nc.close()

    asyncio.run(go())


def stored(url, stream, subject, **connect):
    """The payloads the stream holds on `subject`, in stream order."""
    import nats

    async def go():
        nc = await nats.connect(url, **connect)
        js = nc.jetstream(timeout=10)
        total = (await js.stream_info(stream, subjects_filter=subject)).state.subjects or {}
        want = total.get(subject, 0)
        sub = await js.subscribe(subject, ordered_consumer=True)
        out = []
        while len(out) < want:
            msg = await sub.next_msg(timeout=10)
            out.append(msg.data)
        await sub.unsubscribe()
        await nc.close()
        return out

    return asyncio.run(go())


@pytest.fixture
def js_server(nats_server_factory, tmp_path):
    return nats_server_factory(args=("-js", "-sd", str(tmp_path / "js")))


def test_refuses_a_device_no_stream_captures_and_stores_the_others_once_in_order(
        js_server, device, free_udp_port, subject, tmp_path):
    add_stream(js_server.url, "PLANT", [f"{subject}.>"])
    dev = device()
    spool = tmp_path / "spool"
    p = Plant(js_server.url, threads=1, port=free_udp_port(), delivery="jetstream",
              spool_dir=str(spool), spool_max_mb=16)
    try:
        p.add_device("press", dev.address, f"{subject}.press", rpi=RPI_US)
        p.add_device("oven", dev.address, f"other.{subject}.oven", rpi=RPI_US)
        assert p.open() is True
        assert p.start_devices(["press", "oven"]) == [True, False]
        oven = next(s for s in p.device_stats() if s.name == "oven")
        assert oven.state == "failed"
        assert f"no JetStream stream captures its subject 'other.{subject}.oven'" in oven.last_error
        assert "nats stream add" in oven.last_error

        # Once a stream captures it, the next start takes it.
        add_stream(js_server.url, "OTHER", [f"other.{subject}.>"])
        assert p.start_device("oven") is True
        assert wait_until(lambda: all(s.received >= 200 for s in p.device_stats()), 15)
    finally:
        p.close()
    assert sorted(d.name for d in spool.iterdir()) == ["oven", "press"]
    for s in p.device_stats():
        assert s.lost == 0 and s.pending == 0, s
        assert s.published == s.received, s
        stream = "PLANT" if s.name == "press" else "OTHER"
        payloads = stored(js_server.url, stream, s.subject)
        assert len(payloads) == s.published
        seqs = [struct.unpack_from("<H", m)[0] for m in payloads]
        assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:])), "not once in order"


def test_delivers_over_tls_with_credentials(nats_server_factory, device, free_udp_port, subject,
                                            tmp_path, monkeypatch):
    """The acknowledged delivery has a connection of its own: it too speaks TLS (the
    certificate verified against the trust store, SSL_CERT_FILE here) and sends the URL's
    credentials, and the server's answers come back over it."""
    pytest.importorskip("cryptography")
    import ssl

    from helpers.tls import CertificateAuthority, tls_server_config

    ca = CertificateAuthority(tmp_path / "pki", "plant")
    monkeypatch.setenv("SSL_CERT_FILE", str(ca.cert_path))
    users = 'authorization { users = [ { user: "plant", password: "pw-TLS/s3cret" } ] }\n'
    store = f'jetstream {{ store_dir: "{tmp_path / "js"}" }}\n'
    server = nats_server_factory(tls_server_config(ca.issue("good"), users + store))
    url = f"tls://plant:pw-TLS/s3cret@127.0.0.1:{server.port}"
    plain = f"tls://127.0.0.1:{server.port}"  # for nats-py, the credentials apart
    client = dict(tls=ssl.create_default_context(cafile=str(ca.cert_path)), user="plant",
                  password="pw-TLS/s3cret")
    add_stream(plain, "PLANT", [f"{subject}.>"], **client)
    dev = device()
    p = Plant(url, threads=1, port=free_udp_port(), delivery="jetstream")
    try:
        p.add_device("press", dev.address, f"{subject}.press", rpi=RPI_US)
        assert p.open() is True
        assert p.start_devices(["press"]) == [True]
        assert wait_until(lambda: p.device_stats()[0].received >= 200, 15)
        ours = [c for c in server.monitor("connz?auth=1")["connections"]
                if c.get("name") == "morvalin"]
        assert len(ours) == 1, ours
        assert ours[0].get("tls_version") and ours[0].get("authorized_user") == "plant", ours
    finally:
        p.close()
    s = p.device_stats()[0]
    assert s.lost == 0 and s.pending == 0 and s.published == s.received, s
    payloads = stored(plain, "PLANT", s.subject, **client)
    assert len(payloads) == s.published
    seqs = [struct.unpack_from("<H", m)[0] for m in payloads]
    assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:])), "not once in order"


@pytest.mark.parametrize("kwargs, text", [
    ({"delivery": "acked"}, "delivery must be 'core' or 'jetstream' (got 'acked')"),
    ({"spool_dir": "/tmp/x"}, "spool_dir needs delivery='jetstream'"),
])
def test_refuses_delivery_settings_it_cannot_keep(kwargs, text):
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        Plant("nats://127.0.0.1:4222", **kwargs)
