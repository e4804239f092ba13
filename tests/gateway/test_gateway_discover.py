"""morvalin-gateway discover against simulated devices with identities of their own, on
loopback only: unicast, a broadcast on the loopback network, TCP for a device that does
not answer on UDP, replies that do not decode, and pycomm3 reading the same identity."""

from __future__ import annotations

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from helpers import free_udp_port, packet_number, unused_loopback_address
from morvalin_gateway import cli, discover, eds

IDENTITIES = [
    dict(vendor_id=1234, product_code=77, serial=0x00BC614E, product_name="Press Sensor 5",
         revision="2.5", status=0x0034, device_type=0x0C),
    dict(vendor_id=42, product_code=9, serial=0x12345678, product_name="Valve Island",
         revision="1.3", status=0x0060, device_type=0x1B, identity_delay_ms=150),
    dict(vendor_id=7, product_code=1, serial=0xCAFE0001, product_name="Drive",
         revision="4.0", status=0x0001, device_type=0x02, state=4),
]


def run(capsys, argv, interfaces=None):
    args = discover.parse(argv)
    code = (discover.command(args) if interfaces is None
            else discover.command(args, interfaces=interfaces))
    out, err = capsys.readouterr()
    return code, out, err


def rows(out):
    """The cells of each row below the header (columns are two or more spaces apart)."""
    return [re.split(r"\s{2,}", line.strip()) for line in out.splitlines()[1:]]


def test_unicast_lists_each_device_once_with_its_fields_and_pycomm3_reads_the_same(
        device, capsys):
    devices = [device(**options) for options in IDENTITIES]
    hosts = ",".join(d.address for d in devices)
    code, out, err = run(capsys, ["--host", hosts + "," + devices[0].address, "--wait-ms", "300"])
    assert code == 0, err
    by_address = {r[0]: r for r in rows(out)}
    assert sorted(by_address) == sorted(d.address for d in devices)
    assert by_address[devices[0].address][1:] == [
        "Press Sensor 5", "1234", "77", "Communications Adapter", "2.5", "0x00BC614E",
        "operational", "configured, no I/O connection"]
    assert by_address[devices[1].address][1:] == [
        "Valve Island", "42", "9", "Pneumatic Valve", "1.3", "0x12345678", "operational",
        "I/O connection running"]
    assert by_address[devices[2].address][1:] == [
        "Drive", "7", "1", "AC Drive", "4.0", "0xCAFE0001", "major recoverable fault",
        "owned, self-testing or unknown"]
    assert "3 devices (3 hosts; 3 replies, 0 repeated" in err
    for d in devices:
        assert d.stats()["list_identity"] == 1

    # An independent client reads the same identity from each device (over TCP).
    pycomm3 = pytest.importorskip("pycomm3")
    for d, options in zip(devices, IDENTITIES):
        seen = pycomm3.CIPDriver.list_identity(d.address)
        major, minor = (int(n) for n in options["revision"].split("."))
        assert seen["product_name"] == options["product_name"]
        assert seen["product_code"] == options["product_code"]
        assert seen["serial"] == f"{options['serial']:08x}"
        assert seen["revision"] == {"major": major, "minor": minor}
        assert seen["status"] == struct.pack("<H", options["status"])
        assert seen["state"] == options.get("state", 3)
        assert seen["product_type"] == discover.device_type_text(options["device_type"])
        assert seen["encap_protocol_version"] == 1


def test_a_broadcast_on_the_loopback_network_finds_every_device_and_repeats_show_once(
        device, capsys):
    # Devices answer what is sent to 127.255.255.255 on a port of this test's own, so
    # parallel runs do not hear each other.
    port = free_udp_port()
    devices = [device(udp_port=port, broadcast="127.255.255.255", **options)
               for options in IDENTITIES[:2]]
    # The broadcast and a unicast both reach the first device: it answers twice.
    code, out, err = run(capsys, ["--network", "127.0.0.0/8", "--host", devices[0].address,
                                  "--port", str(port), "--no-tcp", "--wait-ms", "300"])
    assert code == 0, err
    assert sorted(r[0] for r in rows(out)) == sorted(d.address for d in devices)
    assert "(broadcast 127.255.255.255, 1 host; 3 replies, 1 repeated" in err

    # The same through the interface list, as discover reads it from the kernel.
    loopback = [discover.Interface("lo-test", "127.0.0.1", "127.255.255.255")]
    code, out, err = run(capsys, ["--port", str(port), "--wait-ms", "300"],
                         interfaces=lambda names: loopback)
    assert code == 0, err
    assert sorted(r[0] for r in rows(out)) == sorted(d.address for d in devices)


def test_a_device_that_does_not_answer_on_udp_is_asked_on_tcp(device, capsys):
    dev = device(no_udp_identity=True, product_name="Old Adapter")
    code, out, err = run(capsys, ["--host", dev.address, "--wait-ms", "100"])
    assert code == 0, err
    assert [r[:2] for r in rows(out)] == [[dev.address + " (TCP)", "Old Adapter"]]
    code, out, err = run(capsys, ["--host", dev.address, "--wait-ms", "100", "--no-tcp"])
    assert out == "" and "0 devices (1 host; 0 replies" in err


def test_the_request_asks_for_the_wait_and_discover_waits_as_long_as_a_device_may_take(
        device, capsys):
    # The device answers at the end of the window the request allows: a request asking for
    # 100 ms gets its answer after 500 ms (targets read 1 to 499 as 500), one asking for 0
    # after 2000 ms. Found on UDP, so discover asked for 100 and waited past 500.
    dev = device(product_name="Slow", identity_delay_ms=60000, identity_delay_latest=True)
    started = time.monotonic()
    code, out, err = run(capsys, ["--host", dev.address, "--wait-ms", "100", "--no-tcp"])
    assert code == 0, err
    assert [r[:2] for r in rows(out)] == [[dev.address, "Slow"]]
    assert 0.5 <= time.monotonic() - started < 2.0


# The kernel's receive time of a datagram (SCM_TIMESTAMPNS, CLOCK_REALTIME): on loopback
# the moment it was sent. Python's socket module does not name it; 35 on Linux.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Receiver:
    """A UDP socket on port 44818 of an address of its own that notes when a request came:
    the kernel's time, not the moment its thread got to run (on a busy machine that can
    be some ms later, and differently for each receiver)."""

    def __init__(self):
        self.address = unused_loopback_address()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind((self.address, 44818))
        self.socket.settimeout(10)
        self.at: float | None = None
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        try:
            _, ancillary, _, _ = self.socket.recvmsg(512, 64)
        except OSError:
            return
        for level, kind, data in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS):
                seconds, nanoseconds = struct.unpack_from("qq", data)
                self.at = seconds + nanoseconds / 1e9

    def close(self):
        self.socket.close()


def test_unicast_requests_keep_to_the_rate(capsys):
    receivers = [Receiver() for _ in range(4)]
    try:
        code, _, err = run(capsys, ["--host", ",".join(r.address for r in receivers),
                                    "--rate", "10", "--wait-ms", "1", "--no-tcp"])
        assert code == 0, err
        for r in receivers:
            r.thread.join(5)
    finally:
        for r in receivers:
            r.close()
    times = [r.at for r in receivers]
    assert None not in times
    gaps = [b - a for a, b in zip(times, times[1:])]
    # 10 a second, in the order named: each request at least 100 ms after the one before,
    # also after one that went late (less 1 ms: CLOCK_REALTIME may be slewed against the
    # monotonic clock discover waits by, by 0.05 % at most).
    assert min(gaps) >= 0.099, gaps


def _unshare() -> list[str]:
    """The command that runs a child in a network namespace of its own (only a loopback
    that is down: no network at all), or skips the test where that is not allowed."""
    path = shutil.which("unshare")
    if path is None or subprocess.run([path, "-rn", "true"], capture_output=True).returncode:
        pytest.skip("unshare -rn (a user and network namespace) is not available here")
    return [path, "-rn"]


@pytest.mark.parametrize("setup, argv, code, lines", [
    ("", [], 1, ["discover: no IPv4 interface is up with a broadcast address: name the devices "
                 "with --host A,B or a network with --network CIDR"]),
    ("", ["--host", "10.1.2.3"], 1,
     ["discover: cannot send ListIdentity: Network is unreachable (no network?)"]),
    ("", ["--network", "10.1.2.0/24"], 1,
     ["discover: cannot send ListIdentity: Network is unreachable (no network?)"]),
    # Loopback up: what can be sent is sent, and what cannot is named once per reason.
    ("ip link set lo up && ", ["--host", "127.0.0.5,10.1.2.3,10.1.2.4", "--no-tcp"], 0,
     ["0 devices (3 hosts; 0 replies, 0 repeated, *",
      "not sent (Network is unreachable): 10.1.2.3, 10.1.2.4"]),
], ids=["no-interface", "no-route-to-host", "no-route-to-network", "some-unreachable"])
def test_without_a_network_it_says_so_in_one_line(setup, argv, code, lines):
    if setup and shutil.which("ip") is None:
        pytest.skip("no ip command")
    command = [sys.executable, "-c", "import sys; from morvalin_gateway import cli; "
               "sys.exit(cli.main(sys.argv[1:]))", "discover", "--wait-ms", "1", *argv]
    shell = setup + " ".join(f"'{a}'" for a in command)
    done = subprocess.run([*_unshare(), "sh", "-c", shell], capture_output=True, text=True,
                          timeout=30, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout) == (code, ""), done.stderr
    got = done.stderr.splitlines()
    assert len(got) == len(lines), got
    for line, expected in zip(got, lines):
        if expected.endswith("*"):
            assert line.startswith(expected[:-1]), got
        else:
            assert line == expected, got


class BadResponder:
    """Answers each UDP ListIdentity on port 44818 of its own address with fixed bytes."""

    def __init__(self, answer: bytes):
        self.address = unused_loopback_address()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((self.address, 44818))
        self.answer = answer
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            _, peer = self.socket.recvfrom(512)
            self.socket.sendto(self.answer, peer)
        except OSError:
            pass

    def close(self):
        self.socket.close()


def reply_header(length: int, command: int = 0x63) -> bytes:
    return struct.pack("<HHII8sI", command, length, 0, 0, b"", 0)


def test_replies_that_do_not_decode_are_counted_and_named(device, capsys):
    good = device(product_name="Good")
    bad = [BadResponder(reply_header(40) + b"\x01\x00"),   # shorter than its length
           BadResponder(reply_header(0, command=0x65)),      # another command
           BadResponder(reply_header(2) + b"\x00\x00")]      # no identity item
    try:
        hosts = ",".join([good.address] + [b.address for b in bad])
        code, out, err = run(capsys, ["--host", hosts, "--wait-ms", "200", "--no-tcp"])
    finally:
        for b in bad:
            b.close()
    assert code == 0
    assert [r[1] for r in rows(out)] == ["Good"]
    assert "3 replies not understood:" in err
    for responder, reason in zip(bad, ["ListIdentity reply shorter than its length field",
                                       "not a ListIdentity reply",
                                       "ListIdentity reply without an identity item"]):
        assert f"  {responder.address}: UDP reply not understood: {reason}\n" in err
    assert "Traceback" not in err


def test_without_an_interface_that_has_a_broadcast_address_it_says_so_and_exits_1(capsys):
    code, out, err = run(capsys, ["--wait-ms", "0"], interfaces=lambda names: [])
    assert (code, out) == (1, "")
    assert err == ("discover: no IPv4 interface is up with a broadcast address: name the "
                   "devices with --host A,B or a network with --network CIDR\n")
    code, _, err = run(capsys, ["--interface", "no-such-if0"])
    assert code == 1 and "interface no-such-if0 is not up or has a broadcast address" in err


@pytest.mark.parametrize("argv, error", [
    (["--host", "plc-7"], "--host: 'plc-7' is no IPv4 address or network"),
    (["--host", "10.0.0.0/16"], "--host names more than 1024 hosts"),
    (["--network", "10.0.1"], "--network: '10.0.1' is no IPv4 network"),
])
def test_bad_targets_are_refused_before_anything_is_sent(capsys, argv, error):
    code, _, err = run(capsys, argv)
    assert code == 2 and error in err


def test_the_kernels_interfaces_come_with_their_broadcast_addresses():
    # Read only; nothing is sent. Loopback has no broadcast address and is never listed.
    for interface in discover.broadcast_interfaces():
        assert interface.name != "lo"
        socket.inet_aton(interface.address)
        socket.inet_aton(interface.broadcast)


def test_toml_output_passes_check_once_the_assembly_keys_are_filled_in(
        device, capsys, tmp_path):
    devices = [device(**options) for options in IDENTITIES[:2]]
    code, out, err = run(capsys, ["--host", ",".join(d.address for d in devices), "--toml",
                                  "--wait-ms", "300"])
    assert code == 0, err
    assert out.count("[[device]]") == 2 and "morvalin-gateway eds" in out
    for key, value in (("config_assembly", 1), ("o2t_assembly", 101), ("t2o_assembly", 100)):
        out = out.replace(f"# {key} = \n", f"{key} = {value}\n")
    path = tmp_path / "plant.toml"
    path.write_text(out)
    assert cli.main(["check", str(path)]) == 0
    checked = capsys.readouterr().out
    assert 'press-sensor-5: ' + devices[0].address in checked
    assert "valve-island: " + devices[1].address in checked

    # A known device gets its preset and needs nothing filled in.
    found = [discover.Device(devices[0].address, dict(
        vendor_id=1234, product_code=77, serial_number=1, product_name=b"Press Sensor 5"),
        "udp")]
    text = discover.toml_text(found, known={(1234, 77): "ClipX"})
    assert 'preset = "ClipX"' in text and "# config_assembly" not in text
    path.write_text(text)
    assert cli.main(["check", str(path)]) == 0


def test_from_an_empty_network_to_a_running_plant_with_large_inputs(
        device, nats_server, subscriber, gateway, capsys, tmp_path):
    """Two sensors of one product on the network; the user knows nothing. discover finds
    them and writes the file, the sensor's EDS file gives the assembly keys (a 1,400-byte
    input: a Large Forward Open), check passes, and the plant delivers every packet byte
    for byte, in binary from one and in JSON from the other."""
    sheet = eds.read(str(Path(__file__).resolve().parent / "eds" / "large_input.eds"))
    [point] = sheet.points
    config, o2t, t2o = point.instances
    sensors = [device(vendor_id=sheet.vendor, product_code=sheet.product_code, serial=serial,
                      product_name=sheet.product, config_assembly=config, o2t_assembly=o2t,
                      t2o_assembly=t2o, t2o_size=point.t2o_size)
               for serial in (0x1001, 0x1002)]
    code, text, err = run(capsys, ["--host", ",".join(s.address for s in sensors), "--toml",
                                   "--wait-ms", "100"])
    assert code == 0, err
    # What the user does with the file: the server, a prefix, free local ports, and the
    # point's keys in place of the commented ones.
    prefix = f"t.found{time.monotonic_ns() % 100000}"
    text = text.replace('url = "nats://127.0.0.1:4222"', f'url = "{nats_server.url}"')
    text = text.replace('subject_prefix = "plant"', f'subject_prefix = "{prefix}"')
    text = re.sub(r"(?m)^port = \d+$", lambda _: f"port = {free_udp_port()}", text)
    for key, value in (("config_assembly", config), ("o2t_assembly", o2t),
                       ("t2o_assembly", t2o)):
        text = text.replace(f"# {key} = \n", f"{key} = {value}\n")
    text = text.replace("# t2o_size = (the input assembly's data bytes)\n",
                        f"t2o_size = {point.t2o_size}\n")
    text = text.replace("# rpi_us = 10000\n", f"rpi_us = {point.rpi}\n")
    names = re.findall(r'(?m)^name = "([^"]+)"', text)
    assert names == ["line-scan-1400", "line-scan-1400-2"]
    second = f'name = "{names[1]}"'
    text = text.replace(second, second + '\nformat = "json"', 1)
    path = tmp_path / "plant.toml"
    path.write_text(text)
    assert cli.main(["check", str(path)]) == 0, capsys.readouterr()
    capsys.readouterr()

    sub = subscriber(nats_server.url, f"{prefix}.>")
    gw = gateway(text)
    gw.wait_for_log("Gateway running: 2 of 2 devices started")
    for s in sensors:
        assert s.wait_for_event("forward-open ")[0].count(" large=1 ") == 1
    deadline = time.monotonic() + 20
    while min(sum(1 for subject, _ in sub.messages if subject == f"{prefix}.{n}")
              for n in names) < 30:
        assert time.monotonic() < deadline, "fewer than 30 messages from a sensor"
        time.sleep(0.05)
    gw.signal()
    stopped = {line.split("'")[1]: line for line in gw.messages()
               if line.startswith("Device '") and " stopped: " in line}
    for name, binary in zip(names, (True, False)):
        received, published = (int(v) for v in re.findall(r"(?:received|published)=(\d+)",
                                                           stopped[name]))
        assert received == published
        deadline = time.monotonic() + 10
        while True:
            payloads = [p for subject, p in sub.messages if subject == f"{prefix}.{name}"]
            if len(payloads) >= published or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert len(payloads) == published
        numbers = [packet_number(p, binary, point.t2o_size) for p in payloads]
        assert numbers == sorted(set(numbers)), name  # each packet once, in order


def identity(name: bytes = b"Sensor", socket_address: str = "0.0.0.0", **fields) -> dict:
    return dict(dict(vendor_id=1, product_code=2, device_type=0x0C, revision=(1, 1),
                     serial_number=3, state=3, status=0, socket_address=socket_address,
                     product_name=name), **fields)


@pytest.mark.parametrize("reported, shown", [
    ("0.0.0.0", "10.0.1.20"), ("10.0.1.20", "10.0.1.20"),
    ("192.168.0.7", "10.0.1.20 (reports 192.168.0.7)"),  # behind a NAT router, say
])
def test_the_address_a_device_reports_is_shown_only_when_it_differs(reported, shown):
    table = discover.rows([discover.Device("10.0.1.20", identity(socket_address=reported),
                                           "udp")])
    assert table[1][0] == shown


@pytest.mark.parametrize("name, shown", [
    (b"Press\x1b[2J\x1b]0;owned\x07 5", "Press\\x1b[2J\\x1b]0;owned\\x07 5"),  # terminal escapes
    (b"two\nlines\r", "two\\x0alines"),
    (b"Ventil \xc3\xa4 \xff", "Ventil \u00e4 \ufffd"),  # not UTF-8: replaced
    (b"  ", "(no name)"),
])
def test_a_product_name_from_the_network_is_printed_and_written_harmlessly(
        name, shown, tmp_path):
    found = [discover.Device("127.0.0.1", identity(name), "udp")]
    assert discover.rows(found)[1][1] == shown
    text = discover.toml_text(found, known={(1, 2): "ClipX"})
    assert f"# {shown}, vendor 1" in text
    path = tmp_path / "plant.toml"
    path.write_text(text)
    assert cli.main(["check", str(path)]) == 0
