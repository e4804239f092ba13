"""Fixtures for the gateway's tests: a real nats-server, simulated devices, a real
subscriber (the module's test helpers), and the gateway itself as a child
process, the way systemd runs it. Everything on loopback, everything with a
deadline.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from gateway_helpers import GatewayProcess  # noqa: E402


# The module's own fixtures (nats servers, device, subscriber), shared, not copied.
_spec = importlib.util.spec_from_file_location(
    "morvalin_python_conftest", Path(__file__).resolve().parents[1] / "python" / "conftest.py")
assert _spec is not None and _spec.loader is not None
_python_conftest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_python_conftest)
nats_server = _python_conftest.nats_server
nats_server_factory = _python_conftest.nats_server_factory
device = _python_conftest.device
subscriber = _python_conftest.subscriber


@pytest.fixture
def gateway(tmp_path):
    """gateway(toml_text, command="run") -> a GatewayProcess on that file."""
    made: list[GatewayProcess] = []

    def make(text: str, command: str = "run") -> GatewayProcess:
        path = tmp_path / f"gateway{len(made)}.toml"
        path.write_text(text)
        proc = GatewayProcess(path, command)
        made.append(proc)
        return proc

    yield make
    for proc in made:
        proc.close()
