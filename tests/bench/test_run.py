"""The benchmark harness: the ports it hands out, and a run for real in its shortest
form (every part it reports on must still work, with nothing lost at 1 kHz on either
side)."""

import importlib.util
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _bench_run():
    """bench/run.py as a module, without putting bench/ on the import path."""
    found = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_free_port_is_free_on_every_address_and_handed_out_once():
    """A gateway binds its device's port on every address, and a simulated device holds
    its I/O port on a loopback address of its own: a port held there is not free. Nor is
    a port handed out before (not bound yet by whoever got it)."""
    run = _bench_run()
    held = []
    try:
        # Every 50th port from 20000 up and 200 the kernel picks (of its ~28,000 ephemeral
        # ports): wherever free_port looks, some of the ports there are held.
        for port in [*range(20000, 32768, 50), *[0] * 200]:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            try:
                s.bind(("127.9.9.9", port))
            except OSError:
                pass  # someone else's: taken all the same
        taken = {s.getsockname()[1] for s in held} - {0}
        udp = [run.free_port(socket.SOCK_DGRAM) for _ in range(2000)]
    finally:
        for s in held:
            s.close()
    tcp = [run.free_port() for _ in range(2000)]
    assert sorted(taken & set(udp)) == []
    assert len(set(udp)) == len(udp) and len(set(tcp)) == len(tcp)


@pytest.mark.slow
def test_a_smoke_run_measures_every_side_and_prints_the_table(tmp_path):
    devsim = os.environ.get("MORVALIN_DEVSIM")
    if not devsim or not os.access(devsim, os.X_OK):
        pytest.skip("morvalin-devsim not available (set MORVALIN_DEVSIM)")
    env = dict(os.environ)
    env.setdefault("MORVALIN_NATIVE", str(Path(devsim).parents[2]))  # .../tools/devsim/x
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--smoke", "--out",
                           str(tmp_path)], capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stdout + done.stderr

    results = json.loads((tmp_path / "results.json").read_text())
    assert results["mode"] == "smoke"
    assert results["floor"]["latency"]["wakes"] > 0
    assert results["floor"]["idle_128"]["threads"] == 128
    [step] = results["throughput"]
    assert set(step["runs"]) == {"bridge", "reference", "reference+o2t"}
    for side, runs in step["runs"].items():
        for run in runs:
            assert run["sent"] > 0, side
            assert (run["lost"], run["reconnects"], run["duplicates"]) == (0, 0, 0), (side, run)
    # The bridge kept the device's O->T watchdog fed; the heartbeat reference sent too.
    bridge = step["runs"]["bridge"][0]
    assert 0 < bridge["device_o2t_max_gap_us"] < 512_000
    [row] = results["scale"]
    assert row["count"] == 2 and row["runs"]["bridge"]["lost"] == 0

    assert "CPU ratio to ref+O→T" in done.stdout
    assert "the machine without a bridge" in done.stdout
