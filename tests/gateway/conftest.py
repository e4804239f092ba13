"""Fixtures for the gateway's tests: a real nats-server, simulated devices, a real
subscriber (the module's test helpers), and the gateway itself as a child
process, the way systemd runs it. Everything on loopback, everything with a
deadline.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from gateway_helpers import GatewayProcess  # noqa: E402
from helpers import Device, NatsServer, Subscriber, devsim_path  # noqa: E402


@pytest.fixture(scope="module")
def nats_server(tmp_path_factory):
    server = NatsServer(tmp_path_factory.mktemp("nats"), name="gateway")
    yield server
    server.stop()


@pytest.fixture
def device():
    """device(**options) -> a running morvalin-devsim on an address of its own."""
    binary = devsim_path()
    if binary is None:
        pytest.skip("morvalin-devsim not available (set MORVALIN_DEVSIM)")
    made: list[Device] = []

    def make(**options) -> Device:
        dev = Device(binary, **options)
        made.append(dev)
        return dev

    yield make
    for dev in made:
        dev.stop()


@pytest.fixture
def subscriber():
    made: list[Subscriber] = []

    def make(url: str, subject: str = ">") -> Subscriber:
        sub = Subscriber(url, subject)
        made.append(sub)
        return sub

    yield make
    for sub in made:
        sub.close()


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
