"""The examples that show a script how to handle the bridge, run for real."""

import subprocess
import sys
from pathlib import Path

from helpers import free_tcp_port

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, timeout=60):
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True,
                          text=True, timeout=timeout)


def test_start_reason_names_the_first_error_line():
    result = run_example("start_reason.py", "127.0.0.1", f"nats://127.0.0.1:{free_tcp_port()}")
    assert result.returncode == 1
    assert result.stdout == ("the bridge did not start: "
                             "Error connecting to NATS: No server available for connection\n")
    # What was captured is passed on to standard error as well.
    assert "[ERROR] Failed to initialize NATS" in result.stderr


def test_start_reason_when_the_bridge_starts(device, nats_server, free_udp_port):
    dev = device(t2o_size=8)
    result = run_example("start_reason.py", dev.address, nats_server.url, str(free_udp_port()))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("started: <Morvalin running=True"), result.stdout
    assert "[INFO] Bridge started successfully" in result.stderr
