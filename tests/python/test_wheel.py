"""The wheel `make wheel` repairs with auditwheel: installed into a fresh virtual
environment, its extension finds libnats inside the wheel, and a bridge runs end
to end from it. Run by `make wheel-test` (part of `make test`), which names the
wheel's folder in MORVALIN_WHEEL_DIR; skipped without it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

WHEEL_DIR = os.environ.get("MORVALIN_WHEEL_DIR")

pytestmark = pytest.mark.skipif(not WHEEL_DIR, reason="MORVALIN_WHEEL_DIR not set "
                                "(make wheel-test builds the wheel and sets it)")

BRIDGE = r'''
import json, sys, time
import morvalin
address, url, subject, port = sys.argv[1:5]
bridge = morvalin.Morvalin(address, url, subject, t2o_size=8, rpi=5000, port=int(port))
started = bridge.start()
deadline = time.monotonic() + 10
while started and bridge.get_published_count() < 50 and time.monotonic() < deadline:
    time.sleep(0.01)
bridge.stop()
print(json.dumps({"file": morvalin.__file__, "started": started,
                  "received": bridge.get_received_count(),
                  "published": bridge.get_published_count()}))
'''


def run(*command, cwd, timeout=120):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(python of a fresh venv with the repaired wheel installed, its site-packages)."""
    wheels = sorted(Path(WHEEL_DIR).resolve().glob("morvalin-*-manylinux_*.whl"))
    assert len(wheels) == 1, wheels
    root = tmp_path_factory.mktemp("wheel-venv")
    run(sys.executable, "-m", "venv", str(root / "venv"), cwd=root)
    python = str(root / "venv" / "bin" / "python")
    run(python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheels[0]),
        cwd=root)
    site = run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])",
               cwd=root).strip()
    return python, Path(site), root


def test_libnats_resolves_inside_the_wheel(installed):
    _, site, root = installed
    extensions = list(site.glob("morvalin.*.so"))
    assert len(extensions) == 1, list(site.iterdir())
    ldd = run("ldd", str(extensions[0]), cwd=root)
    assert "not found" not in ldd, ldd
    nats = [line for line in ldd.splitlines() if "libnats" in line]
    assert len(nats) == 1, ldd
    resolved = Path(nats[0].split("=>")[1].split("(")[0].strip())
    assert resolved.parent == site / "morvalin.libs", ldd


def test_a_bridge_runs_end_to_end_from_the_wheel(installed, device, nats_server, subscriber,
                                                 subject, free_udp_port):
    python, site, root = installed
    dev = device(t2o_size=8)
    sub = subscriber(nats_server.url, subject)
    out = run(python, "-c", BRIDGE, dev.address, nats_server.url, subject,
              str(free_udp_port()), cwd=root, timeout=60)
    report = json.loads(out.strip().splitlines()[-1])
    assert Path(report["file"]).parent == site
    assert report["started"] is True
    assert report["published"] == report["received"] >= 50
    assert len(sub.wait_for(report["published"])) == report["published"]


def test_the_wheel_carries_the_stub_and_the_license(installed):
    _, site, _ = installed
    assert sorted(p.name for p in (site / "morvalin-stubs").iterdir()) == [
        "__init__.pyi", "devices.pyi"]
    licenses = list(site.glob("morvalin-*.dist-info/licenses/LICENSE"))
    assert len(licenses) == 1 and licenses[0].read_text().startswith("MIT License")
