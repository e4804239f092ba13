"""fork() with a running bridge: the child's copy of the parent's bridge is inert,
and the parent's device and NATS connections carry on as if nothing happened.

Each case runs a parent script in a child interpreter (under a timeout); the
parent forks, with a bare os.fork() or with multiprocessing's fork start method,
and reports what the child and the parent saw. The simulated device's counters
tell whether anyone sent a Forward Close that the parent did not send.
"""

import json

import pytest

from helpers import parse_log

SCRIPT = r'''
import gc, json, multiprocessing, os, sys, time, urllib.request, warnings

# CPython 3.12 and later warn (DeprecationWarning) when a process with threads
# forks; this one has the bridge's worker and the NATS client's threads, and
# forking it is what is under test. Only that warning is silenced.
warnings.filterwarnings("ignore", category=DeprecationWarning,
                        message=r"This process .* is multi-threaded, use of fork\(\) may "
                                r"lead to deadlocks")

import morvalin

address, url, subject, port, child_port, http_port, how, what = sys.argv[1:9]


def nats_client_ids():
    with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/connz", timeout=5) as reply:
        return sorted(c["cid"] for c in json.load(reply)["connections"])


def grows(b, n=20, timeout=5.0):
    first = b.get_received_count()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if b.get_received_count() >= first + n:
            return True
        time.sleep(0.01)
    return False


def new_bridge(local_port):
    return morvalin.Morvalin(address, url, subject, t2o_size=8, rpi=5000, port=int(local_port))


bridge = new_bridge(port)
if what != "fork-first":
    assert bridge.start()
    assert grows(bridge)
nats_before = nats_client_ids()
release_r, release_w = os.pipe()
running_r, running_w = os.pipe()
report_r, report_w = os.pipe()


def child_work():
    global bridge
    seen = {"running": bridge.is_running(), "repr": repr(bridge)}
    if what == "stop-del":
        seen["start"] = bridge.start()
        seen["stop"] = bridge.stop()
        del bridge
        gc.collect()
    elif what in ("new-bridge", "fork-first"):
        own = new_bridge(child_port)
        seen["start"] = own.start()
        seen["grows"] = own.is_running() and grows(own)
        own.stop()
        del own
    elif what == "linger":
        # Running: fork's child handlers have run here (the library closed its copies of
        # the parent's sockets). Until then the child holds them, as any forked process
        # holds its parent's descriptors until it runs.
        os.write(running_w, b"x")
        os.read(release_r, 1)  # until the parent has restarted its bridge
    os.write(report_w, (json.dumps(seen) + "\n").encode())


def mp_child():
    child_work()


def wait_for_child(pid, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


report = {}
if how == "fork":
    pid = os.fork()
    if pid == 0:
        child_work()
        sys.exit(0)  # the whole interpreter shutdown, inherited bridge and all
    child = None
else:
    child = multiprocessing.get_context("fork").Process(target=mp_child)
    child.start()
if what == "linger":
    os.read(running_r, 1)
    bridge.stop()
    report["restarted"] = bridge.start()
    report["grows_while_child_lives"] = grows(bridge)
    os.write(release_w, b"x")
if child is None:
    report["child_exit"] = wait_for_child(pid)
else:
    child.join(20)
    if child.is_alive():
        child.kill()
        child.join()
        report["child_exit"] = "hung"
    else:
        report["child_exit"] = child.exitcode
os.close(report_w)
with os.fdopen(report_r) as reports:
    report["child"] = json.loads(reports.readline() or "null")
if what == "fork-first":
    report["parent_start"] = bridge.start()
report["parent_grows"] = grows(bridge)
report["parent_running"] = bridge.is_running()
report["parent_reconnects"] = bridge.get_reconnect_count()
report["nats_connection_kept"] = set(nats_before) <= set(nats_client_ids())
bridge.stop()
report["received"] = bridge.get_received_count()
report["published"] = bridge.get_published_count()
print(json.dumps(report))
'''

INHERITED_START = ("Cannot start a bridge inherited through fork: it belongs to the parent "
                   "process; create the bridge in the process that runs it")
INHERITED_STOP = ("Bridge inherited through fork: nothing to stop in this process (it belongs "
                  "to the parent process)")
FORKED_AFTER_NATS = (
    "Cannot start a bridge in a process forked after NATS was used: the NATS client's threads "
    "do not survive fork; fork before starting any bridge, or start child processes with the "
    "'spawn' or 'forkserver' method")
CHILD_REPR = "<Morvalin running=False received="


def run_parent(run_script, device, nats_server, subject, free_udp_port, how, what):
    dev = device(t2o_size=8)
    args = [dev.address, nats_server.url, subject, free_udp_port(), free_udp_port(),
            nats_server.http_port, how, what]
    code = f"import sys; sys.argv[1:] = {[str(a) for a in args]!r}\n" + SCRIPT
    result = run_script(code, timeout=90)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    return report, parse_log(result.stderr), dev.stats(), result.stderr


def count(lines, prefix):
    return sum(1 for _, message in lines if message.startswith(prefix))


@pytest.mark.parametrize("how,what", [
    ("fork", "exit"),           # the child ends through sys.exit: inherited bridge destroyed
    ("fork", "stop-del"),       # stop(), start() and del in the child
    ("mp", "exit"),             # a multiprocessing child that does nothing with it
    ("mp", "stop-del"),
    ("mp", "new-bridge"),       # a bridge of the child's own, after the parent used NATS
])
def test_child_leaves_the_parents_bridge_alone(run_script, device, nats_server, subject,
                                              free_udp_port, how, what):
    report, lines, stats, stderr = run_parent(run_script, device, nats_server, subject,
                                              free_udp_port, how, what)
    assert report["child_exit"] == 0, stderr
    seen = report["child"]
    assert seen["running"] is False and seen["repr"].startswith(CHILD_REPR)
    # The parent's connection lived through the child's whole life and its end.
    assert report["parent_grows"] and report["parent_running"], stderr
    assert report["parent_reconnects"] == 0, stderr
    assert report["nats_connection_kept"], stderr
    assert report["received"] == report["published"]
    assert count(lines, "EIP connection closed by the PLC") == 0, stderr
    assert count(lines, "EIP connection lost") == 0, stderr
    # One Forward Open, and one Forward Close: the parent's, at its own stop.
    assert (stats["forward_opens"], stats["forward_closes"]) == (1, 1), stats
    assert count(lines, "Stopping Morvalin...") == 1, stderr
    assert count(lines, "Bridge destroyed while running") == 0, stderr
    if what == "stop-del":
        assert seen["start"] is False and seen["stop"] is None
        assert [m for lv, m in lines if lv == "ERROR"] == [INHERITED_START], stderr
        assert count(lines, INHERITED_STOP) == 1, stderr
    elif what == "new-bridge":
        assert seen["start"] is False and seen["grows"] is False
        assert [m for lv, m in lines if lv == "ERROR"] == [FORKED_AFTER_NATS], stderr
    else:
        assert [m for lv, m in lines if lv in ("ERROR", "WARNING")] == [], stderr


def test_parent_restarts_its_bridge_while_a_child_lives(run_script, device, nats_server,
                                                        subject, free_udp_port):
    """The child holds no copy of the parent's sockets: the parent's bridge can stop
    and start again on the same local UDP port while a forked child (running) still lives."""
    report, lines, stats, stderr = run_parent(run_script, device, nats_server, subject,
                                              free_udp_port, "fork", "linger")
    assert report["restarted"] is True, stderr
    assert report["grows_while_child_lives"], stderr
    assert report["child_exit"] == 0
    assert (stats["forward_opens"], stats["forward_closes"]) == (2, 2), stats
    assert count(lines, "Exception initializing EIP") == 0, stderr


@pytest.mark.parametrize("how", ["fork", "mp"])
def test_a_child_forked_before_nats_was_used_runs_its_own_bridge(
        run_script, device, nats_server, subject, free_udp_port, how):
    report, lines, stats, stderr = run_parent(run_script, device, nats_server, subject,
                                              free_udp_port, how, "fork-first")
    assert report["child_exit"] == 0, stderr
    assert report["child"]["start"] is True and report["child"]["grows"] is True, stderr
    assert report["parent_start"] is True and report["parent_grows"], stderr
    assert (stats["forward_opens"], stats["forward_closes"]) == (2, 2), stats
    assert [m for lv, m in lines if lv in ("ERROR", "WARNING")] == [], stderr
