"""The module's bytes on the wire, read back by an independent dissector.

A loopback capture of the real bridge against the simulated device is decoded by
Wireshark's tshark, and the decoded fields of the Forward Open, its reply, the Forward
Close and the Class 1 I/O datagrams are checked. Neither our library's nor the device's
encoder is involved in the decoding. Skipped where dumpcap cannot capture on lo.

The device sends from UDP 2222, the port Wireshark's EtherNet/IP I/O dissector is
registered on (Decode As "enip" on another UDP port selects the encapsulation dissector).
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

from helpers import DeviceError

pytestmark = pytest.mark.skipif(
    shutil.which("dumpcap") is None or shutil.which("tshark") is None,
    reason="Wireshark's dumpcap and tshark are not installed")

ENIP_IO_PORT = 2222

CASES = [
    pytest.param(dict(), dict(path="200424042c022c01", t2o_size=0, rpi=2000, mult=5),
                 id="default-instances-4-2-1"),
    pytest.param(dict(config_assembly=1, o2t_assembly=101, t2o_assembly=100, t2o_size=100,
                      rpi=5000, connection_timeout_multiplier=2),
                 dict(path="200424012c652c64", t2o_size=100, rpi=5000, mult=2),
                 id="instances-1-101-100"),
    pytest.param(dict(t2o_size=1400, rpi=5000),
                 dict(path="200424042c022c01", t2o_size=1400, rpi=5000, mult=5, large=True),
                 id="large-forward-open-1400"),
]


class Capture:
    """dumpcap on lo for the traffic of one address, saved as a pcapng file.

    dumpcap says "Capturing on" before packets really flow, and buffers file output, so
    the capture writes to a pipe and is fenced by probe datagrams: start() returns once a
    probe has come through, stop() once a second one has, so nothing in between is lost.
    Probes go to UDP port 9 (discard) and do not match the test's display filters."""

    def __init__(self, path, address: str):
        self.path = path
        self.address = address
        self._bytes = bytearray()
        self._lock = threading.Lock()
        self._probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.process = subprocess.Popen(
            ["dumpcap", "-q", "-i", "lo", "-f", f"host {address}", "-w", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._fence():
            self._end()
            said = self.process.stderr.read().decode(errors="replace").strip()
            self.process.stderr.close()
            pytest.skip(f"cannot capture on lo: {said or 'no packets seen'}")

    def _read(self) -> None:
        while chunk := os.read(self.process.stdout.fileno(), 1 << 16):
            with self._lock:
                self._bytes.extend(chunk)

    def _fence(self, timeout: float = 10.0) -> bool:
        token = b"morvalin-capture-fence-" + uuid.uuid4().hex.encode()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            self._probe.sendto(token, (self.address, 9))
            time.sleep(0.02)
            with self._lock:
                if token in self._bytes:
                    return True
        return False

    def _end(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=10)
        self._probe.close()
        self.process.stdout.close()

    def stop(self):
        """Ends the capture and returns the path of the file."""
        fenced = self._fence()
        self._end()
        self.process.stderr.close()
        assert fenced, "the capture lost sight of the traffic"
        with self._lock:
            self.path.write_bytes(bytes(self._bytes))
        return self.path


FIELDS = (
    "udp.srcport", "udp.dstport", "cip.rr", "cip.cm.sc", "cip.genstat",
    # Forward Open request (CIP Vol. 1, 3-5.4.1.1) and reply
    "cip.cm.otrpi", "cip.cm.torpi", "cip.cm.ot_net_params", "cip.cm.to_net_params",
    "cip.cm.fwo.type", "cip.cm.fwo.prio", "cip.cm.fwo.f_v", "cip.cm.fwo.consize",
    "cip.cm.transport_type_trigger", "cip.cm.fwo.dir", "cip.cm.fwo.trigger",
    "cip.cm.fwo.transport", "cip.cm.timeout_multiplier", "cip.cm.vendor",
    "cip.cm.orig_serial_num", "cip.cm.conn_serial_num", "cip.cm.connpath_size", "cip.epath",
    "cip.cm.ot_connid", "cip.cm.to_connid",
    # CPF items, socket addresses, I/O datagrams
    "enip.cpf.typeid", "enip.cpf.length", "enip.sinport", "enip.cpf.sai.connid",
    "enip.cpf.sai.seq", "cip.32bitheader.run_idle", "cip.seq", "cipio.data",
)


def decode(path) -> list[dict[str, list[str]]]:
    """Connection Manager messages and I/O datagrams of the capture, one dict per packet:
    field name -> all its values in the packet (an empty list when absent). ICMP errors
    are left out: tshark decodes the datagram an ICMP port unreachable quotes (a device's
    last one, when it races the bridge closing its port at stop) as if it were sent again,
    cut short."""
    args = ["tshark", "-n", "-r", str(path), "-Y",
            f"(cipcm || udp.port == {ENIP_IO_PORT}) && !icmp",
            "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|", "-E", "separator=\t"]
    for name in FIELDS:
        args += ["-e", name]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout
    return [{n: (v.split("|") if v else []) for n, v in zip(FIELDS, line.split("\t"))}
            for line in out.splitlines()]


def port_unreachable(path, port: int) -> int:
    """ICMP port unreachable messages in the capture for datagrams to `port` (the
    capture's fence probes draw one each too, for the discard port)."""
    args = ["tshark", "-n", "-r", str(path), "-Y",
            f"icmp.type == 3 && icmp.code == 3 && udp.dstport == {port}",
            "-T", "fields", "-e", "frame.number"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout
    return len(out.split())


def cm(packets, service: int, response: bool) -> list[dict[str, list[str]]]:
    return [p for p in packets if p["cip.cm.sc"] and number(p["cip.cm.sc"][0]) == service
            and number(p["cip.rr"][-1]) == int(response)]


def udp(packets, src: int, dst: int) -> list[dict[str, list[str]]]:
    return [p for p in packets
            if p["udp.srcport"] == [str(src)] and p["udp.dstport"] == [str(dst)]]


def number(text: str) -> int:
    return int(text, 0)


@pytest.mark.parametrize("kwargs, expected", CASES)
def test_forward_open_close_and_io_decode_as_requested(
        kwargs, expected, device, nats_server, subject, bridge_process, free_udp_port,
        tmp_path):
    try:
        dev = device(io_port=ENIP_IO_PORT)
    except DeviceError as e:
        pytest.skip(f"UDP port {ENIP_IO_PORT} is not free on loopback: {e}")
    port = free_udp_port()
    capture = Capture(tmp_path / "wire.pcapng", dev.address)
    try:
        bridge = bridge_process(dev.address, nats_server.url, subject, port=port, **kwargs)
        assert bridge.start() is True, bridge.stderr()
        assert bridge.wait_received(5)["received"] >= 5
        # A device takes a while to answer a Forward Close, producing until it does.
        assert dev.command("delay 50") == "ok"
        bridge.stop()
        dev.wait_for_event("forward-close")
    finally:
        pcap = capture.stop()
    size = expected["t2o_size"]
    large = expected.get("large", False)
    # A Large Forward Open (0x5B) has 32-bit parameters: the same flags 16 bits higher.
    service, flags = (0x5B, 0x48000000) if large else (0x54, 0x4800)
    packets = decode(pcap)

    opens = cm(packets, service, response=False)
    assert len(opens) == 1, opens
    fo = opens[0]
    assert number(fo["cip.cm.otrpi"][0]) == expected["rpi"]
    assert number(fo["cip.cm.torpi"][0]) == expected["rpi"]
    # Both directions point-to-point (2), scheduled (2), fixed size; O->T 6 bytes = CIP
    # sequence count + run/idle header, T->O the data plus the sequence count.
    assert number(fo["cip.cm.ot_net_params"][0]) == flags | 6
    assert number(fo["cip.cm.to_net_params"][0]) == flags | (size + 2)
    assert [number(v) for v in fo["cip.cm.fwo.type"]] == [2, 2]
    assert [number(v) for v in fo["cip.cm.fwo.prio"]] == [2, 2]
    assert [number(v) for v in fo["cip.cm.fwo.f_v"]] == [0, 0]
    assert [number(v) for v in fo["cip.cm.fwo.consize"]] == [6, size + 2]
    # Transport 0x01: client, cyclic, class 1.
    assert number(fo["cip.cm.transport_type_trigger"][0]) == 0x01
    assert [number(fo[f][0]) for f in ("cip.cm.fwo.dir", "cip.cm.fwo.trigger",
                                       "cip.cm.fwo.transport")] == [0, 0, 1]
    assert number(fo["cip.cm.timeout_multiplier"][0]) == expected["mult"]
    assert number(fo["cip.cm.vendor"][0]) == 342
    assert number(fo["cip.cm.orig_serial_num"][0]) == 0x12345
    assert number(fo["cip.cm.connpath_size"][0]) == 4
    # The request path (Connection Manager), then the connection path.
    assert fo["cip.epath"] == ["20062401", expected["path"]]
    # The T->O socket address item names the bridge's local port.
    assert "0x8001" in [t.lower() for t in fo["enip.cpf.typeid"]]
    assert [number(p) for p in fo["enip.sinport"]] == [port]

    replies = cm(packets, service, response=True)
    assert len(replies) == 1, replies
    reply = replies[0]
    assert number(reply["cip.genstat"][0]) == 0
    o2t_id = number(reply["cip.cm.ot_connid"][0])
    t2o_id = number(reply["cip.cm.to_connid"][0])

    # Forward Close for the same connection triad (CIP Vol. 1, 3-5.4.2.1).
    closes = cm(packets, 0x4E, response=False)
    assert len(closes) == 1, closes
    for field in ("cip.cm.vendor", "cip.cm.orig_serial_num", "cip.cm.conn_serial_num"):
        assert closes[0][field] == fo[field]
    close_replies = cm(packets, 0x4E, response=True)
    assert [number(r["cip.genstat"][0]) for r in close_replies] == [0]
    # The bridge's port stays open until the device has answered the close: what the
    # device produced meanwhile draws no ICMP port unreachable.
    assert port_unreachable(pcap, port) == 0

    # T->O: device's port 2222 -> the bridge's port, the proposed T->O ID, the data size.
    t2o = udp(packets, ENIP_IO_PORT, port)
    assert len(t2o) >= 5
    for packet in t2o:
        assert [number(t) for t in packet["enip.cpf.typeid"]] == [0x8002, 0x00B1]
        assert number(packet["enip.cpf.sai.connid"][0]) == t2o_id
        assert [number(n) for n in packet["enip.cpf.length"]] == [8, size + 2]
    if large:
        # Field by field: the encapsulation sequence number counts the packets, the CIP
        # sequence count is its low 16 bits, and the 1,400 data bytes are the device's
        # counter pattern for that packet (bytes 0-3 the packet number, byte i (k + i)).
        for packet in t2o:
            k = number(packet["enip.cpf.sai.seq"][0])
            assert number(packet["cip.seq"][0]) == k & 0xFFFF
            data = bytes.fromhex(packet["cipio.data"][0].replace(":", ""))
            assert len(data) == size
            assert data == k.to_bytes(4, "little") + bytes((k + i) & 0xFF
                                                           for i in range(4, size))

    # O->T: bridge -> the device's port, the device's O->T ID, sequence count + run/idle
    # header (run), in increasing encapsulation sequence.
    o2t = udp(packets, port, ENIP_IO_PORT)
    assert len(o2t) >= 1
    sequences = [number(p["enip.cpf.sai.seq"][0]) for p in o2t]
    assert sequences == sorted(sequences) and len(set(sequences)) == len(sequences)
    for packet in o2t:
        assert number(packet["enip.cpf.sai.connid"][0]) == o2t_id
        assert [number(n) for n in packet["enip.cpf.length"]] == [8, 6]
        assert [number(r) for r in packet["cip.32bitheader.run_idle"]] == [1]
