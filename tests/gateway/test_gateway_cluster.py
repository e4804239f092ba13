"""Scale-out, short: two gateways on a 3-node nats-server cluster with JetStream
(bench/scale_out.py, which `make scale-out` runs at length). Without a failure
the R3 stream stores every published message; with the node of one gateway
killed, that gateway's data goes on reaching the stream through another node;
a consumer reads every stored message once, in order per device. The cluster runs
the nats-server the other tests run (MORVALIN_NATS_SERVER)."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from gateway_helpers import REPO
from helpers import devsim_path
from helpers.natsserver import NATS_SERVER


def _why(r: dict) -> str:
    """The result in full (pytest shortens a dict it shows): counts per gateway, where the
    gaps are, what the nodes warned of."""
    return json.dumps(r, indent=1)


@pytest.mark.slow
def test_cluster_stores_what_is_published_and_fails_over(tmp_path):
    if devsim_path() is None:
        pytest.skip("morvalin-devsim not available (set MORVALIN_DEVSIM)")
    out = tmp_path / "results.json"
    done = subprocess.run(
        [sys.executable, str(REPO / "bench" / "scale_out.py"), "--gateways", "2", "--devices",
         "1", "--rpi-us", "2000", "--seconds", "3", "--kill-at", "1", "--scenarios", "steady,kill",
         "--json", str(out), "--server", NATS_SERVER], capture_output=True, text=True, timeout=240)
    assert out.exists(), done.stdout + done.stderr
    steady, kill = json.loads(out.read_text())
    for r in (steady, kill):
        assert r["gateway_exit_codes"] == [0, 0], _why(r)
        assert r["consumer_read"] == r["stored"] > 0, _why(r)
        assert (r["duplicates"], r["out_of_order"]) == (0, 0), _why(r)
    if steady["stream_leader_changes"] == 0:
        assert steady["stored"] == steady["published"], _why(steady)
        assert all(g["stored"] == g["published"] > 0 for g in steady["per_gateway"]), \
            _why(steady)
    else:
        # The stream's leader moved in the run (on a loaded machine the nodes can miss each
        # other's heartbeats): core publishing loses what it sends while the stream has no
        # leader, as in a node failure.
        assert 0 <= steady["lost"] < steady["published"] // 4, _why(steady)
        print(f"the stream's leader moved in the steady run: lost {steady['lost']}")
    victim = next(g for g in kill["per_gateway"] if g["node"] == kill["killed"])
    assert victim["stored_after_kill"] > 0, _why(kill)
    # What was sent just before the kill and never confirmed is not counted as published,
    # and may have been stored all the same.
    assert -kill["in_doubt"] <= kill["lost"] < kill["published"] // 4, _why(kill)
    print(f"lost in the failover: {kill['lost']} of {kill['published']}")
    assert done.returncode == 0, done.stdout + done.stderr
