"""The configuration file: every problem named by table or device and key, all at
once, nothing connected; the example file, the documented schema, the CLI."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time

import pytest

from gateway_helpers import REPO
from morvalin_gateway.config import TABLES, ConfigError, parse, split_credentials
from test_nats_credentials import CASES as MODULE_CREDENTIAL_CASES

NATS = '[nats]\nurl = "nats://127.0.0.1:4222"\nsubject_prefix = "plant.l1"\n'
DEV_A = '[[device]]\nname = "a"\naddress = "127.0.0.2"\nport = 2301\n'
DEV_B = '[[device]]\nname = "b"\naddress = "127.0.0.3"\nport = 2302\n'


def problems(text: str) -> list[str]:
    with pytest.raises(ConfigError) as caught:
        parse(text, "plant.toml")
    return [p.removeprefix("plant.toml: ") for p in caught.value.problems]


# (what is wrong, file text, the one problem expected)
CASES = [
    ("unknown device key", NATS + DEV_A + "rpi = 1000\n",
     "device 'a', key 'rpi': unknown key"),
    ("unknown nats key", NATS + "subjct = 'x'\n" + DEV_A, "[nats], key 'subjct': unknown key"),
    ("unknown gateway key", "[gateway]\nretry = 5\n" + NATS + DEV_A,
     "[gateway], key 'retry': unknown key"),
    ("unknown table", "[metrics]\nport = 1\n" + NATS + DEV_A, "[metrics]: unknown table"),
    ("string for an integer", NATS + DEV_A + "rpi_us = '1000'\n",
     "device 'a', key 'rpi_us': must be an integer (got '1000')"),
    ("float for an integer", NATS + DEV_A + "t2o_size = 8.0\n",
     "device 'a', key 't2o_size': must be an integer (got 8.0)"),
    ("bool for an integer", NATS + DEV_A + "t2o_size = true\n",
     "device 'a', key 't2o_size': must be an integer (got True)"),
    ("integer for a string", NATS + '[[device]]\nname = "a"\naddress = 10\n',
     "device 'a', key 'address': must be a string (got 10)"),
    ("rpi 0", NATS + DEV_A + "rpi_us = 0\n",
     "device 'a', key 'rpi_us': must be an integer from 1 to 4294967295 (got 0)"),
    ("t2o_size past one datagram", NATS + DEV_A + "t2o_size = 1453\n",
     "device 'a', key 't2o_size': must be an integer from 0 to 1452 (got 1453)"),
    ("multiplier 8", NATS + DEV_A + "connection_timeout_multiplier = 8\n",
     "device 'a', key 'connection_timeout_multiplier': must be an integer from 0 to 7 (got 8)"),
    ("port 0", NATS + '[[device]]\nname = "a"\naddress = "127.0.0.2"\nport = 0\n',
     "device 'a', key 'port': must be an integer from 1 to 65535 (got 0)"),
    ("assembly 256", NATS + DEV_A + "config_assembly = 256\no2t_assembly = 1\nt2o_assembly = 2\n",
     "device 'a', key 'config_assembly': must be an integer from 0 to 255 (got 256)"),
    ("retry 0", "[gateway]\nretry_interval_s = 0\n" + NATS + DEV_A,
     "[gateway], key 'retry_interval_s': must be a number from 0.1 to 3600 (got 0)"),
    ("longest retry below the first", "[gateway]\nretry_interval_s = 60\nretry_max_interval_s = 30\n"
     + NATS + DEV_A, "[gateway], key 'retry_max_interval_s': must not be shorter than "
     "retry_interval_s (60) (got 30)"),
    ("metrics port 70000", "[gateway]\nmetrics_port = 70000\n" + NATS + DEV_A,
     "[gateway], key 'metrics_port': must be an integer from 1 to 65535 (got 70000)"),
    ("metrics address not an IP", "[gateway]\nmetrics_address = 'localhost'\n" + NATS + DEV_A,
     "[gateway], key 'metrics_address': must be an IP address (got 'localhost')"),
    ("unknown preset", NATS + DEV_A + "preset = 'S7'\n",
     "device 'a', key 'preset': must be one of 'TR62K', 'ClipX' (got 'S7')"),
    ("preset and assemblies", NATS + DEV_A + "preset = 'ClipX'\nt2o_assembly = 100\n",
     "device 'a', key 't2o_assembly': give either 'preset' or the three assembly keys"),
    ("two assemblies of three", NATS + DEV_A + "config_assembly = 1\nt2o_assembly = 100\n",
     "device 'a', key 'o2t_assembly': required with 'config_assembly' and 't2o_assembly'"),
    ("unknown format", NATS + DEV_A + "format = 'xml'\n",
     "device 'a', key 'format': must be one of 'binary', 'json' (got 'xml')"),
    ("duplicate name", NATS + DEV_A + DEV_B.replace('"b"', '"a"'),
     "device 'a' (#2), key 'name': name 'a' already used by device 'a' (#1)"),
    ("same local port", NATS + DEV_A + DEV_B.replace("2302", "2301"),
     "device 'b', key 'port': local port 2301 already used by device 'a'"),
    ("same subject", NATS + DEV_A + DEV_B + "subject = 'plant.l1.a'\n",
     "device 'b', key 'subject': subject 'plant.l1.a' already used by device 'a'"),
    ("device subject is the status subject",
     "[gateway]\nstatus_subject = 'plant.l1.a'\n" + NATS + DEV_A,
     "device 'a', key 'subject': 'plant.l1.a' is also [gateway] status_subject"),
    ("name not one subject token", NATS + DEV_A.replace('"a"', '"a.b"'),
     "device 'a.b', key 'name': letters, digits, '_' and '-' only"),
    ("missing name", NATS + '[[device]]\naddress = "127.0.0.2"\n', "device #1, key 'name': required"),
    ("missing address", NATS + '[[device]]\nname = "a"\n', "device 'a', key 'address': required"),
    ("address with a space", NATS + '[[device]]\nname = "a"\naddress = "10.0.0.1 "\n',
     "device 'a', key 'address': must be an IP address or host name"),
    ("no subject and no prefix", '[nats]\nurl = "nats://h:4222"\n' + DEV_A,
     "device 'a', key 'subject': required when [nats] has no subject_prefix"),
    ("empty subject token", NATS + DEV_A + "subject = 'plant..a'\n",
     "device 'a', key 'subject': must not have an empty token"),
    ("wildcard subject", NATS + DEV_A + "subject = 'plant.*'\n",
     "device 'a', key 'subject': must name one subject (no '*' or '>' wildcard tokens)"),
    ("subject with a space", NATS + DEV_A + "subject = 'plant a'\n",
     "device 'a', key 'subject': must not contain white space"),
    ("prefix with a wildcard", NATS.replace("plant.l1", "plant.>") + DEV_A,
     "[nats], key 'subject_prefix': must name one subject"),
    ("URL list", NATS.replace("nats://127.0.0.1:4222", "nats://h1:4222,nats://h2:4222") + DEV_A,
     "[nats], key 'url': must be one URL"),
    ("URL without scheme", NATS.replace("nats://127.0.0.1:4222", "127.0.0.1:4222") + DEV_A,
     "[nats], key 'url': must start with nats:// or tls://"),
    ("no url", '[nats]\nsubject_prefix = "p"\n' + DEV_A, "[nats], key 'url': required"),
    ("no [nats]", DEV_A.replace("port", "subject = 'x'\nport"), "[nats]: required"),
    ("no device", NATS, "[[device]]: at least one device is required"),
    ("[device] instead of [[device]]", NATS + DEV_A.replace("[[device]]", "[device]"),
     "[[device]]: must be an array of tables"),
    ("not TOML", NATS + "[[device]\n", "not valid TOML: "),
    ("delivery unknown", NATS + "delivery = 'acked'\n" + DEV_A,
     "[nats], key 'delivery': must be one of 'core', 'jetstream' (got 'acked')"),
    ("spool without jetstream", NATS + "spool_dir = '/var/tmp'\n" + DEV_A,
     "[nats], key 'spool_dir': only with delivery = \"jetstream\""),
    ("spool dir relative", NATS + "delivery = 'jetstream'\nspool_dir = 'spool'\n" + DEV_A,
     "[nats], key 'spool_dir': must be an absolute path (got 'spool')"),
    ("spool dir a file", NATS + "delivery = 'jetstream'\nspool_dir = '/dev/null'\n" + DEV_A,
     "[nats], key 'spool_dir': exists and is not a directory (got '/dev/null')"),
    ("spool dir not creatable", NATS + "delivery = 'jetstream'\nspool_dir = '/dev/null/s'\n"
     + DEV_A, "[nats], key 'spool_dir': does not exist and cannot be created (/dev/null is not"),
    ("spool size without a spool", NATS + "delivery = 'jetstream'\nspool_max_mb = 10\n" + DEV_A,
     "[nats], key 'spool_max_mb': only with spool_dir"),
    ("spool size 0", NATS + "delivery = 'jetstream'\nspool_dir = '/tmp'\nspool_max_mb = 0\n"
     + DEV_A, "[nats], key 'spool_max_mb': must be a number from 1 to 1048576 (got 0)"),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_problem_names_table_or_device_and_key(text, expected):
    assert [p for p in problems(text)] and problems(text)[0].startswith(expected), problems(text)
    assert len(problems(text)) == 1, problems(text)


def test_every_problem_at_once():
    text = ("[gateway]\nretry_interval_s = -1\n" + NATS + DEV_A + "rpi_us = 'x'\n"
            + DEV_B.replace('"b"', '"a"').replace("2302", "2301") + "colour = 1\n")
    found = problems(text)
    assert len(found) == 5, found
    assert {p.split(":")[0] for p in found} == {
        "[gateway], key 'retry_interval_s'", "device 'a' (#1), key 'rpi_us'",
        "device 'a' (#2), key 'colour'", "device 'a' (#2), key 'name'",
        "device 'a' (#2), key 'port'"}


@pytest.mark.parametrize("url, masked", [
    ('"nats://gw:S3cr/et@h1:4222,nats://h2:4222"', "nats://***@h1:4222,nats://h2:4222"),
    # The client's credentials run to the last '@' even when a "://" follows it.
    ('"gw:S3cr@et://h1:4222"', "***@et://h1:4222"),
    # Not a string: only the kind of value is named.
    ('["nats://bridge:S3cr/et@h1:4222"]', "must be a string (got an array)"),
    ('{ u = "nats://bridge:S3cr@h1:4222" }', "must be a string (got a table)"),
    ("[[1, 'S3cr']]", "must be a string (got an array)"),
    ('"nats://gw:S3cr\\"et@h1:4222"', "the user, password or token must not contain"),
])
def test_a_secret_in_the_url_is_never_shown(url, masked):
    text = NATS.replace('"nats://127.0.0.1:4222"', url)
    shown = "\n".join(problems(text + DEV_A))
    assert "S3cr" not in shown and masked in shown, shown


def test_every_url_the_module_connects_with_passes_and_splits_as_the_client_reads_it():
    """The user information the module's client sends (tests/python's table, each case
    proved against a real server there) passes the check, and the status connection
    gets the same user, password or token from it."""
    for case_id, userinfo, required in MODULE_CREDENTIAL_CASES:
        url = f"nats://{userinfo}@127.0.0.1:4222"
        config = parse(NATS.replace("nats://127.0.0.1:4222", url) + DEV_A)
        assert config.nats_url == url, case_id
        c = split_credentials(url)
        assert c.server == "nats://127.0.0.1:4222", case_id
        got = ("token", c.token) if c.token is not None else ("user", c.user, c.password)
        assert got == required, case_id


@pytest.mark.parametrize("password", ['qu"ote', "back\\slash", "tab\there"])
def test_credentials_the_client_cannot_send_are_refused_with_the_reason(password):
    url = f"nats://gw:{password}@127.0.0.1:4222"
    text = NATS.replace('"nats://127.0.0.1:4222"', json.dumps(url)) + DEV_A
    found = problems(text)
    assert len(found) == 1 and found[0].startswith(
        "[nats], key 'url': the user, password or token must not contain '\"', '\\' or control "
        "characters: the NATS client sends them unescaped"), found
    assert password not in found[0] and "nats://***@127.0.0.1:4222" in found[0]


# (format, subject length in bytes, accepted): the server's default max_control_line
# (4096) holds "<subject> <size>" with 4 digits of size.
SUBJECT_LENGTHS = [("binary", 4091, True), ("binary", 4092, False),
                   ("json", 4091, True), ("json", 4092, False)]


def long_subject(length: int) -> str:
    return ".".join(["x" * 99] * (length // 100) + ["y" * (length % 100 or 1)])[:length]


def test_subject_length_rule_is_the_modules(nats_server, tmp_path):
    """check accepts exactly the subjects the module's start() accepts."""
    script = ["import morvalin", "from helpers import unused_loopback_address, free_udp_port"]
    for fmt, length, accepted in SUBJECT_LENGTHS:
        subject = long_subject(length)
        assert len(subject) == length
        text = NATS + DEV_A + f"format = '{fmt}'\nsubject = '{subject}'\n"
        if accepted:
            assert parse(text).devices[0].subject == subject
        else:
            found = problems(text)
            assert len(found) == 1 and found[0].startswith(
                f"device 'a', key 'subject': is {length} bytes, longer than the "
                f"{length - 1} that the server's default max_control_line (4096) allows"), found
        script.append(f"b = morvalin.Morvalin(unused_loopback_address(), {nats_server.url!r}, "
                      f"{subject!r}, use_binary_format={fmt == 'binary'}, port=free_udp_port())")
        script.append("b.start()")
        script.append("del b")
    done = subprocess.run([sys.executable, "-c", "\n".join(script)], capture_output=True,
                          text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(REPO / "tests" / "python")))
    assert done.returncode == 0, done.stderr
    starts = done.stderr.split("Starting Morvalin...")[1:]
    assert len(starts) == len(SUBJECT_LENGTHS), done.stderr
    for (fmt, length, accepted), log in zip(SUBJECT_LENGTHS, starts):
        assert ("Connected to NATS successfully" in log) == accepted, (fmt, length, log)
        assert (f"Invalid NATS subject: {length} bytes" in log) == (not accepted), (fmt, length)


def test_status_subject_leaves_room_for_the_status_size():
    found = problems("[gateway]\nstatus_subject = '" + long_subject(4088) + "'\n" + NATS + DEV_A)
    assert found[0].startswith("[gateway], key 'status_subject': is 4088 bytes, longer than the "
                               "4087"), found


def plant_text(devices: int) -> str:
    return NATS + "".join(f'[[device]]\nname = "d{i}"\naddress = "10.0.{i // 250}.{i % 250}"\n'
                          f"port = {1000 + i}\n" for i in range(devices))


def test_check_takes_time_in_proportion_to_the_devices():
    """30,000 devices take about ten times as long as 3,000 (a quadratic check took a
    hundred times as long). CPU time; the short one
    the best of three."""
    def cpu_seconds(text, runs):
        best = float("inf")
        for _ in range(runs):
            began = time.process_time()
            assert len(parse(text).devices) > 0
            best = min(best, time.process_time() - began)
        return best

    small, large = cpu_seconds(plant_text(3_000), 3), cpu_seconds(plant_text(30_000), 1)
    print(f"check: 3,000 devices {small:.3f} s, 30,000 devices {large:.3f} s "
          f"(ratio {large / small:.1f})")
    assert large / small < 25


def test_check_piped_into_head_ends_quietly(tmp_path):
    path = tmp_path / "plant.toml"
    path.write_text(plant_text(3_000))
    check = subprocess.Popen([sys.executable, "-m", "morvalin_gateway", "check", str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = check.stdout.readline()
    check.stdout.close()  # what `head -1` does after its line
    code = check.wait(60)
    stderr = check.stderr.read().decode()
    check.stderr.close()
    assert first.startswith(str(path).encode() + b": valid: 3000 devices")
    assert (code, stderr) == (0, "")


def test_delivery_keys(tmp_path):
    assert (parse(NATS + DEV_A).delivery, parse(NATS + DEV_A).spool_dir) == ("core", None)
    spool = tmp_path / "new" / "spool"  # created by the gateway when it first spools
    config = parse(NATS + f"delivery = 'jetstream'\nspool_dir = '{spool}'\nspool_max_mb = 64\n"
                   + DEV_A)
    assert (config.delivery, config.spool_dir, config.spool_max_mb) == ("jetstream", str(spool), 64)


def test_devices_share_port_2222_and_no_other():
    config = parse(NATS + '[[device]]\nname = "a"\naddress = "h1"\n'
                   '[[device]]\nname = "b"\naddress = "h2"\nport = 2222\n')
    assert [d.port for d in config.devices] == [2222, 2222]
    assert problems(NATS + DEV_A + DEV_B.replace("2302", "2301")) == [
        "device 'b', key 'port': local port 2301 already used by device 'a'"]


def test_defaults_and_presets():
    config = parse(NATS + DEV_A + DEV_B + "preset = 'ClipX'\nformat = 'json'\n")
    a, b = config.devices
    assert (config.retry_interval_s, config.retry_max_interval_s, config.metrics_port,
            config.status_subject, config.threads) == (30, 300, None, None, 0)
    assert (a.subject, a.binary, a.t2o_size, a.rpi_us, a.connection_timeout_multiplier) == (
        "plant.l1.a", True, 0, 2000, 5)
    assert (a.config_assembly, a.o2t_assembly, a.t2o_assembly) == (4, 2, 1)
    assert (b.config_assembly, b.o2t_assembly, b.t2o_assembly, b.binary) == (1, 101, 100, False)


def test_example_plant_is_valid():
    config = parse((REPO / "examples" / "plant.toml").read_text())
    assert len(config.devices) == 3 and config.metrics_port


def test_documented_schema_matches_the_code():
    """docs/gateway.md has one table per configuration table, with exactly its keys."""
    text = (REPO / "docs" / "gateway.md").read_text()
    for table, keys in TABLES.items():
        heading = f"### [[{table}]]" if table == "device" else f"### [{table}]"
        section = text.split(heading + "\n", 1)[1].split("\n#", 1)[0]
        documented = re.findall(r"^\| `([a-z_0-9]+)` \|", section, re.MULTILINE)
        assert documented == [k.name for k in keys], table


@pytest.mark.parametrize("text, code, stream, expected", [
    ("", 2, "stderr", "[[device]]: at least one device is required"),
    (NATS + DEV_A, 0, "stdout", "valid: 1 devices"),
])
def test_check_command(tmp_path, text, code, stream, expected):
    path = tmp_path / "plant.toml"
    path.write_text(text)
    done = subprocess.run([sys.executable, "-m", "morvalin_gateway", "check", str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == code, done
    assert expected in getattr(done, stream)
    if code:
        assert done.stderr.rstrip().endswith("nothing was started")


def test_a_device_the_engine_refuses_is_a_configuration_problem():
    """check applies the engine's rules, so this cannot come from a checked file; should
    the two ever differ, the gateway names the device instead of failing with a trace."""
    import dataclasses

    from morvalin_gateway.gateway import Gateway

    config = parse(NATS + DEV_A + DEV_B)
    bad = dataclasses.replace(config.devices[1], subject="plant.l1 b")  # a space
    with pytest.raises(ConfigError) as caught:
        Gateway(dataclasses.replace(config, devices=(config.devices[0], bad)))
    [problem] = caught.value.problems
    assert problem.startswith("<config>: device 'b': the engine refuses it: "), problem
