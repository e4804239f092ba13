"""The example systemd unit passes `systemd-analyze verify` (where the tool exists)."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from gateway_helpers import REPO

UNIT = REPO / "examples" / "systemd" / "morvalin-gateway.service"
INSTALLED = "/opt/morvalin/bin/morvalin-gateway"


def test_unit_verifies(tmp_path):
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze not installed")
    text = UNIT.read_text()
    # verify insists that the executables exist: point them at this environment's.
    script = Path(sys.executable).with_name("morvalin-gateway")
    assert script.exists(), "the console script is not installed next to the interpreter"
    assert INSTALLED in text
    unit = tmp_path / UNIT.name
    unit.write_text(text.replace(INSTALLED, str(script)))
    done = subprocess.run([tool, "verify", str(unit)], capture_output=True, text=True,
                          timeout=60)
    # It reports a bad key or value as a warning and exits 0: any output is a fault.
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_unit_policy():
    service = UNIT.read_text().split("[Service]", 1)[1].split("[Install]", 1)[0]
    settings = dict(line.split("=", 1) for line in service.splitlines()
                    if "=" in line and not line.startswith("#"))
    assert settings["User"] == "morvalin" and settings["Restart"] == "on-failure"
    assert settings["RestartPreventExitStatus"] == "2"  # the gateway's configuration error
    assert settings["KillSignal"] == "SIGTERM"
    assert settings["ExecStart"].endswith(" run /etc/morvalin/plant.toml")
    reload = [line.split("=", 1)[1] for line in service.splitlines()
              if line.startswith("ExecReload=")]
    assert reload == [f"{INSTALLED} check /etc/morvalin/plant.toml", "/bin/kill -HUP $MAINPID"]
