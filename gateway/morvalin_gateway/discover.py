"""`morvalin-gateway discover`: which EtherNet/IP devices answer on this network.

Sends the encapsulation ListIdentity request (command 0x0063) as a UDP broadcast on
every IPv4 interface that has a broadcast address (or on the networks named with
--network), and by unicast to the hosts named with --host (addresses or CIDR
networks, bounded in number and sent at a bounded rate), then asks the hosts that did
not answer on UDP again on TCP. The request carries the longest reply delay it waits
for (the first two bytes of the sender context, in ms); devices answer at a random time
within it (reading 0 as 2000 ms and 1 to 499 as 500 ms), and discover waits that long
plus a margin. The replies' CIP Identity items
are decoded by the EtherNet/IP library's codec (module morvalin_eip).

Exit status: 0 when the search ran (also when nothing answered), 1 when it could not
run (no network, no interface with a broadcast address), 2 for a command-line error.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import fcntl
import ipaddress
import re
import select
import socket
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

PORT = 44818
DEFAULT_WAIT_MS = 1000  # the longest reply delay asked for, and waited for
# How targets read the maximum response delay of a request: 0 as 2000 ms, 1 to 499 as 500.
DELAY_IF_ZERO_MS, SHORTEST_DELAY_MS = 2000, 500
MARGIN_S = 0.25  # on top of it: the way back, and a busy host
DEFAULT_RATE = 200  # unicast requests per second
DEFAULT_MAX_HOSTS = 1024
TCP_TIMEOUT_S = 1.0
TCP_WORKERS = 32
UNSENT_SHOWN = 5  # addresses named per reason a request could not be sent
MAX_TCP_REPLY = 4096  # an identity reply is about 100 bytes; more is hostile

# (vendor ID, product code) -> the morvalin.devices preset of that device. Filled from the
# identities real devices report; a device not listed gets its assembly keys commented
# out with a pointer to `morvalin-gateway eds`.
KNOWN_DEVICES: dict[tuple[int, int], str] = {}

# CIP device types (CIP Vol. 1, Table 5A-1.1, the common ones).
DEVICE_TYPES = {
    0x00: "Generic Device (deprecated)", 0x02: "AC Drive", 0x03: "Motor Overload",
    0x04: "Limit Switch", 0x05: "Inductive Proximity Switch", 0x06: "Photoelectric Sensor",
    0x07: "General Purpose Discrete I/O", 0x09: "Resolver", 0x0C: "Communications Adapter",
    0x0E: "Programmable Logic Controller", 0x10: "Position Controller", 0x13: "DC Drive",
    0x15: "Contactor", 0x16: "Motor Starter", 0x17: "Soft Start",
    0x18: "Human-Machine Interface", 0x1A: "Mass Flow Controller", 0x1B: "Pneumatic Valve",
    0x1C: "Vacuum Pressure Gauge", 0x22: "Encoder", 0x23: "Safety Discrete I/O Device",
    0x24: "Fluid Flow Controller", 0x25: "CIP Motion Drive", 0x2A: "Safety Analog I/O Device",
    0x2B: "Generic Device (keyable)", 0x2C: "Managed Switch",
}

# Identity object, attribute 5 (status), bits 4-7: the extended device status.
EXTENDED_STATUS = {
    0: "self-testing or unknown", 1: "firmware update in progress",
    2: "an I/O connection faulted", 3: "no I/O connection", 4: "configuration bad",
    5: "major fault", 6: "I/O connection running", 7: "I/O connection idle",
}
STATUS_BITS = ((0x0001, "owned"), (0x0004, "configured"), (0x0100, "minor recoverable fault"),
               (0x0200, "minor unrecoverable fault"), (0x0400, "major recoverable fault"),
               (0x0800, "major unrecoverable fault"))
# Identity object, attribute 8.
STATES = {0: "nonexistent", 1: "self-testing", 2: "standby", 3: "operational",
          4: "major recoverable fault", 5: "major unrecoverable fault", 255: "not reported"}


def reply_window_ms(asked_ms: int) -> int:
    """The longest a target may delay its UDP answer to a request asking for `asked_ms`."""
    return DELAY_IF_ZERO_MS if asked_ms == 0 else max(asked_ms, SHORTEST_DELAY_MS)


def device_type_text(code: int) -> str:
    return DEVICE_TYPES.get(code, f"device type 0x{code:02X}")


def status_text(status: int) -> str:
    words = [text for bit, text in STATUS_BITS if status & bit]
    extended = (status >> 4) & 0xF
    words.append(EXTENDED_STATUS.get(extended, f"extended status {extended}"))
    return ", ".join(words)


def state_text(state: int) -> str:
    return STATES.get(state, f"state {state}")


# --- interfaces ----------------------------------------------------------------------

@dataclass(frozen=True)
class Interface:
    name: str
    address: str
    broadcast: str


_SIOCGIFFLAGS, _SIOCGIFADDR, _SIOCGIFBRDADDR = 0x8913, 0x8915, 0x8919
_IFF_UP, _IFF_BROADCAST = 0x1, 0x2


def broadcast_interfaces(names: Sequence[str] = ()) -> list[Interface]:
    """The IPv4 interfaces that are up and have a broadcast address (only `names`, when
    given), read from the kernel with the ioctls SIOCGIFFLAGS, SIOCGIFADDR and
    SIOCGIFBRDADDR: the standard library alone, no external program and nothing to parse.
    Each interface's primary IPv4 address is seen; secondary addresses are not."""
    found: list[Interface] = []
    wanted = set(names)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            if wanted and name not in wanted:
                continue
            request = struct.pack("16s24x", name.encode()[:15])
            try:
                flags = struct.unpack_from("H", fcntl.ioctl(s, _SIOCGIFFLAGS, request), 16)[0]
                if flags & (_IFF_UP | _IFF_BROADCAST) != (_IFF_UP | _IFF_BROADCAST):
                    continue
                address = fcntl.ioctl(s, _SIOCGIFADDR, request)[20:24]
                broadcast = fcntl.ioctl(s, _SIOCGIFBRDADDR, request)[20:24]
            except OSError:
                continue  # no IPv4 address, or gone meanwhile
            found.append(Interface(name, socket.inet_ntoa(address), socket.inet_ntoa(broadcast)))
    return found


# --- the search ------------------------------------------------------------------------

@dataclass
class Device:
    address: str  # where the reply came from
    identity: dict[str, Any]
    via: str  # "udp" or "tcp"


@dataclass
class Result:
    devices: list[Device] = field(default_factory=list)
    problems: list[tuple[str, str]] = field(default_factory=list)  # (address, reason)
    unsent: list[tuple[str, str]] = field(default_factory=list)  # (target, reason)
    replies: int = 0
    duplicates: int = 0


class Search:
    """One search: what it sends, and what came back, de-duplicated."""

    def __init__(self, port: int = PORT, wait_ms: int = DEFAULT_WAIT_MS,
                 rate: float = DEFAULT_RATE, tcp_fallback: bool = True,
                 codec: Any = None):
        if codec is None:
            import morvalin_eip as codec
        self.codec = codec
        self.port = port
        self.wait_ms = wait_ms
        self.rate = rate
        self.tcp_fallback = tcp_fallback
        self.result = Result()
        self._seen: set[tuple[str, int, int, int]] = set()
        self._answered: set[str] = set()

    def _take(self, address: str, message: bytes, via: str) -> None:
        self.result.replies += 1
        try:
            identities = self.codec.decode_list_identity_reply(message)
        except ValueError as e:
            self.result.problems.append((address, f"{via.upper()} reply not understood: {e}"))
            return
        self._answered.add(address)
        for identity in identities:
            key = (address, identity["vendor_id"], identity["product_code"],
                   identity["serial_number"])
            if key in self._seen:
                self.result.duplicates += 1
                continue
            self._seen.add(key)
            self.result.devices.append(Device(address, identity, via))

    def run(self, broadcasts: Sequence[str], hosts: Sequence[str]) -> Result:
        """Broadcasts to each address of `broadcasts`, sends to each of `hosts`, waits, then
        asks the hosts that gave no answer on TCP. Raises OSError when nothing could be
        sent at all."""
        request = self.codec.list_identity_request(self.wait_ms)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            udp.bind(("0.0.0.0", 0))
            sent, last_error = 0, None
            interval = 1.0 / self.rate if self.rate > 0 else 0.0
            next_send = time.monotonic()
            for target in [*broadcasts, *hosts]:
                self._receive(udp, next_send)  # the rate limit: read while waiting
                try:
                    udp.sendto(request, (target, self.port))
                    sent += 1
                except OSError as e:
                    last_error = e
                    self.result.unsent.append((target, e.strerror or str(e)))
                # The next at least an interval after this one, also when this one went
                # late (a schedule kept from the start would send the next one sooner,
                # and two back to back after a hold longer than an interval).
                next_send = time.monotonic() + interval
            if sent == 0 and last_error is not None:
                raise last_error
            window = reply_window_ms(self.wait_ms) / 1000
            self._receive(udp, time.monotonic() + window + MARGIN_S)
        if self.tcp_fallback:
            unreachable = {target for target, _ in self.result.unsent}
            silent = [h for h in hosts if h not in self._answered and h not in unreachable]
            with concurrent.futures.ThreadPoolExecutor(max_workers=TCP_WORKERS) as pool:
                for host, reply in zip(silent, pool.map(self._ask_tcp, silent)):
                    if reply is not None:
                        self._take(host, reply, "tcp")
        return self.result

    def _receive(self, udp: socket.socket, until: float) -> None:
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([udp], [], [], left)
            if not ready:
                return
            try:
                message, (address, _) = udp.recvfrom(2048)
            except OSError:
                continue  # an ICMP error for an earlier send: nobody there
            self._take(address, message, "udp")

    def _ask_tcp(self, host: str) -> bytes | None:
        request = self.codec.list_identity_request(0)
        try:
            with socket.create_connection((host, self.port), timeout=TCP_TIMEOUT_S) as tcp:
                tcp.sendall(request)
                header = _read(tcp, 24)
                length = struct.unpack_from("<H", header, 2)[0]
                if length > MAX_TCP_REPLY:
                    return header  # the codec names what is wrong with it
                return header + _read(tcp, length)
        except (OSError, EOFError):
            return None  # nothing listens there, or it went away


def _read(sock: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


# --- targets from the command line ---------------------------------------------------------

def expand_hosts(texts: Iterable[str], limit: int) -> list[str]:
    """Addresses from 'A,B,10.0.1.0/24' texts, in order, each once; ValueError when a
    text is no address or network, or there are more than `limit`."""
    hosts: list[str] = []
    for text in texts:
        for part in filter(None, (p.strip() for p in text.split(","))):
            try:
                network = ipaddress.IPv4Network(part, strict=False)
            except ValueError:
                raise ValueError(f"--host: {part!r} is no IPv4 address or network "
                                 "(e.g. 10.0.1.20 or 10.0.1.0/24)") from None
            members = [network.network_address] if network.prefixlen == 32 else network.hosts()
            for member in members:
                hosts.append(str(member))
                if len(hosts) > limit:
                    raise ValueError(f"--host names more than {limit} hosts: name a smaller "
                                     "network, or raise --max-hosts")
    return list(dict.fromkeys(hosts))


def network_broadcasts(texts: Iterable[str]) -> list[str]:
    out = []
    for text in texts:
        try:
            out.append(str(ipaddress.IPv4Network(text, strict=False).broadcast_address))
        except ValueError:
            raise ValueError(f"--network: {text!r} is no IPv4 network (e.g. 10.0.1.0/24)") \
                from None
    return out


# --- output ------------------------------------------------------------------------------

def product_name(identity: dict[str, Any]) -> str:
    """The name as text that is safe on a terminal and in a TOML comment: bytes that are
    not UTF-8 become U+FFFD, characters that do not print (an escape sequence, a line
    end) are written as \\xNN or \\uNNNN."""
    text = identity["product_name"].decode("utf-8", errors="replace").strip()
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 0x100
                   else f"\\u{ord(c):04x}" for c in text) or "(no name)"


def rows(devices: Sequence[Device]) -> list[list[str]]:
    table = [["ADDRESS", "PRODUCT NAME", "VENDOR", "PRODUCT", "DEVICE TYPE", "REVISION",
              "SERIAL", "STATE", "STATUS"]]
    for d in sorted(devices,
                    key=lambda d: (socket.inet_aton(d.address), d.identity["serial_number"])):
        i = d.identity
        address = d.address
        said = i["socket_address"]
        if said not in ("0.0.0.0", d.address):
            address += f" (reports {said})"
        if d.via == "tcp":
            address += " (TCP)"
        table.append([address, product_name(i), str(i["vendor_id"]), str(i["product_code"]),
                      device_type_text(i["device_type"]), "%d.%d" % tuple(i["revision"]),
                      f"0x{i['serial_number']:08X}", state_text(i["state"]),
                      status_text(i["status"])])
    return table


def format_rows(table: list[list[str]]) -> str:
    widths = [max(len(r[c]) for r in table) for c in range(len(table[0]) - 1)]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(r, widths)) + "  " + r[-1]
                     for r in table)


def device_name(text: str, taken: set[str]) -> str:
    base = re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")[:56] or "device"
    name, n = base, 2
    while name in taken:
        name, n = f"{base}-{n}", n + 1
    taken.add(name)
    return name


def toml_text(devices: Sequence[Device],
              known: dict[tuple[int, int], str] | None = None) -> str:
    """A gateway file with one [[device]] block per device: a name from the product
    name, the address, the preset of a known device, otherwise its assembly keys
    commented out; each device its own local port."""
    known = KNOWN_DEVICES if known is None else known
    lines = ["# Made by morvalin-gateway discover. Check it with: morvalin-gateway check FILE",
             "[nats]", 'url = "nats://127.0.0.1:4222"  # your NATS server',
             'subject_prefix = "plant"  # subjects: plant.<name>', ""]
    taken: set[str] = set()
    for port, d in enumerate(sorted(devices, key=lambda d: socket.inet_aton(d.address)), 2222):
        i = d.identity
        lines += ["[[device]]",
                  f'name = "{device_name(product_name(i), taken)}"  # {_comment(i)}',
                  f'address = "{d.address}"']
        preset = known.get((i["vendor_id"], i["product_code"]))
        if preset is not None:
            lines.append(f'preset = "{preset}"')
        else:
            lines += ["# Not a known device: take these from its EDS file with",
                      "#   morvalin-gateway eds <its .eds file>",
                      "# config_assembly = ", "# o2t_assembly = ", "# t2o_assembly = "]
        lines += ["# t2o_size = (the input assembly's data bytes)", "# rpi_us = 10000",
                  f"port = {port}", ""]
    return "\n".join(lines)


def _comment(i: dict[str, Any]) -> str:
    return (f"{product_name(i)}, vendor {i['vendor_id']}, product {i['product_code']}, "
            f"serial 0x{i['serial_number']:08X}")


# --- the command -----------------------------------------------------------------------------

def _count(n: int, one: str, many: str = "") -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"


def parse(argv: Sequence[str]) -> argparse.Namespace:
    """The discover command's arguments alone (for callers other than the CLI)."""
    parser = argparse.ArgumentParser(prog="morvalin-gateway")
    add_command(parser.add_subparsers(dest="command", required=True))
    return parser.parse_args(["discover", *argv])


def add_command(commands: Any) -> None:
    text = "find EtherNet/IP devices (ListIdentity by UDP broadcast, unicast and TCP)"
    sub = commands.add_parser("discover", help=text, description=text)
    sub.add_argument("--host", action="append", default=[], metavar="A,B,CIDR",
                     help="unicast to these addresses or networks (instead of broadcasting, "
                          "unless --interface or --network is given too)")
    sub.add_argument("--interface", action="append", default=[], metavar="NAME",
                     help="broadcast only on this interface (repeatable)")
    sub.add_argument("--network", action="append", default=[], metavar="CIDR",
                     help="broadcast to this network's broadcast address (repeatable)")
    sub.add_argument("--wait-ms", type=int, default=DEFAULT_WAIT_MS,
                     help="the longest reply delay asked for and waited for, in ms "
                          f"(default {DEFAULT_WAIT_MS}; devices read 0 as {DELAY_IF_ZERO_MS} "
                          f"and less than {SHORTEST_DELAY_MS} as {SHORTEST_DELAY_MS})")
    sub.add_argument("--rate", type=float, default=DEFAULT_RATE,
                     help=f"unicast requests per second (default {DEFAULT_RATE})")
    sub.add_argument("--max-hosts", type=int, default=DEFAULT_MAX_HOSTS,
                     help=f"the most hosts --host may name (default {DEFAULT_MAX_HOSTS})")
    sub.add_argument("--port", type=int, default=PORT, help=argparse.SUPPRESS)
    sub.add_argument("--no-tcp", action="store_true",
                     help="do not ask hosts that gave no UDP answer again on TCP")
    sub.add_argument("--toml", action="store_true",
                     help="print a gateway file with a [[device]] block per device")
    sub.set_defaults(run_command=command)


def command(args: argparse.Namespace,
            interfaces: Callable[[Sequence[str]], list[Interface]] = broadcast_interfaces) -> int:
    if not 0 <= args.wait_ms <= 65535 or args.rate <= 0 or args.max_hosts < 1:
        print("discover: --wait-ms must be 0 to 65535, --rate and --max-hosts above 0",
              file=sys.stderr)
        return EXIT_USAGE
    try:
        hosts = expand_hosts(args.host, args.max_hosts)
        broadcasts = network_broadcasts(args.network)
    except ValueError as e:
        print(f"discover: {e}", file=sys.stderr)
        return EXIT_USAGE
    if args.interface or not (hosts or broadcasts):
        found = interfaces(args.interface)
        if not found:
            where = (f"interface {', '.join(args.interface)} is not up or has"
                     if args.interface else "no IPv4 interface is up with")
            print(f"discover: {where} a broadcast address: name the devices with --host A,B "
                  "or a network with --network CIDR", file=sys.stderr)
            return EXIT_FAILED
        broadcasts += [i.broadcast for i in found]
    broadcasts = list(dict.fromkeys(broadcasts))
    search = Search(port=args.port, wait_ms=args.wait_ms, rate=args.rate,
                    tcp_fallback=not args.no_tcp)
    started = time.monotonic()
    try:
        result = search.run(broadcasts, hosts)
    except OSError as e:
        print(f"discover: cannot send ListIdentity: {e.strerror or e} (no network?)",
              file=sys.stderr)
        return EXIT_FAILED
    elapsed = time.monotonic() - started
    if args.toml:
        print(toml_text(result.devices), end="")
    elif result.devices:
        print(format_rows(rows(result.devices)))
    where = ", ".join([f"broadcast {b}" for b in broadcasts] +
                      ([f"{len(hosts)} host{'s' * (len(hosts) != 1)}"] if hosts else []))
    print(f"{_count(len(result.devices), 'device')} ({where}; "
          f"{_count(result.replies, 'reply', 'replies')}, {result.duplicates} repeated, "
          f"{elapsed:.1f} s)", file=sys.stderr)
    by_reason: dict[str, list[str]] = {}
    for target, reason in result.unsent:
        by_reason.setdefault(reason, []).append(target)
    for reason, targets in by_reason.items():  # one line per reason, not per address
        shown = ", ".join(targets[:UNSENT_SHOWN])
        more = f" and {len(targets) - UNSENT_SHOWN} more" if len(targets) > UNSENT_SHOWN else ""
        print(f"not sent ({reason}): {shown}{more}", file=sys.stderr)
    if result.problems:
        print(f"{_count(len(result.problems), 'reply', 'replies')} not understood:",
              file=sys.stderr)
        for address, reason in result.problems:
            print(f"  {address}: {reason}", file=sys.stderr)
    return EXIT_OK

