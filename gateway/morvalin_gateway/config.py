"""The gateway's configuration file: reading, checking, and the schema.

The schema lives in the three key tables below (GATEWAY_KEYS, NATS_KEYS,
DEVICE_KEYS); docs/gateway.md shows the same tables for people, and a test keeps
the two in step. load() reports every problem of a file at once, each naming the
table or device and the key, and never connects to anything.
"""

from __future__ import annotations

import importlib.util
import math
import os
import re
import socket
import sys
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - CPython 3.10
    try:
        import tomli as tomllib
    except ImportError:
        raise SystemExit("morvalin-gateway needs the package tomli on Python 3.10: "
                         "pip install 'morvalin[gateway]'") from None


class _Required:
    def __repr__(self) -> str:
        return "required"


REQUIRED: Any = _Required()
"""Default of a key that must be given."""


@dataclass(frozen=True)
class Key:
    """One key of a table: its kind ("int", "number", "str", "choice"), default
    (REQUIRED, None for "off", or a value), range or choices, and meaning."""

    name: str
    kind: str
    default: Any
    doc: str
    low: float | None = None
    high: float | None = None
    choices: tuple[str, ...] = ()


FORMATS = ("binary", "json")
DELIVERIES = ("core", "jetstream")
PRESETS = ("TR62K", "ClipX")
ASSEMBLY_KEYS = ("config_assembly", "o2t_assembly", "t2o_assembly")

GATEWAY_KEYS = (
    Key("name", "str", None, "this gateway's name in the status messages (default: the host name)"),
    Key("retry_interval_s", "number", 30, "seconds before the second start attempt of a device "
        "that did not start; doubled after each further failure", low=0.1, high=3600),
    Key("retry_max_interval_s", "number", 300, "the longest wait between two start attempts",
        low=0.1, high=86400),
    Key("metrics_port", "int", None, "TCP port of the Prometheus metrics and /healthz "
        "(default: off)", low=1, high=65535),
    Key("metrics_address", "str", "127.0.0.1", "IPv4 or IPv6 address the metrics server "
        "listens on (0.0.0.0: every IPv4 interface; '::': every interface)"),
    Key("status_subject", "str", None, "NATS subject of the periodic status message "
        "(default: off)"),
    Key("status_interval_s", "number", 10, "seconds between two status messages",
        low=0.1, high=3600),
    Key("threads", "int", 0, "servicing threads of the plant engine (0: one per about 50,000 "
        "packets a second of the devices' load, at least 1, at most the cores)", low=0,
        high=1024),
)

NATS_KEYS = (
    Key("url", "str", REQUIRED, "one server URL, nats://host:4222 or tls://host:4222 "
        "(credentials as user:password@ or token@)"),
    Key("subject_prefix", "str", "", "a device's subject is <subject_prefix>.<name> unless it "
        "names its own"),
    Key("format", "choice", "binary", "payload format of every device that names none",
        choices=FORMATS),
    Key("delivery", "choice", "core", "core: a message counts once the server has read it; "
        "jetstream: once a JetStream stream has stored it (acknowledged, with a message ID)",
        choices=DELIVERIES),
    Key("spool_dir", "str", None, "with delivery = \"jetstream\": the directory where each "
        "device's unacknowledged messages go when they outgrow its memory (default: off)"),
    Key("spool_max_mb", "number", 1024, "the most each device's spool holds, in MiB",
        low=1, high=1048576),
)

DEVICE_KEYS = (
    Key("name", "str", REQUIRED, "the device's name: letters, digits, '_' and '-'; the last "
        "token of its default subject and its label in the metrics"),
    Key("address", "str", REQUIRED, "the device's IP address or host name"),
    Key("preset", "choice", None, "assembly instances of a known device (instead of the three "
        "assembly keys; default: TR62K's 4, 2, 1)", choices=PRESETS),
    Key("config_assembly", "int", None, "configuration assembly instance", low=0, high=255),
    Key("o2t_assembly", "int", None, "O->T data assembly instance", low=0, high=255),
    Key("t2o_assembly", "int", None, "T->O data assembly instance", low=0, high=255),
    Key("t2o_size", "int", 0, "T->O data bytes the device sends", low=0, high=1452),
    Key("rpi_us", "int", 2000, "requested packet interval in microseconds, both directions",
        low=1, high=4294967295),
    Key("port", "int", 2222, "local UDP port for this device's data: 2222 is shared by every "
        "device that keeps it; any other port is this device's own", low=1, high=65535),
    Key("connection_timeout_multiplier", "int", 5, "the connection times out after "
        "(4 << value) x rpi_us", low=0, high=7),
    Key("subject", "str", None, "NATS subject (default: <subject_prefix>.<name>)"),
    Key("format", "choice", None, "binary or json (default: [nats] format)", choices=FORMATS),
)

# The local UDP port that devices share (the plant engine tells their T->O data apart
# by connection ID); every other port is one device's own.
SHARED_PORT = 2222

TABLES = {"gateway": GATEWAY_KEYS, "nats": NATS_KEYS, "device": DEVICE_KEYS}


@dataclass(frozen=True)
class Device:
    name: str
    address: str
    subject: str
    binary: bool
    config_assembly: int
    o2t_assembly: int
    t2o_assembly: int
    t2o_size: int
    rpi_us: int
    port: int
    connection_timeout_multiplier: int


@dataclass(frozen=True)
class Config:
    path: str
    name: str
    nats_url: str
    retry_interval_s: float
    metrics_address: str
    metrics_port: int | None
    status_subject: str | None
    status_interval_s: float
    devices: tuple[Device, ...]
    delivery: str = "core"
    spool_dir: str | None = None
    spool_max_mb: float = 1024
    retry_max_interval_s: float = 300.0
    threads: int = 0


class ConfigError(Exception):
    """Every problem of one file, one line each (already prefixed with the file)."""

    def __init__(self, path: str, problems: list[str]):
        self.problems = [f"{path}: {p}" for p in problems]
        super().__init__("\n".join(self.problems))


_DISTRIBUTIONS = {"prometheus_client": "prometheus_client", "nats": "nats-py"}
_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")


def mask_url(url: str) -> str:
    """The URL with its credentials (everything before the last '@' after the
    scheme, which is what the NATS client sends as credentials) as ***."""
    at = url.rfind("@")
    if at < 0:
        return url
    scheme = url.find("://")
    # A "://" after the last '@' is not a scheme: everything before the '@' is hidden.
    start = scheme + 3 if 0 <= scheme < at else 0
    return f"{url[:start]}***{url[at:]}"


@dataclass(frozen=True)
class Credentials:
    """A URL read the way the module's NATS client reads it: the user information
    is everything between "://" and the LAST '@', split into user and password at
    its first ':'; without a password (no ':', or nothing after it) the user part
    is sent as a token. Nothing is percent-decoded. `server` is the URL without
    the user information."""

    server: str
    user: str | None = None
    password: str | None = None
    token: str | None = None


def split_credentials(url: str) -> Credentials:
    scheme, sep, rest = url.partition("://")
    at = rest.rfind("@")
    if not sep or at < 0:
        return Credentials(url)
    userinfo, host = rest[:at], rest[at + 1:]
    server = f"{scheme}://{host}"
    if not userinfo:
        return Credentials(server)
    user, colon, password = userinfo.partition(":")
    if not colon or not password:
        return Credentials(server, token=user or None)
    return Credentials(server, user=user or None, password=password)


# The NATS client writes the CONNECT message's JSON without escaping: a '"', a '\\'
# or a control character in a user, password or token makes the server refuse it
# ("Protocol Error"), while white space and any other character go through.
_UNSENDABLE = re.compile(r'["\\\x00-\x1f]')

# nats-server's default max_control_line: it closes the connection of a client whose
# "PUB <subject> <size>" line is longer than 4096 bytes after "PUB ". The module
# refuses such a subject at start, leaving room for 4 digits of size (a binary
# payload has at most 1454 bytes, a JSON one about 3000); a status message's size
# takes at most 8 digits.
MAX_CONTROL_LINE = 4096
SIZE_DIGITS = {"binary": 4, "json": 4, "status": 8}


def subject_problem(subject: str, size_digits: int = SIZE_DIGITS["json"]) -> str | None:
    """Why the subject cannot be published on, or None."""
    if not subject:
        return "must not be empty"
    if any(c.isspace() or ord(c) < 0x20 or ord(c) == 0x7F for c in subject):
        return "must not contain white space or control characters"
    longest = MAX_CONTROL_LINE - 1 - size_digits
    length = len(subject.encode("utf-8"))
    if length > longest:
        return (f"is {length} bytes, longer than the {longest} that the server's default "
                f"max_control_line ({MAX_CONTROL_LINE}) allows")
    tokens = subject.split(".")
    if any(not t for t in tokens):
        return "must not have an empty token (a leading, trailing or doubled '.')"
    if any(t in ("*", ">") for t in tokens):
        return "must name one subject (no '*' or '>' wildcard tokens)"
    return None


def url_problem(url: str) -> str | None:
    """Why the URL cannot be given to a bridge, or None. The user information may
    hold any character the module's client can send (white space included)."""
    credentials = split_credentials(url)
    secrets = [v for v in (credentials.user, credentials.password, credentials.token) if v]
    if any(_UNSENDABLE.search(v) for v in secrets):
        return ("the user, password or token must not contain '\"', '\\' or control "
                "characters: the NATS client sends them unescaped and the server refuses the "
                "connection")
    rest = credentials.server
    if any(c.isspace() or ord(c) < 0x20 for c in rest):
        return "must not contain white space or control characters (outside the user " \
               "information)"
    scheme, sep, host = rest.partition("://")
    if not sep or scheme not in ("nats", "tls"):
        return "must start with nats:// or tls://"
    if "," in host:
        return "must be one URL (the client does not split a list; a cluster announces its " \
               "other members by itself)"
    if not host or host.startswith(":"):
        return "has no host"
    return None


def _shown(text: str) -> str:
    """A value as a problem shows it: its repr, shortened when it is long."""
    return repr(text) if len(text) <= 80 else f"{text[:40]!r}... ({len(text)} characters)"


def _device_label(index: int, raw: dict[str, Any] | None, ambiguous: frozenset[str]) -> str:
    """How a problem names a device: device 'press-1', device #3 (no name), or
    device 'a' (#2) for a name that more than one device has."""
    name = raw.get("name") if raw else None
    if isinstance(name, str) and name:
        return f"device {name!r} (#{index})" if name in ambiguous else f"device {name!r}"
    return f"device #{index}"


_KINDS = ((bool, "a boolean"), (int, "an integer"), (float, "a number"), (str, "a string"),
          (list, "an array"), (dict, "a table"))


def _kind_of(value: Any) -> str:
    return next((name for t, name in _KINDS if isinstance(value, t)), "a date or time")


def _check_value(key: Key, value: Any) -> tuple[Any, str | None]:
    """(value, None) when the value fits the key, else (None, problem)."""
    if isinstance(value, (dict, list)):
        # Only its kind: an array or table of URLs would show their credentials.
        got = f"(got {_kind_of(value)})"
    else:
        got = f"(got {value!r})"
    if key.kind in ("int", "number"):
        noun = "an integer" if key.kind == "int" else "a number"
        if isinstance(value, bool) or not isinstance(value, (int, float)) or (
                isinstance(value, float) and (key.kind == "int" or not math.isfinite(value))):
            return None, f"must be {noun} {got}"
        assert key.low is not None and key.high is not None
        if not key.low <= value <= key.high:
            low = int(key.low) if key.kind == "int" else key.low
            high = int(key.high) if key.kind == "int" else key.high
            return None, f"must be {noun} from {low} to {high} {got}"
        return value, None
    if not isinstance(value, str):
        return None, f"must be a string {got}"
    if key.kind == "choice" and value not in key.choices:
        return None, "must be one of " + ", ".join(repr(c) for c in key.choices) + f" {got}"
    return value, None


def _read_table(keys: tuple[Key, ...], raw: Any, where: str,
                problems: list[str]) -> dict[str, Any]:
    """The table's values with defaults filled in; None for a key that has a problem
    (the problem is appended)."""
    if not isinstance(raw, dict):
        problems.append(f"{where}: must be a table")
        return {}
    known = {k.name: k for k in keys}
    for name in raw:
        if name not in known:
            problems.append(f"{where}, key {name!r}: unknown key (known: "
                            + ", ".join(known) + ")")
    values: dict[str, Any] = {}
    for key in keys:
        if key.name not in raw:
            if key.default is REQUIRED:
                problems.append(f"{where}, key {key.name!r}: required")
                values[key.name] = None
            else:
                values[key.name] = key.default
            continue
        value, problem = _check_value(key, raw[key.name])
        if problem:
            problems.append(f"{where}, key {key.name!r}: {problem}")
        values[key.name] = value
    return values


def _presets() -> dict[str, tuple[int, int, int]]:
    from morvalin import devices

    return {name: (getattr(devices, name).CONFIG_ASSEMBLY, getattr(devices, name).O2T_ASSEMBLY,
                   getattr(devices, name).T2O_ASSEMBLY) for name in PRESETS}


def parse(text: str, path: str = "<config>") -> Config:
    """Checks the text of a configuration file; raises ConfigError with every problem."""
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ConfigError(path, [f"not valid TOML: {e}"]) from None
    problems: list[str] = []
    for name in document:
        if name not in TABLES:
            problems.append(f"[{name}]: unknown table (known: [gateway], [nats], [[device]])")

    gateway = _read_table(GATEWAY_KEYS, document.get("gateway", {}), "[gateway]",
                          problems)
    if "nats" not in document:
        problems.append("[nats]: required (with at least url)")
        nats: dict[str, Any] = {k.name: None if k.default is REQUIRED else k.default
                                for k in NATS_KEYS}
    else:
        nats = _read_table(NATS_KEYS, document["nats"], "[nats]", problems)

    url = nats.get("url")
    if url is not None and (problem := url_problem(url)):
        problems.append(f"[nats], key 'url': {problem} (got {mask_url(url)!r})")
    prefix: str | None = nats.get("subject_prefix")
    prefix_problem = subject_problem(prefix) if prefix else None
    if prefix and prefix_problem:
        problems.append(f"[nats], key 'subject_prefix': {prefix_problem} (got {_shown(prefix)})")
    problems.extend(_delivery_problems(nats, document.get("nats")))
    status_subject = gateway.get("status_subject")
    if status_subject is not None and (problem := subject_problem(status_subject,
                                                                  SIZE_DIGITS["status"])):
        problems.append(f"[gateway], key 'status_subject': {problem} "
                        f"(got {_shown(status_subject)})")
    gateway_name = gateway.get("name")
    if gateway_name is not None and not _NAME.fullmatch(gateway_name):
        problems.append(f"[gateway], key 'name': letters, digits, '_' and '-' only, at most 64 "
                        f"(got {gateway_name!r})")
    retry, longest = gateway.get("retry_interval_s"), gateway.get("retry_max_interval_s")
    if retry is not None and longest is not None and longest < retry:
        problems.append(f"[gateway], key 'retry_max_interval_s': must not be shorter than "
                        f"retry_interval_s ({retry:g}) (got {longest!r})")
    metrics_address = gateway.get("metrics_address")
    if metrics_address is not None and not _is_ip(metrics_address):
        problems.append(f"[gateway], key 'metrics_address': must be an IP address "
                        f"(got {metrics_address!r})")

    for key, value, package in (("metrics_port", gateway.get("metrics_port"), "prometheus_client"),
                                ("status_subject", status_subject, "nats")):
        if value is not None and importlib.util.find_spec(package) is None:
            problems.append(f"[gateway], key {key!r}: needs the Python package "
                            f"{_DISTRIBUTIONS[package]} (pip install 'morvalin[gateway]')")

    raw_devices = document.get("device")
    if raw_devices is None:
        problems.append("[[device]]: at least one device is required")
        raw_devices = []
    elif not isinstance(raw_devices, list):
        problems.append("[[device]]: must be an array of tables ([[device]], not [device])")
        raw_devices = []

    presets = _presets()
    devices: list[Device] = []
    first_with: dict[tuple[str, Any], tuple[int, str]] = {}
    names = [raw.get("name") for raw in raw_devices if isinstance(raw, dict)]
    counts = Counter(n for n in names if isinstance(n, str))
    ambiguous = frozenset(n for n, c in counts.items() if c > 1)
    for index, raw in enumerate(raw_devices, start=1):
        before = len(problems)
        where = _device_label(index, raw if isinstance(raw, dict) else None, ambiguous)
        v = _read_table(DEVICE_KEYS, raw, where, problems)
        if not v:
            continue
        name = v["name"]
        if name is not None and not _NAME.fullmatch(name):
            problems.append(f"{where}, key 'name': letters, digits, '_' and '-' only, "
                            f"at most 64 (got {name!r})")
        address = v["address"]
        if address is not None and (not address or len(address) > 253 or any(
                c.isspace() or ord(c) < 0x20 for c in address)):
            problems.append(f"{where}, key 'address': must be an IP address or host name "
                            f"(got {address!r})")
        given = [k for k in ASSEMBLY_KEYS if k in raw]
        assemblies: tuple[int, int, int] = presets["TR62K"]
        if v["preset"] is not None and given:
            problems.append(f"{where}, key {given[0]!r}: give either 'preset' or the three "
                            f"assembly keys, not both")
        elif v["preset"] is not None:
            assemblies = presets[v["preset"]]
        elif given and len(given) < 3:
            missing = [k for k in ASSEMBLY_KEYS if k not in raw]
            problems.append(f"{where}, key {missing[0]!r}: required with "
                            + " and ".join(repr(k) for k in given)
                            + " (give all three assembly keys, or 'preset')")
        elif given:
            assemblies = (v["config_assembly"], v["o2t_assembly"], v["t2o_assembly"])
        fmt = v["format"] if v["format"] is not None else nats.get("format") or "binary"
        subject = v["subject"]
        if subject is None and "subject" not in raw:
            if prefix:
                subject = f"{prefix}.{name}" if name else None
                # (The prefix's own problem is reported once, above.)
                if subject is not None and not prefix_problem and (
                        problem := subject_problem(subject, SIZE_DIGITS[fmt])):
                    problems.append(f"{where}, key 'subject': the default subject "
                                    f"<subject_prefix>.<name> {problem} (got {_shown(subject)})")
                    subject = None
            elif prefix is not None and name is not None:
                problems.append(f"{where}, key 'subject': required when [nats] has no "
                                f"subject_prefix")
        elif subject is not None and (problem := subject_problem(subject, SIZE_DIGITS[fmt])):
            problems.append(f"{where}, key 'subject': {problem} (got {_shown(subject)})")
            subject = None

        # A device whose name is taken already has its default subject taken too:
        # one line about the name says it.
        duplicate_name = False
        for key, value, what in (("name", name, "name"), ("port", v["port"], "local port"),
                                 ("subject", subject, "subject")):
            if value is None or (key == "subject" and duplicate_name and "subject" not in raw):
                continue
            if key == "port" and value == SHARED_PORT:
                continue
            first = first_with.setdefault((key, value), (index, where))
            if first[0] != index:
                duplicate_name |= key == "name"
                problems.append(f"{where}, key {key!r}: {what} {value!r} already used by "
                                f"{first[1]}")
        if subject is not None and subject == status_subject:
            problems.append(f"{where}, key 'subject': {subject!r} is also [gateway] "
                            f"status_subject")
        if len(problems) == before:
            devices.append(Device(
                name=name, address=address, subject=subject, binary=fmt == "binary",
                config_assembly=assemblies[0], o2t_assembly=assemblies[1],
                t2o_assembly=assemblies[2], t2o_size=v["t2o_size"], rpi_us=v["rpi_us"],
                port=v["port"], connection_timeout_multiplier=v["connection_timeout_multiplier"]))
    if isinstance(document.get("device"), list) and not raw_devices:
        problems.append("[[device]]: at least one device is required")

    if problems:
        raise ConfigError(path, problems)
    assert isinstance(url, str)
    return Config(path=path, name=gateway["name"] or socket.gethostname(), nats_url=url,
                  retry_interval_s=float(gateway["retry_interval_s"]),
                  metrics_address=gateway["metrics_address"],
                  metrics_port=gateway["metrics_port"], status_subject=status_subject,
                  status_interval_s=float(gateway["status_interval_s"]), devices=tuple(devices),
                  delivery=nats["delivery"], spool_dir=nats["spool_dir"],
                  spool_max_mb=float(nats["spool_max_mb"]),
                  retry_max_interval_s=float(gateway["retry_max_interval_s"]),
                  threads=gateway["threads"])


def spool_dir_problem(path: str) -> str | None:
    """What keeps the gateway from keeping a spool in `path` (None: nothing): it must be
    absolute, and a directory it can write, or one it can create."""
    if not path.startswith("/"):
        return "must be an absolute path"
    p = Path(path)
    if p.exists():
        if not p.is_dir():
            return "exists and is not a directory"
        if not os.access(p, os.W_OK | os.X_OK):
            return "is not writable by this user"
        return None
    parent = p.parent
    while not parent.exists():
        parent = parent.parent
    if not parent.is_dir() or not os.access(parent, os.W_OK | os.X_OK):
        return (f"does not exist and cannot be created ({parent} is not a directory this user "
                "can write)")
    return None


def _delivery_problems(nats: dict[str, Any], raw: Any) -> list[str]:
    problems = []
    spool_dir = nats.get("spool_dir")
    given = raw if isinstance(raw, dict) else {}
    if spool_dir is not None and nats.get("delivery") != "jetstream":
        problems.append("[nats], key 'spool_dir': only with delivery = \"jetstream\" (core "
                        "publishing keeps nothing to spool)")
    elif spool_dir is not None and (problem := spool_dir_problem(spool_dir)):
        problems.append(f"[nats], key 'spool_dir': {problem} (got {spool_dir!r})")
    if "spool_max_mb" in given and spool_dir is None:
        problems.append("[nats], key 'spool_max_mb': only with spool_dir")
    return problems


def _is_ip(text: str) -> bool:
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, text)
            return True
        except OSError:
            pass
    return False


def load(path: str | Path) -> Config:
    """Reads and checks a configuration file; raises ConfigError with every problem."""
    shown = str(path)
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise ConfigError(shown, [f"cannot read: {e}"]) from None
    return parse(text, shown)
