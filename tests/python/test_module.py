"""The module's surface: attributes, the constructor's arguments, the status text
and the presets. Nothing here opens a socket or starts a thread."""

import re
import subprocess
import sys
import traceback
from pathlib import Path

if sys.version_info >= (3, 11):
    import tomllib
else:  # the test extra brings tomli
    import tomli as tomllib

import pytest

import morvalin
from morvalin import Morvalin, devices

NEW_STATUS = "<Morvalin running=False received=0 published=0 reconnects=0>"
REQUIRED = ("192.0.2.10", "nats://127.0.0.1:4222", "plc.data")


def created_line(text):
    """The constructor's info line from captured standard error."""
    lines = [l for l in text.splitlines() if "Morvalin created - PLC: " in l]
    assert len(lines) == 1, text
    return lines[0].split("] ", 1)[1]


def test_module_has_exactly_its_attributes_in_order():
    own = [k for k in vars(morvalin) if k not in
           ("__name__", "__package__", "__loader__", "__spec__", "__file__")]
    assert own == ["__doc__", "Morvalin", "devices", "__version__", "__author__",
                   "DeviceStats", "Plant"]
    assert morvalin.__doc__ == "Morvalin - Bridge between EtherNet/IP and NATS"
    assert morvalin.__version__ == "1.3.2"
    assert morvalin.__author__ == "The morvalin authors"


def test_license_and_package_name_the_same_authors():
    root = Path(__file__).resolve().parents[2]
    assert "Copyright (c) 2026 The morvalin authors\n" in (root / "LICENSE").read_text()
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    assert project["authors"] == [{"name": morvalin.__author__}]


def test_class_attributes_come_in_binding_order_with_their_docstrings():
    names = [k for k in vars(Morvalin) if not k.startswith("_") or k in ("__init__", "__repr__")]
    assert names == ["__init__", "start", "stop", "is_running", "get_published_count",
                     "get_received_count", "get_reconnect_count", "__repr__"]
    assert Morvalin.__qualname__ == "Morvalin" and Morvalin.__module__ == "morvalin"
    docs = {
        "start": "Start the bridge: connect to NATS, open EIP connection and start the thread"
                 "\n\nReturns:\n    bool: True if started successfully, False on error",
        "stop": "Stop the bridge: close EIP connection, disconnect from NATS and stop the thread",
        "is_running": "Check if the bridge is running\n\nReturns:\n    bool: True if active, "
                      "False if stopped",
        "get_published_count": "Get the number of messages published to NATS\n\nReturns:\n"
                               "    int: Count of sent messages",
        "get_received_count": "Get the number of messages received from the PLC\n\nReturns:\n"
                              "    int: Count of received messages",
        "get_reconnect_count": "Get the number of automatic reconnections\n\nReturns:\n"
                               "    int: Count of reconnections",
    }
    for name, doc in docs.items():
        # pybind11 puts its generated signature line in front of our text.
        assert getattr(Morvalin, name).__doc__.endswith(doc + "\n"), name


def test_constructor_docstring_is_its_fourteen_lines():
    doc = Morvalin.__init__.__doc__
    own = doc[doc.index("Bridge constructor"):].rstrip("\n")
    lines = own.split("\n")
    assert len(lines) == 14
    assert lines[:3] == ["Bridge constructor", "", "Args:"]
    assert re.fullmatch(r"    plc_address \(str\): PLC IP address \(e\.g\. '\d+\.\d+\.\d+\.\d+'\)",
                        lines[3])
    assert re.fullmatch(r"    nats_url \(str\): NATS server URL \(e\.g\. 'nats://\d+\.\d+\.\d+\.\d+"
                        r":4222'\)", lines[4])
    assert lines[5:] == [
        "    nats_subject (str): NATS subject/topic (e.g. 'plc.data')",
        "    use_binary_format (bool): True for binary, False for JSON (default: True)",
        "    config_assembly (int): Configuration assembly instance (default: 4)",
        "    o2t_assembly (int): O2T data assembly instance (default: 2)",
        "    t2o_assembly (int): T2O data assembly instance (default: 1)",
        "    t2o_size (int): T2O connection size in bytes (default: 0)",
        "    rpi (int): Requested Packet Interval in microseconds, applied to both O2T and T2O "
        "(default: 2000)",
        "    port (int): Local UDP port for receiving implicit I/O data (default: 2222). Use "
        "different ports for parallel bridges",
        "    connection_timeout_multiplier (int): CIP connection timeout multiplier (0-7). "
        "Timeout = (4 << value) x RPI (default: 5)",
    ]


def test_defaults_reach_the_bridge_and_a_new_bridge_is_stopped_with_zero_counts(capfd):
    bridge = Morvalin(*REQUIRED)
    assert created_line(capfd.readouterr().err) == (
        "Morvalin created - PLC: 192.0.2.10 NATS: nats://127.0.0.1:4222 Subject: plc.data "
        "Format: Binary Assemblies: config=4 o2t=2 t2o=1 t2oSize=0 rpi=2000 port=2222 "
        "timeoutMultiplier=5")
    assert repr(bridge) == str(bridge) == NEW_STATUS
    assert bridge.is_running() is False
    for count in (bridge.get_published_count(), bridge.get_received_count(),
                  bridge.get_reconnect_count()):
        assert type(count) is int and count == 0


class Index:
    """A numeric object that is not a float: converted with int()."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


# (keyword arguments beyond the three strings, expected tail of the created line)
ACCEPTED = [
    pytest.param({}, "Format: Binary Assemblies: config=4 o2t=2 t2o=1 t2oSize=0 rpi=2000 "
                 "port=2222 timeoutMultiplier=5", id="defaults"),
    pytest.param({"connection_timeout_multiplier": 200, "rpi": 0},
                 "Format: Binary Assemblies: config=4 o2t=2 t2o=1 t2oSize=0 rpi=0 port=2222 "
                 "timeoutMultiplier=200", id="odd-values-stored-unchanged"),
    pytest.param({"use_binary_format": None}, "Format: JSON", id="none-is-json"),
    pytest.param({"use_binary_format": 0}, "Format: JSON", id="zero-is-json"),
    pytest.param({"use_binary_format": 2}, "Format: Binary", id="two-is-binary"),
    pytest.param({"use_binary_format": False}, "Format: JSON", id="false-is-json"),
    pytest.param({"use_binary_format": Truthy(False)}, "Format: JSON", id="dunder-bool"),
    pytest.param({"config_assembly": 65, "o2t_assembly": 100, "t2o_assembly": 255},
                 "config=65 o2t=100 t2o=255", id="8-bit-values-are-numbers-not-letters"),
    pytest.param({"t2o_size": 65535, "rpi": 4294967295, "port": 65535},
                 "t2oSize=65535 rpi=4294967295 port=65535", id="upper-bounds"),
    pytest.param({"port": True, "config_assembly": Index(7)}, "config=7", id="bool-and-index"),
    pytest.param({"connection_timeout_multiplier": 7, "t2o_assembly": 1, "rpi": 10000,
                  "use_binary_format": True, "port": 2300},
                 "rpi=10000 port=2300 timeoutMultiplier=7", id="keywords-in-any-order"),
]


@pytest.mark.parametrize("kwargs, tail", ACCEPTED)
def test_accepted_arguments_reach_the_bridge_unchanged(capfd, kwargs, tail):
    bridge = Morvalin(*REQUIRED, **kwargs)
    assert tail in created_line(capfd.readouterr().err)
    assert repr(bridge) == NEW_STATUS


def test_all_eleven_arguments_by_position_and_bytes_for_strings(capfd):
    Morvalin(b"10.0.0.7", bytearray(b"nats://h:1"), "s", False, 1, 101, 100, 8, 500, 2301, 3)
    assert created_line(capfd.readouterr().err) == (
        "Morvalin created - PLC: 10.0.0.7 NATS: nats://h:1 Subject: s Format: JSON "
        "Assemblies: config=1 o2t=101 t2o=100 t2oSize=8 rpi=500 port=2301 timeoutMultiplier=3")


REFUSED = [
    pytest.param((), {}, id="no-arguments"),
    pytest.param(REQUIRED[:2], {}, id="missing-subject"),
    pytest.param(REQUIRED, {"config_assembly": 256}, id="assembly-256"),
    pytest.param(REQUIRED, {"port": 65536}, id="port-65536"),
    pytest.param(REQUIRED, {"t2o_size": -1}, id="negative-size"),
    pytest.param(REQUIRED, {"rpi": 2000.0}, id="float-rpi"),
    pytest.param(REQUIRED, {"rpi": 4294967296}, id="rpi-above-32-bit"),
    pytest.param(REQUIRED, {"connection_timeout_multiplier": "5"}, id="str-multiplier"),
    pytest.param(REQUIRED, {"port": None}, id="none-port"),
    pytest.param(REQUIRED, {"use_binary_format": "yes"}, id="str-format"),
    pytest.param(REQUIRED, {"use_binary_format": []}, id="list-format"),
    pytest.param((None,) + REQUIRED[1:], {}, id="none-address"),
    pytest.param((5,) + REQUIRED[1:], {}, id="int-address"),
    pytest.param(("\udcff",) + REQUIRED[1:], {}, id="unencodable-address"),
    pytest.param(REQUIRED, {"colour": "red"}, id="unknown-keyword"),
]


@pytest.mark.parametrize("args, kwargs", REFUSED)
def test_refused_arguments_raise_type_error_and_create_and_log_nothing(capfd, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Morvalin(*args, **kwargs)
    assert capfd.readouterr().err == ""


SECRET_URL = "nats://alice:s3cr3t-Pw@127.0.0.1:4222"
MASKED_URL = "nats://***@127.0.0.1:4222"


@pytest.mark.parametrize("make", [
    pytest.param(lambda url: (("192.0.2.1", url, "s"), {"t2o_size": 70000}), id="size-70000"),
    pytest.param(lambda url: (("192.0.2.1", url, "s"), {"port": 70000}), id="port-70000"),
    pytest.param(lambda url: (("192.0.2.1", url, "s", True, 4, 2, 1, 0, 2000, 70000), {}),
                 id="all-positional"),
    pytest.param(lambda url: (("192.0.2.1",), {"nats_url": url, "nats_subject": "s", "rpi": -1}),
                 id="url-as-keyword"),
    pytest.param(lambda url: (("192.0.2.1", url.encode(), "s"), {"port": 70000}), id="url-as-bytes"),
    pytest.param(lambda url: (("192.0.2.1", bytearray(url.encode()), "s"), {"port": 70000}),
                 id="url-as-bytearray"),
])
def test_type_error_masks_the_url_as_the_log_does_and_keeps_the_rest(make):
    args, kwargs = make(SECRET_URL)
    with pytest.raises(TypeError) as secret:
        Morvalin(*args, **kwargs)
    masked_args, masked_kwargs = make(MASKED_URL)
    with pytest.raises(TypeError) as plain:
        Morvalin(*masked_args, **masked_kwargs)
    assert type(secret.value) is TypeError
    assert "s3cr3t" not in str(secret.value) and "alice" not in str(secret.value)
    # Word for word what a URL without the credentials gives: only the URL changed.
    assert str(secret.value) == str(plain.value)
    assert "incompatible constructor arguments" in str(secret.value)
    assert "***@127.0.0.1:4222" in str(secret.value).split("Invoked with: ")[1]
    assert secret.value.__context__ is None and secret.value.__cause__ is None
    assert "s3cr3t" not in "".join(traceback.format_exception(secret.value))


def test_type_error_of_a_subclass_masks_the_url_too():
    class Mine(Morvalin):
        pass

    with pytest.raises(TypeError, match="incompatible constructor arguments") as error:
        Mine("192.0.2.1", SECRET_URL, "s", port=70000)
    assert "s3cr3t" not in str(error.value) and MASKED_URL in str(error.value)


@pytest.mark.parametrize("method", ["start", "stop", "is_running", "get_published_count",
                                    "get_received_count", "get_reconnect_count"])
def test_methods_take_no_arguments(method):
    bridge = Morvalin(*REQUIRED)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(bridge, method)(1)


def test_instances_have_no_attribute_dictionary():
    bridge = Morvalin(*REQUIRED)
    with pytest.raises(AttributeError):
        bridge.colour = "red"
    assert not hasattr(bridge, "__dict__")


def test_subclass_overrides_change_only_what_python_sees():
    class Loud(Morvalin):
        def is_running(self):
            return "overridden"

    bridge = Loud(*REQUIRED)
    assert bridge.is_running() == "overridden"
    assert repr(bridge) == NEW_STATUS


def test_stopping_a_bridge_that_never_started_only_warns(capfd):
    bridge = Morvalin(*REQUIRED)
    capfd.readouterr()
    assert bridge.stop() is None
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "[WARNING] Bridge is already stopped" in err
    assert not bridge.is_running()


def test_dropping_a_stopped_bridge_writes_nothing(capfd):
    bridge = Morvalin(*REQUIRED)
    capfd.readouterr()
    del bridge
    assert capfd.readouterr().err == ""


def test_presets_are_read_only_class_constants():
    assert devices.__doc__ == "Assembly presets for known EIP devices"
    assert devices.__name__ == "morvalin.devices"
    assert devices.__file__ == morvalin.__file__
    assert [k for k in vars(devices) if not k.startswith("__")] == ["TR62K", "ClipX"]
    assert devices.TR62K.__doc__ == "Assembly presets for the TR62K device"
    assert devices.ClipX.__doc__ == "Assembly presets for the HBK ClipX device"
    table = {devices.TR62K: (4, 2, 1), devices.ClipX: (1, 101, 100)}
    for cls, values in table.items():
        got = (cls.CONFIG_ASSEMBLY, cls.O2T_ASSEMBLY, cls.T2O_ASSEMBLY)
        assert got == values and all(type(v) is int for v in got)
        assert cls.__module__ == "morvalin.devices"
        with pytest.raises(TypeError, match=re.escape(
                f"morvalin.devices.{cls.__name__}: No constructor defined!")):
            cls()
        for name in ("CONFIG_ASSEMBLY", "O2T_ASSEMBLY", "T2O_ASSEMBLY"):
            with pytest.raises(AttributeError):
                setattr(cls, name, 9)
        assert (cls.CONFIG_ASSEMBLY, cls.O2T_ASSEMBLY, cls.T2O_ASSEMBLY) == values


def test_import_of_the_submodule_yields_the_same_object():
    out = subprocess.run(
        [sys.executable, "-c",
         "import morvalin.devices as d, morvalin, sys; "
         "print(d is morvalin.devices is sys.modules['morvalin.devices'])"],
        capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "True"


def test_presets_give_the_same_line_as_the_numbers(capfd):
    # An address of its own: the default line has been written more than ten times
    # in the last second by the tests before, and the log folds such repeats.
    required = ("192.0.2.47",) + REQUIRED[1:]
    p = devices.ClipX
    Morvalin(*required, config_assembly=p.CONFIG_ASSEMBLY, o2t_assembly=p.O2T_ASSEMBLY,
             t2o_assembly=p.T2O_ASSEMBLY)
    assert "config=1 o2t=101 t2o=100 " in created_line(capfd.readouterr().err)
    t = devices.TR62K
    Morvalin(*required, config_assembly=t.CONFIG_ASSEMBLY, o2t_assembly=t.O2T_ASSEMBLY,
             t2o_assembly=t.T2O_ASSEMBLY)
    with_presets = created_line(capfd.readouterr().err)
    Morvalin(*required)
    assert created_line(capfd.readouterr().err) == with_presets


@pytest.mark.parametrize("url, secret", [
    ("nats://alice:s3cr3t@127.0.0.1:4222", "s3cr3t"),
    ("nats://T0K3N@127.0.0.1:4222", "T0K3N"),
    ("nats://127.0.0.1:1,nats://bob:pw9@127.0.0.1:2", "pw9"),
])
def test_constructor_line_masks_credentials(capfd, url, secret):
    Morvalin("192.0.2.1", url, "s")
    line = created_line(capfd.readouterr().err)
    assert secret not in line and "***@127.0.0.1" in line
