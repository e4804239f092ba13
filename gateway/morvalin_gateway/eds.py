"""`morvalin-gateway eds FILE.eds`: what the bridge can open on a device, from its
Electronic Data Sheet.

Reads four sections of the file, [Device], [Params], [Assembly] and [Connection
Manager], exactly (one line naming the line number and what was expected when they
cannot be read), and skips every other section unread: real files carry vendor
sections, vendor keywords ("1234_Keyword"), comments after '$' and strings continued
over several lines. Each Connection entry is printed with its kind (exclusive owner,
input only, listen only: bits 24-27 of its trigger and transport field), its O->T and
T->O sizes and real-time formats, its RPI (and the range of the Param it names) and its
path resolved to the configuration, O->T and T->O assembly instances (paths may be
hex bytes, [ParamN] and [AssemN] references, or both). Every point the bridge can open
gets a ready [[device]] block; every reason it cannot is one line.

A parser of our own: the EDS library on PyPI (eds-pie 1.2.0) refuses files with a
vendor keyword such as "1234_Firmware" or a comment between the parts of a continued
string, both common in real files.

Exit status: 0 when the file was read, 2 when it cannot be read.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

EXIT_OK, EXIT_UNREADABLE = 0, 2

SECTIONS_READ = ("device", "params", "assembly", "connection manager")
MAX_STANDARD_T2O = 509  # a standard Forward Open's 9-bit size, less the sequence count
MAX_T2O = 1452  # one unfragmented UDP datagram on Ethernet, less framing and sequence count

# Trigger and transport field (CIP Vol. 1, 7-3.6.9.2): bits 24-27 the application type.
KINDS = ((1 << 26, "exclusive owner"), (1 << 25, "input only"), (1 << 24, "listen only"),
         (1 << 27, "redundant owner"))
CLASS_1, CYCLIC = 1 << 1, 1 << 16
# Connection parameters field: real-time transfer formats in bits 8-10 (O->T) and 12-14
# (T->O); point-to-point in bits 18 (O->T) and 22 (T->O).
FORMATS = {0: "modeless", 1: "zero-length data", 3: "heartbeat", 4: "32-bit run/idle header"}
RUN_IDLE_HEADER = 4
O2T_POINT_TO_POINT, T2O_POINT_TO_POINT = 1 << 18, 1 << 22


class EdsError(Exception):
    """The file cannot be read: one line, with the line number."""


# --- reading ------------------------------------------------------------------------------

@dataclass
class Token:
    kind: str  # "word", "string", ",", ";", "="
    text: str
    line: int


@dataclass
class Entry:
    keyword: str
    fields: list[str | None]  # None: an empty field; strings keep no quotes
    line: int
    quoted: list[bool] = field(default_factory=list)


_HEADER = re.compile(r"^\s*\[([^\]]+)\]\s*(\$.*)?$")


def split_sections(text: str) -> dict[str, list[tuple[int, str]]]:
    """The lines of each section read here, with their numbers, by lower-case name."""
    sections: dict[str, list[tuple[int, str]]] = {}
    current: list[tuple[int, str]] | None = None
    for number, line in enumerate(text.splitlines(), 1):
        m = _HEADER.match(line)
        if m:
            name = " ".join(m[1].split()).lower()
            current = sections.setdefault(name, []) if name in SECTIONS_READ else None
        elif current is not None:
            current.append((number, line))
    return sections


def tokens(lines: list[tuple[int, str]]) -> list[Token]:
    out: list[Token] = []
    for number, line in lines:
        i = 0
        while i < len(line):
            c = line[i]
            if c.isspace():
                i += 1
            elif c == "$":
                break  # a comment to the end of the line
            elif c in ",;=":
                out.append(Token(c, c, number))
                i += 1
            elif c == '"':
                end = line.find('"', i + 1)
                if end < 0:
                    raise EdsError(f"line {number}: expected the closing '\"' of the string "
                                   f"begun in column {i + 1}")
                out.append(Token("string", line[i + 1:end], number))
                i = end + 1
            else:
                m = re.compile(r'[^\s,;="$]+').match(line, i)
                assert m is not None
                out.append(Token("word", m[0], number))
                i = m.end()
    return out


def entries(lines: list[tuple[int, str]], section: str) -> dict[str, Entry]:
    """Keyword = field, field, ...; entries of one section. Adjacent strings are one."""
    found: dict[str, Entry] = {}
    ts = tokens(lines)
    i = 0
    while i < len(ts):
        t = ts[i]
        if t.kind != "word":
            raise EdsError(f"line {t.line}: expected a keyword in [{section}], found {t.text!r}")
        if i + 1 >= len(ts) or ts[i + 1].kind != "=":
            raise EdsError(f"line {t.line}: expected '=' after {t.text} in [{section}]")
        entry = Entry(t.text, [], t.line)
        i += 2
        value: str | None = None
        quoted = False
        last_line = t.line
        while True:
            if i >= len(ts):
                raise EdsError(f"line {last_line}: expected ';' to end {entry.keyword} "
                               f"(begun on line {entry.line})")
            t = ts[i]
            last_line = t.line
            if t.kind in (",", ";"):
                entry.fields.append(value)
                entry.quoted.append(quoted)
                value, quoted = None, False
                i += 1
                if t.kind == ";":
                    break
            elif t.kind == "string" and (value is None or quoted):
                value, quoted = (value or "") + t.text, True
                i += 1
            elif t.kind == "word" and value is None:
                value = t.text
                i += 1
            else:
                raise EdsError(f"line {t.line}: expected ',' or ';' before {t.text!r} in "
                               f"{entry.keyword}")
        found[entry.keyword.lower()] = entry
    return found


# --- the connections ------------------------------------------------------------------------

@dataclass
class Point:
    """One Connection entry as the bridge sees it."""

    keyword: str
    name: str
    kinds: list[str]
    o2t_size: int | None
    o2t_format: str
    t2o_size: int | None
    t2o_format: str
    rpi: int | None
    rpi_range: str
    path: str
    instances: tuple[int, int, int] | None  # configuration, O->T, T->O
    refusals: list[str]
    notes: list[str]
    o2t_assembly_text: str = ""
    t2o_assembly_text: str = ""


@dataclass
class DataSheet:
    product: str
    vendor: int | None
    product_code: int | None
    revision: str
    points: list[Point]


def printable(text: str) -> str:
    """Text from the file as it is safe to print and to put in a TOML comment."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def number(text: str | None) -> int | None:
    if text is None:
        return None
    try:
        return int(text, 0)
    except ValueError:
        return None


class Resolver:
    def __init__(self, params: dict[str, Entry], assemblies: dict[str, Entry]):
        self.params = params
        self.assemblies = assemblies

    def field(self, entry: Entry | None, index: int) -> str | None:
        if entry is None or index >= len(entry.fields):
            return None
        return entry.fields[index]

    def param(self, reference: str) -> Entry | None:
        return self.params.get(reference.lower()) if reference.lower().startswith("param") \
            else None

    def assembly(self, reference: str | None) -> Entry | None:
        if reference is None or not reference.lower().startswith("assem"):
            return None
        return self.assemblies.get(reference.lower())

    def value(self, text: str | None) -> int | None:
        """A number, or a ParamN's default value."""
        if text is None:
            return None
        param = self.param(text)
        return number(self.field(param, 11)) if param is not None else number(text)

    def assembly_size(self, entry: Entry) -> int | None:
        size = self.value(self.field(entry, 2))
        if size is not None:
            return size
        bits, i = 0, 6
        while i < len(entry.fields):
            member_bits = number(entry.fields[i])
            reference = self.field(entry, i + 1)
            if member_bits is None and reference is not None and self.param(reference):
                data_size = number(self.field(self.param(reference), 5))
                member_bits = None if data_size is None else data_size * 8
            if member_bits is None:
                return None
            bits += member_bits
            i += 2
        return bits // 8 if i > 6 else None


def resolve_path(text: str, resolver: Resolver) -> tuple[tuple[int, int, int] | None, str]:
    """(configuration, O->T, T->O) instances of a connection path, or None and why."""
    items: list[tuple[int, bool]] = []  # (value, from a reference)
    for word in text.split():
        reference = word.strip("[]")
        if reference.lower().startswith(("param", "assem")):
            if reference.lower().startswith("assem"):
                if resolver.assembly(reference) is None:
                    return None, f"the path names {reference}, which [Assembly] does not have"
                value = number(reference[5:])
            else:
                if resolver.param(reference) is None:
                    return None, f"the path names {reference}, which [Params] does not have"
                value = resolver.value(reference)
            if value is None:
                return None, f"{reference} in the path has no value"
            items.append((value, True))
        elif re.fullmatch(r"[0-9A-Fa-f]{2}", word):
            items.append((int(word, 16), False))
        else:
            return None, f"the path's {word!r} is neither a hex byte nor a reference"
    values: list[tuple[int, int]] = []  # (segment type 0x20/0x24/0x2C, value)
    i = 0
    while i < len(items):
        segment, _ = items[i]
        if segment == 0x34:  # electronic key: 34 04 and 8 bytes
            i += 10
            continue
        if segment in (0x20, 0x24, 0x2C) and i + 1 < len(items):
            values.append((segment, items[i + 1][0]))
            i += 2
        elif segment in (0x21, 0x25, 0x2D) and i + 1 < len(items):
            if items[i + 1][1]:  # a reference stands for the pad and the 16-bit value
                values.append((segment & 0xFC, items[i + 1][0]))
                i += 2
            elif i + 3 < len(items):
                values.append((segment & 0xFC, items[i + 2][0] | (items[i + 3][0] << 8)))
                i += 4
            else:
                return None, "the path ends inside a 16-bit segment"
        elif segment == 0x80:  # simple data segment (configuration data): the rest
            break
        else:
            return None, f"the path's segment 0x{segment:02X} is not a logical segment " \
                         "the bridge sends"
    kinds = [s for s, _ in values]
    if kinds[:1] != [0x20] or values[0][1] != 0x04:
        return None, "the path does not address the Assembly object (class 0x04)"
    if kinds[1:] != [0x24, 0x2C, 0x2C]:
        return None, "the path does not name a configuration instance and two connection points"
    return (values[1][1], values[2][1], values[3][1]), ""


def read(path: str) -> DataSheet:
    try:
        text = Path(path).read_bytes().decode("latin-1")
    except OSError as e:
        raise EdsError(f"cannot read: {e.strerror or e}") from None
    sections = split_sections(text)
    if "connection manager" not in sections:
        raise EdsError("line 1: expected a [Connection Manager] section; the file has none")
    device = entries(sections.get("device", []), "Device")
    resolver = Resolver(entries(sections.get("params", []), "Params"),
                        entries(sections.get("assembly", []), "Assembly"))
    connections = entries(sections["connection manager"], "Connection Manager")

    def device_field(key: str) -> str | None:
        entry = device.get(key.lower())
        return entry.fields[0] if entry and entry.fields else None

    points = [point(entry, resolver) for key, entry in sorted(
        connections.items(), key=lambda kv: int(kv[0][10:]) if kv[0][10:].isdigit() else 0)
        if re.fullmatch(r"connection\d+", key)]
    return DataSheet(printable(device_field("ProdName") or Path(path).stem),
                     number(device_field("VendCode")), number(device_field("ProdCode")),
                     f"{device_field('MajRev') or '?'}.{device_field('MinRev') or '?'}", points)


def point(entry: Entry, r: Resolver) -> Point:
    f = [*entry.fields, *([None] * max(0, 15 - len(entry.fields)))]
    trigger = number(f[0]) or 0
    parameters = number(f[1]) or 0
    kinds = [text for bit, text in KINDS if trigger & bit]
    o2t_format = FORMATS.get((parameters >> 8) & 7, f"real-time format {(parameters >> 8) & 7}")
    t2o_format_code = (parameters >> 12) & 7
    t2o_format = FORMATS.get(t2o_format_code, f"real-time format {t2o_format_code}")

    def size_of(size_text: str | None, format_text: str | None) -> tuple[int | None, str]:
        assembly = r.assembly(format_text)
        described = ""
        if assembly is not None:
            described = f"{format_text} \"{printable(r.field(assembly, 0) or '')}\""
        size = r.value(size_text)
        if size is None and assembly is not None:
            size = r.assembly_size(assembly)
        return size, described

    o2t_size, o2t_text = size_of(f[3], f[4])
    t2o_size, t2o_text = size_of(f[6], f[7])
    rpi_text = f[5] or f[2]
    rpi, rpi_range = None, ""
    param = r.param(rpi_text) if rpi_text else None
    if param is not None:
        low, high, default = (number(r.field(param, i)) for i in (9, 10, 11))
        rpi = default if default is not None else low
        rpi_range = f"{low} to {high}, {rpi_text}"
    else:
        rpi = number(rpi_text)
    path_text = f[14] or ""
    instances, why = resolve_path(path_text, r) if path_text else (None, "the entry has no path")

    refusals: list[str] = []
    notes: list[str] = []
    if "exclusive owner" in kinds and not {"input only", "listen only"} & set(kinds):
        refusals.append("exclusive owner only: the bridge sends no output data; open an "
                        "input-only or listen-only point of the device instead")
    elif not kinds:
        refusals.append("its trigger and transport field names no application type")
    if "redundant owner" in kinds and len(kinds) == 1:
        refusals.append("redundant owner: the bridge opens input-only or listen-only points")
    if not trigger & CLASS_1:
        refusals.append("not a Class 1 connection")
    if not trigger & CYCLIC:
        refusals.append("not cyclic: the bridge opens cyclic connections")
    if not parameters & T2O_POINT_TO_POINT:
        refusals.append("T\u2192O is multicast only: the bridge opens point-to-point connections")
    if not parameters & O2T_POINT_TO_POINT:
        refusals.append("O\u2192T is not point-to-point: the bridge sends its heartbeat "
                        "point-to-point")
    if t2o_format_code == RUN_IDLE_HEADER:
        refusals.append("the T\u2192O data carries a 32-bit run/idle header: the bridge "
                        "opens T\u2192O without one, so the device's data would not match")
    if instances is None:
        refusals.append(why)
    else:
        for label, value in zip(("configuration", "O\u2192T", "T\u2192O"), instances):
            if value > 255:
                refusals.append(f"{label} instance {value} is above 255: the bridge's "
                                "assembly instances are 8-bit")
    if t2o_size is None:
        refusals.append("the T\u2192O size is not given (neither in the entry nor its assembly)")
    elif t2o_size > MAX_T2O:
        refusals.append(f"the T\u2192O size {t2o_size} bytes is above {MAX_T2O}, the most one "
                        "UDP datagram carries without IP fragmentation on Ethernet")
    elif t2o_size > MAX_STANDARD_T2O:
        notes.append(f"T\u2192O {t2o_size} bytes: opened with a Large Forward Open (devices "
                     "without one refuse it at start)")
    if rpi is None:  # many files leave it to the originator
        notes.append("the entry names no RPI: the block leaves rpi_us commented out (the "
                     "gateway's default is 2000 us); take one the device's manual allows")
    name = printable(entry.fields[12] if len(entry.fields) > 12 and entry.fields[12]
                     else entry.keyword)
    return Point(entry.keyword, name, kinds, o2t_size, o2t_format, t2o_size, t2o_format, rpi,
                 rpi_range, path_text, instances, refusals, notes, o2t_text, t2o_text)


# --- output ---------------------------------------------------------------------------------

def describe(sheet: DataSheet) -> str:
    lines = [f"{sheet.product} (vendor {sheet.vendor}, product code {sheet.product_code}, "
             f"revision {sheet.revision}): {len(sheet.points)} connection"
             f"{'s' * (len(sheet.points) != 1)}"]
    for p in sheet.points:
        lines.append(f"{p.keyword} \"{p.name}\": {', '.join(p.kinds) or 'no application type'}")
        lines.append(f"  O\u2192T {_direction(p.o2t_size, p.o2t_assembly_text, p.o2t_format)}; "
                     f"T\u2192O {_direction(p.t2o_size, p.t2o_assembly_text, p.t2o_format)}")
        rpi = "RPI not named" if p.rpi is None else f"RPI {p.rpi} us"
        if p.rpi_range:
            rpi += f" ({p.rpi_range})"
        where = ""
        if p.instances is not None:
            c, o, t = p.instances
            where = f": configuration {c}, O\u2192T {o}, T\u2192O {t}"
        lines.append(f"  {rpi}; path {p.path or '(none)'}{where}")
        for note in p.notes:
            lines.append(f"  note: {note}")
        for refusal in p.refusals:
            lines.append(f"  cannot open: {refusal}")
        if not p.refusals:
            lines.append("  can open: the [[device]] block below")
    return "\n".join(lines)


def _direction(size: int | None, assembly: str, real_time_format: str) -> str:
    described = ", ".join(filter(None, [assembly, real_time_format]))
    return f"{'?' if size is None else size} bytes ({described})"


def device_blocks(sheet: DataSheet, address: str) -> str:
    blocks = []
    taken: set[str] = set()
    for p in sheet.points:
        if p.refusals or p.instances is None:
            continue
        base = re.sub(r"[^a-z0-9]+", "-", f"{sheet.product} {p.name}".lower()).strip("-")[:60]
        name, n = base or "device", 2
        while name in taken:
            name, n = f"{base}-{n}", n + 1
        taken.add(name)
        c, o, t = p.instances
        blocks.append("\n".join([
            f"# {p.keyword} \"{p.name}\" ({', '.join(p.kinds)})",
            "[[device]]",
            f'name = "{name}"',
            f'address = "{address}"  # the device\'s IP address',
            f"config_assembly = {c}", f"o2t_assembly = {o}", f"t2o_assembly = {t}",
            f"t2o_size = {p.t2o_size}",
            f"rpi_us = {p.rpi}" if p.rpi is not None else "# rpi_us = (not in the EDS file)",
            ""]))
    return "\n".join(blocks)


def add_command(commands: Any) -> None:
    text = "what the bridge can open on a device, from its EDS file"
    sub = commands.add_parser("eds", help=text, description=text)
    sub.add_argument("file", metavar="FILE.eds", help="the device's Electronic Data Sheet")
    sub.add_argument("--address", default="192.0.2.10",
                     help="the device's address, for the [[device]] blocks")
    sub.set_defaults(run_command=command)


def command(args: argparse.Namespace) -> int:
    try:
        sheet = read(args.file)
    except EdsError as e:
        print(f"{args.file}: {e}", file=sys.stderr)
        return EXIT_UNREADABLE
    print(describe(sheet))
    blocks = device_blocks(sheet, args.address)
    if blocks:
        print()
        print(blocks, end="")
    return EXIT_OK
