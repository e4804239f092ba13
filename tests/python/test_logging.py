"""The log threshold from MORVALIN_LOG_LEVEL, read when the module is imported."""

import os
import subprocess
import sys

import pytest

from helpers import parse_log

SCRIPT = ("import morvalin\n"
          "morvalin.Morvalin('192.0.2.1', 'nats://127.0.0.1:1', 'plc.data')\n")
CREATED = "Morvalin created - PLC: 192.0.2.1 "


def run(level):
    env = {k: v for k, v in os.environ.items() if k != "MORVALIN_LOG_LEVEL"}
    if level is not None:
        env["MORVALIN_LOG_LEVEL"] = level
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return parse_log(done.stderr)


@pytest.mark.parametrize("level, info_shown", [
    (None, True), ("", True), ("info", True), ("debug", True), ("DEBUG", True),
    ("warning", False), ("error", False), ("off", False),
])
def test_threshold_decides_whether_the_info_line_is_written(level, info_shown):
    log = run(level)
    assert [lv for lv, m in log if m.startswith(CREATED)] == (["INFO"] if info_shown else [])
    assert not [line for line in log if line[0] == "WARNING"]


def test_unknown_level_is_named_on_one_warning_line_and_the_default_stays():
    log = run("verbose")
    assert log[0] == ("WARNING", "Unknown MORVALIN_LOG_LEVEL 'verbose' (use error, warning, "
                                 "info, debug or off); keeping the threshold at INFO")
    assert len(log) == 2 and log[1][1].startswith(CREATED)


def test_debug_shows_the_per_packet_lines(nats_server, device, bridge_process, subject):
    dev = device(t2o_size=4)
    bridge = bridge_process(dev.address, nats_server.url, subject, t2o_size=4, rpi=10000,
                            port=dev.free_udp_port(), env={"MORVALIN_LOG_LEVEL": "debug"})
    assert bridge.start() is True
    bridge.wait_received(3)
    bridge.stop()
    debug = [m for lv, m in bridge.log() if lv == "DEBUG"]
    assert any(m.startswith("EIP RX [1] seq=") for m in debug), debug[:5]
    assert "Published to NATS [1]: 4 bytes (binary)" in debug


FORK_SCRIPT = r"""
import os, signal, sys, time
import morvalin

def flood(address):
    for _ in range(15):  # the same constructor line 15 times: 5 are folded
        morvalin.Morvalin(address, "nats://127.0.0.1:1", "plc.data")

flood("192.0.2.1")  # the parent's fold reporter is running from here on
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a child that hangs at exit does not outlive the test
    flood("192.0.2.2")
    time.sleep(1.3)  # the child's own reporter writes its count
    sys.exit(0)      # a normal exit: static destructors, the reporter is joined
_, status = os.waitpid(pid, 0)
time.sleep(0.3)
print("child", os.waitstatus_to_exitcode(status))
"""


def test_folding_goes_on_in_a_forked_child_and_both_exit_cleanly(run_script):
    done = run_script(FORK_SCRIPT, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "child 0", done.stderr
    reports = [m for _, m in parse_log(done.stderr) if "(repeated 5 times in the last 1 s)" in m]
    assert sorted(m.split(" NATS:")[0] for m in reports) == [
        "Morvalin created - PLC: 192.0.2.1", "Morvalin created - PLC: 192.0.2.2"], done.stderr
