"""start() against devices that refuse the Forward Open, and values that cannot make a
valid one: one error line with the device's status and what to change, in the
bridge's own terms; start() returns False."""

import pytest

from morvalin import Morvalin

REFUSED = "Exception initializing EIP: Forward Open refused: general status 0x01, "
LARGE_REFUSED = "Exception initializing EIP: Large Forward Open refused: general status 0x01, "
T2O_SIZE_16 = ("pass t2o_size=16 (the device expects 18 bytes on the wire, which include "
               "the 2-byte sequence count; t2o_size counts data bytes only)")

# (name, device options, control command, bridge arguments, the line after REFUSED)
CASES = [
    ("connection-size", dict(t2o_size=16), None, dict(t2o_size=10),
     "extended status 0x0109 (invalid connection size), additional status 0x0012 "
     "(expected size 18) - " + T2O_SIZE_16),
    # Large connections: a Large Forward Open refused for its size, and a standard one
    # refused by a device whose input needs a large one; both advise the size that fits.
    ("large-connection-size", dict(t2o_size=1000), None, dict(t2o_size=1200),
     LARGE_REFUSED + "extended status 0x0109 (invalid connection size), additional status 0x03EA "
     "(expected size 1002) - pass t2o_size=1000 (the device expects 1002 bytes on the wire, "
     "which include the 2-byte sequence count; t2o_size counts data bytes only)"),
    ("needs-a-large-one", dict(t2o_size=800), None, dict(t2o_size=10),
     "extended status 0x0109 (invalid connection size), additional status 0x0322 "
     "(expected size 802) - pass t2o_size=800 (the device expects 802 bytes on the wire, "
     "which include the 2-byte sequence count; t2o_size counts data bytes only)"),
    ("t2o-size", {}, "refuse 0x0128 18", dict(t2o_size=10),
     "extended status 0x0128 (invalid T\u2192O size), additional status 0x0012 "
     "(expected size 18) - " + T2O_SIZE_16),
    ("heartbeat-without-header", {}, "refuse 0x0127 2", {},
     "extended status 0x0127 (invalid O\u2192T size; the device may expect O\u2192T packets "
     "without the run/idle header (heartbeat)), additional status 0x0002 (expected size 2) - "
     "the device wants O\u2192T heartbeat packets on o2t_assembly=2 without the run/idle "
     "header, and the bridge always sends it: use an O\u2192T heartbeat point that takes the "
     "run/idle header (see the device's EDS file)"),
    ("output-point", dict(o2t_size=4), None, {},
     "extended status 0x0127 (invalid O\u2192T size; the device may expect O\u2192T packets "
     "without the run/idle header (heartbeat)), additional status 0x000A (expected size 10) - "
     "o2t_assembly=2 carries 4 bytes of output data, and the bridge opens no output "
     "connections: use the device's heartbeat instance for input-only or listen-only as "
     "o2t_assembly"),
    ("no-such-point", dict(t2o_assembly=100), None, dict(t2o_assembly=101),
     "extended status 0x0315 (invalid segment in connection path) - the device has no such "
     "connection point: check the assembly instances config_assembly=4, o2t_assembly=2, "
     "t2o_assembly=101 against its EDS file or manual"),
    ("listen-only-without-owner", {}, "refuse 0x0119", {},
     "extended status 0x0119 (non-listen only connection not opened) - t2o_assembly=1 is "
     "opened listen-only: it needs an owner connection (exclusive owner or input-only, from "
     "another originator) to the same input first"),
]


@pytest.mark.parametrize("uncounted", [False, True], ids=["plain", "uncounted-item"])
@pytest.mark.parametrize("name,options,command,arguments,line", CASES,
                         ids=[c[0] for c in CASES])
def test_a_refusal_reads_its_status_and_what_to_change(
        nats_server, device, log_capture, name, options, command, arguments, line, uncounted):
    # uncounted: the device echoes our T->O socket address item without counting it.
    dev = device(uncounted_item=True, **options) if uncounted else device(**options)
    if command:
        assert dev.command(command) == "ok"
    bridge = Morvalin(dev.address, nats_server.url, "refusals", port=dev.free_udp_port(),
                      **arguments)
    assert bridge.start() is False
    errors = [m for m in log_capture.messages() if m.startswith("Exception initializing EIP")]
    assert errors == [line if line.startswith(LARGE_REFUSED) else REFUSED + line]
    assert dev.stats()["refused"] == 1


@pytest.mark.parametrize("size", [1453, 2000, 65534, 65535])
def test_a_t2o_size_beyond_one_datagram_is_refused_before_anything_is_sent(
        nats_server, device, log_capture, size):
    # 1453 and up would not fit one UDP datagram without IP fragmentation.
    dev = device()
    bridge = Morvalin(dev.address, nats_server.url, "sizes", port=dev.free_udp_port(),
                      t2o_size=size)
    assert bridge.start() is False
    messages = log_capture.messages()
    assert (f"Exception initializing EIP: t2o_size {size} is above 1452, the largest T\u2192O "
            "data size one UDP datagram carries without IP fragmentation on Ethernet "
            "(1500-byte MTU: 1472 bytes of UDP payload, of which 18 are I/O framing and 2 the "
            "sequence count)") in messages
    stats = dev.stats()
    assert stats["forward_opens"] == 0 and stats["refused"] == 0
    assert not [e for e in dev.events if e.startswith("session-open")]


@pytest.mark.parametrize("size, service, params", [
    (509, "standard", "0x49ff"), (510, "large", "0x48000200"), (1452, "large", "0x480005ae")])
def test_sizes_up_to_509_open_a_standard_forward_open_and_larger_ones_a_large_one(
        nats_server, device, size, service, params):
    dev = device()
    bridge = Morvalin(dev.address, nats_server.url, "sizes", port=dev.free_udp_port(),
                      t2o_size=size)
    assert bridge.start() is True
    event = dev.wait_for_event("forward-open ")[0]
    bridge.stop()
    assert f" size={size} " in event and f" t2o_params={params} " in event
    assert f" large={int(service == 'large')} " in event


def test_a_device_without_the_large_forward_open_is_named_with_the_standard_limit(
        nats_server, device, log_capture):
    dev = device(no_large_forward_open=True)
    bridge = Morvalin(dev.address, nats_server.url, "sizes", port=dev.free_udp_port(),
                      t2o_size=800)
    assert bridge.start() is False
    errors = [m for m in log_capture.messages() if m.startswith("Exception initializing EIP")]
    assert errors == [
        "Exception initializing EIP: Large Forward Open refused: general status 0x08 (service "
        "not supported) - the device does not know the Large Forward Open that t2o_size=800 "
        "needs; with its standard Forward Open t2o_size is at most 509 (511 bytes on the wire "
        "with the 2-byte sequence count): check the input assembly's size in its EDS file or "
        "manual, or read a smaller input assembly"]
