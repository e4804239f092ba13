"""JetStream delivery under faults: the bridge's NATS side (morvalin-delivery-load, one
process per simulated gateway) on a 3-node nats-server cluster with an R3 file stream,
and what each fault costs. Every message is read back by a consumer of our own and
checked: stored once, in order per device, and what is missing equal to what the load
counted as lost. Figures for docs/scale-out.md; exit status 1 when a check fails.

    make delivery-faults                       # every scenario, both server versions
    python bench/delivery_faults.py --scenarios kill-leader,kill-own --server /usr/sbin/nats-server
    python bench/delivery_faults.py --scenarios whole-cluster-sigkill --sync-always --outage 30

Scenarios (each on a stream of its own, the cluster restarted clean before it):
kill-leader     the node leading the stream is SIGKILLed, started again 5 s later; --kills times
kill-own        the node a load's JetStream connection is on is SIGKILLed (a different load
                each time; it may also lead the stream), started again 5 s later; --kills times
all-down        all three nodes stopped (SIGTERM: each shuts down cleanly, its stores flushed)
                and down for --outage seconds, without a spool: what is lost must equal what
                was counted lost
all-down-spool  the same with a spool: nothing lost
sigkill-spool   all nodes stopped, a load with a spool is SIGKILLed during the outage and
                started again (a new run) once the cluster is back: what its spool held is
                stored once
whole-cluster-sigkill
                all three nodes SIGKILLed at the same moment, down for --outage seconds
                (--cluster-kills times), loads with a spool. nats-server acknowledges a
                message once a quorum of replicas holds it in memory and writes its stores
                through buffers flushed later (fsync every sync_interval, 2 min by
                default), so with every replica killed at once the last acknowledged
                messages can be gone, and the replicas can come back different. Every
                replica is read (the leader is moved until each has led) and what the
                server lost or stored twice is reported apart ("replicas" in the results),
                not as a failure of the delivery; the delivery's own checks (every message
                acknowledged, counted lost or pending; nothing stored that was never
                produced or that was counted lost; first copies in order) still fail the
                run. --sync-always runs
                the servers with jetstream { sync_interval: always } (2.10 and newer).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(__file__))
import scale_out  # noqa: E402
from run import free_port  # noqa: E402
from scale_out import NODES, Node, _until, meta_led  # noqa: E402

NATIVE = Path(os.environ.get("MORVALIN_NATIVE", Path(__file__).parent.parent / "build/native"))
LOAD = NATIVE / "bench" / "morvalin-delivery-load"


class Load:
    """One morvalin-delivery-load process: a gateway's devices, as far as NATS sees them."""

    def __init__(self, index: int, nodes: list[Node], prefix: str, args: argparse.Namespace,
                 workdir: Path, run: int = 1, spool: Path | None = None,
                 delivery: str = "jetstream", backlog_kb: int | None = None):
        self.index = index
        self.prefix = f"{prefix}.g{index}"
        # Its own node; the cluster announces the others, and a new connection tries
        # them when this one is down.
        self.url = nodes[index % len(nodes)].url
        self.spool = spool
        self.args = args
        self.command = [str(LOAD), "--url", self.url, "--prefix", self.prefix,
                        "--streams", str(args.devices), "--rate", str(args.rate),
                        "--seconds", "100000", "--delivery", delivery, "--run", str(run),
                        "--backlog-kb", str(backlog_kb or args.backlog_kb), "--payload", "16",
                        "--progress", "0.5"]
        if spool is not None:
            self.command += ["--spool-dir", str(spool), "--spool-max-mb", str(args.spool_max_mb)]
        self.log = workdir / f"{self.prefix}-run{run}.log"
        self.result: dict[str, Any] | None = None
        self._log = open(self.log, "ab")
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._log)

    def pending(self) -> int | None:
        """What its last progress line (every 0.5 s) says is pending; None before one."""
        lines = [line for line in self.log.read_text(errors="replace").splitlines()
                 if line.startswith('{"event":"progress"')]
        if not lines:
            return None
        return sum(s["pending"] for s in json.loads(lines[-1])["streams"])

    def stop(self, timeout: float = 60) -> dict[str, Any]:
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=timeout)
        self._log.close()
        self.result = json.loads(out.decode().strip().splitlines()[-1])
        return self.result

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self._log.close()

    def dump_spool(self) -> dict[str, Any]:
        out = subprocess.run(self.command + ["--dump-spool", "1"], capture_output=True,
                             timeout=60, check=True)
        result: dict[str, Any] = json.loads(out.stdout)
        return result

    def server_ports(self) -> set[int]:
        """The server ports its TCP connections go to (from /proc)."""
        inodes = set()
        for fd in Path(f"/proc/{self.proc.pid}/fd").iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = set()
        for line in Path(f"/proc/{self.proc.pid}/net/tcp").read_text().splitlines()[1:]:
            f = line.split()
            if f[9] in inodes and f[3] == "01":  # established
                ports.add(int(f[2].split(":")[1], 16))
        return ports

    def local_ports(self) -> set[int]:
        inodes = {os.readlink(fd)[8:-1] for fd in Path(f"/proc/{self.proc.pid}/fd").iterdir()
                  if os.path.exists(fd) and os.readlink(fd).startswith("socket:[")}
        ports = set()
        for line in Path(f"/proc/{self.proc.pid}/net/tcp").read_text().splitlines()[1:]:
            f = line.split()
            if f[9] in inodes:
                ports.add(int(f[1].split(":")[1], 16))
        return ports


def stop_all(nodes: list[Node]) -> None:
    """All nodes down together: SIGTERM to each, then each waited for (a clean shutdown
    flushes its stores)."""
    for n in nodes:
        if n.proc is not None and n.proc.poll() is None:
            n.proc.terminate()
    for n in nodes:
        n.wait_stopped()


def jetstream_node(load: Load, nodes: list[Node]) -> Node | None:
    """The node of the load's JetStream connection: of its connections, the one that has
    sent the most messages."""
    mine = load.local_ports()
    best: tuple[int, Node] | None = None
    for node in nodes:
        if node.proc is None or node.proc.poll() is not None:
            continue
        try:
            conns = node.monitor("connz?limit=1024")["connections"] or []
        except OSError:
            continue
        for c in conns:
            if c.get("port") in mine and (best is None or c.get("in_msgs", 0) > best[0]):
                best = (c.get("in_msgs", 0), node)
    return best[1] if best else None


async def read_stream(js: Any, stream: str, subject: str) -> dict[str, list[tuple[int, int]]]:
    """Every stored message as (run, k), per subject, in stream order."""

    async def settled() -> Any:
        a = await js.stream_info(stream)
        await asyncio.sleep(0.5)
        b = await js.stream_info(stream)
        return b if a.state.messages == b.state.messages else None

    info = await _until("stream settled", settled, timeout=120)
    out: dict[str, list[tuple[int, int]]] = {}
    seen = 0  # the last stream sequence read
    async for m in scale_out.read_stream(js, stream, subject, info.state.last_seq,
                                           batch=2000):
        seq = m.metadata.sequence.stream
        if seq <= seen:
            continue  # delivered again
        seen = seq
        out.setdefault(m.subject, []).append(
            (int.from_bytes(m.data[4:8], "little"), int.from_bytes(m.data[0:4], "little")))
    return out


def check(stored: dict[str, list[tuple[int, int]]], results: list[dict[str, Any]],
          expect_all: bool) -> dict[str, Any]:
    """Per device: each message once and in order; stored + counted lost == produced, and
    published == stored (for the last run of each device)."""
    problems: list[str] = []
    produced = published = lost = pending = 0
    stored_total = 0
    gaps: list[tuple[str, int, int]] = []
    for r in results:
        for s in r["streams"]:
            subject = s["subject"]
            got = stored.get(subject, [])
            stored_total += len(got)
            produced += s["produced"]
            published += s["published"]
            pending += s["pending"]
            lost += sum(s["lost"].values())
            if len(set(got)) != len(got):
                seen_once: set[tuple[int, int]] = set()
                twice = [m for m in got if m in seen_once or seen_once.add(m)]  # type: ignore[func-returns-value]
                problems.append(f"{subject}: {len(got) - len(set(got))} stored twice "
                                f"(run, k: {twice[:5]})")
            if any(b <= a for a, b in zip(got, got[1:])):
                problems.append(f"{subject}: out of order")
            ks = [k for _, k in got]
            if expect_all and len(set(ks)) < s["produced"]:
                missing = sorted(set(range(s["produced"])) - set(ks))
                problems.append(f"{subject}: missing k {missing[:8]}")
            for a, b in zip(ks, ks[1:]):
                if b > a + 1:
                    gaps.append((subject, a, b - a - 1))
            if expect_all and ks != list(range(s["produced"])):
                problems.append(f"{subject}: stored {len(ks)} of {s['produced']} (not 0..n-1)")
            if len(got) + sum(s["lost"].values()) != s["produced"]:
                problems.append(f"{subject}: stored {len(got)} + lost {sum(s['lost'].values())} "
                                f"!= produced {s['produced']}")
            if s["published"] != len(got):
                problems.append(f"{subject}: published {s['published']} != stored {len(got)}")
    return {"produced": produced, "published": published, "stored": stored_total,
            "lost_counted": lost, "pending_at_stop": pending,
            "gaps": gaps[:10], "problems": problems}


async def scenario(name: str, nodes: list[Node], args: argparse.Namespace, workdir: Path,
                   round_: int) -> dict[str, Any]:
    import nats
    from nats.js.api import StorageType, StreamConfig

    async def quiet(*_: object) -> None:
        pass

    tag = f"{name.replace('-', '')}{round_}"
    nc = await nats.connect(servers=[n.url for n in nodes], max_reconnect_attempts=-1,
                            connect_timeout=5, error_cb=quiet, disconnected_cb=quiet)
    js = nc.jetstream(timeout=10)
    stream = f"LOAD_{tag.upper()}"
    await _until("stream added", lambda: js.add_stream(StreamConfig(
        name=stream, subjects=[f"load.{tag}.>"], num_replicas=3, storage=StorageType.FILE,
        max_bytes=2 << 30)))

    async def leader() -> str | None:
        info = await js.stream_info(stream)
        return info.cluster.leader if info.cluster else None

    async def restart_all() -> None:
        """Every node started again, the cluster formed, and the stream led."""
        for n in nodes:
            n.start()
        for n in nodes:
            n.wait_ready(len(nodes) - 1)
        await _until("JetStream meta leader", lambda: meta_led(nodes), timeout=60, step=0.1)
        await _until("stream leader", leader, timeout=120)

    await _until("stream leader", leader)
    spool = (workdir / f"spool-{tag}"
             if name.endswith("spool") or name == "whole-cluster-sigkill" else None)
    loads_n = 1 if name == "sigkill-spool" else args.gateways
    # The killed load's memory holds 2 s, so that most of its outage is in the spool.
    backlog = 64 if name == "sigkill-spool" else None
    loads = [Load(g, nodes, f"load.{tag}", args, workdir, spool=spool, backlog_kb=backlog)
             for g in range(loads_n)]
    events: list[dict[str, Any]] = []
    began = time.monotonic()
    results: list[dict[str, Any]] = []
    try:
        await asyncio.sleep(args.lead)
        if name in ("kill-leader", "kill-own"):
            for i in range(args.kills):
                lead = await _until("stream leader", leader, timeout=60)
                if name == "kill-leader":
                    victim = next(n for n in nodes if n.name == lead)
                else:
                    load = loads[i % len(loads)]
                    own = jetstream_node(load, nodes)
                    victim = own or nodes[0]
                t = round(time.monotonic() - began, 1)
                victim.kill()
                await asyncio.sleep(args.down)
                victim.start()
                victim.wait_ready(len(nodes) - 1)
                events.append({"at_s": t, "killed": victim.name, "leader": lead})
                await asyncio.sleep(args.settle)
        elif name == "whole-cluster-sigkill":
            for _ in range(args.cluster_kills):
                t = round(time.monotonic() - began, 1)
                for n in nodes:  # as close to one moment as signals get
                    if n.proc is not None:
                        n.proc.send_signal(signal.SIGKILL)
                for n in nodes:
                    n.kill()
                await asyncio.sleep(args.outage)
                events.append({"at_s": t, "sigkilled": "all", "down_s": args.outage})
                await restart_all()
                await asyncio.sleep(args.settle)
        elif name.startswith("all-down") or name == "sigkill-spool":
            t = round(time.monotonic() - began, 1)
            stop_all(nodes)
            if name == "sigkill-spool":
                await asyncio.sleep(args.sigkill_outage / 2)
                loads[0].kill()
                spooled = loads[0].dump_spool()
                events.append({"at_s": t, "stopped": "all", "load_sigkilled_at_s":
                               round(time.monotonic() - began, 1), "spooled": spooled})
                await asyncio.sleep(args.sigkill_outage / 2)
            else:
                await asyncio.sleep(args.outage)
                events.append({"at_s": t, "stopped": "all", "down_s": args.outage})
            await restart_all()
            if name == "sigkill-spool":
                loads = [Load(0, nodes, f"load.{tag}", args, workdir, run=2, spool=spool,
                              backlog_kb=backlog)]
            await asyncio.sleep(args.settle)
        else:
            await asyncio.sleep(args.settle)
        # What the loads hold drains before they are stopped (bounded): a stop would
        # spool it, or count it lost.
        # (Drained: at most what 0.1 s brings still in flight, at least 10 messages a
        # device; with sync_interval: always the acknowledgements lag by tens of ms.)
        in_flight = max(10, args.rate / 10) * args.devices

        async def drained() -> bool:
            return all((p := ld.pending()) is not None and p <= in_flight for ld in loads)

        drain_began = time.monotonic()
        try:
            await _until("loads drained", drained, timeout=args.drain_limit, step=0.5)
        except RuntimeError:
            pass  # the check below reports what was left
        drain_s = round(time.monotonic() - drain_began, 1)
        results = [ld.stop(timeout=120) for ld in loads]
        stored = await read_stream(js, stream, f"load.{tag}.>")
        if name == "whole-cluster-sigkill":
            views = await read_replicas(nc, js, stream, f"load.{tag}.>", stored,
                                        await leader(), leader)
    finally:
        for ld in loads:
            if ld.proc.poll() is None:
                ld.proc.kill()
        await nc.close()
    if name == "sigkill-spool":
        verdict = check_sigkill(stored, events[0]["spooled"], results[0])
    elif name == "whole-cluster-sigkill":
        verdict = check_crash(views, results)
    else:
        verdict = check(stored, results, expect_all=name != "all-down")
    cpu = sum(r["cpu_s"] for r in results)
    return {"scenario": name, "round": round_, "server": args.server_version,
            "sync_always": args.sync_always, "gateways": loads_n, "devices_per_gateway": args.devices, "rate_hz": args.rate,
            "backlog_kb": args.backlog_kb, "spool": spool is not None,
            "seconds": round(time.monotonic() - began, 1), "events": events,
            "drain_wait_s": drain_s,
            "load_cpu_s": round(cpu, 2), **verdict}


async def read_replicas(nc: Any, js: Any, stream: str, subject: str,
                        first: dict[str, list[tuple[int, int]]], first_leader: str | None,
                        leader: Any) -> dict[str, dict[str, list[tuple[int, int]]]]:
    """The stream as each replica holds it: read through the leader, then the leader
    stepped down until every replica has led once (a consumer reads from the stream's
    leader), at most 12 step-downs."""
    views = {first_leader or "?": first}
    for _ in range(12):
        if len(views) >= len(scale_out.NODES):
            break
        before = await leader()
        try:
            await nc.request(f"$JS.API.STREAM.LEADER.STEPDOWN.{stream}", b"", timeout=10)
        except Exception:  # noqa: BLE001 - no answer during the election: look again
            pass

        async def moved() -> str | None:
            now = await leader()
            return now if now and now != before else None

        now = await _until("new stream leader", moved, timeout=60)
        if now not in views:
            views[now] = await read_stream(js, stream, subject)
    return views


def check_crash(views: dict[str, dict[str, list[tuple[int, int]]]],
                results: list[dict[str, Any]]) -> dict[str, Any]:
    """Whole-cluster SIGKILL: per replica, what the server lost of what it had
    acknowledged (acked but missing) and what it stored twice; apart from these the
    delivery's own checks, on every replica."""
    problems: list[str] = []
    replicas: dict[str, Any] = {}
    streams = [s for r in results for s in r["streams"]]
    for s in streams:
        lost = sum(s["lost"].values())
        if s["published"] + lost + s["pending"] != s["produced"]:
            problems.append(f"{s['subject']}: published {s['published']} + lost {lost} + "
                            f"pending {s['pending']} != produced {s['produced']}")
    for replica, stored in sorted(views.items()):
        acked_missing = twice = 0
        examples: list[str] = []
        for s in streams:
            subject = s["subject"]
            got = stored.get(subject, [])
            distinct = set(got)
            ks = {k for _, k in distinct}
            if any(k >= s["produced"] for k in ks):
                problems.append(f"{replica}: {subject}: a message stored that was never "
                                "produced")
            first: list[tuple[int, int]] = []
            seen: set[tuple[int, int]] = set()
            for m in got:
                if m not in seen:
                    seen.add(m)
                    first.append(m)
            if any(b <= a for a, b in zip(first, first[1:])):
                problems.append(f"{replica}: {subject}: out of order")
            lost = sum(s["lost"].values())
            # With a spool nothing stored may be counted lost (a message still in flight at
            # the stop is spooled, counted pending).
            if len(distinct) > s["published"] + s["pending"]:
                problems.append(f"{replica}: {subject}: "
                                f"{len(distinct) - s['published'] - s['pending']} stored but "
                                f"counted lost ({s['lost']})")
            missing = max(0, s["published"] - len(distinct))
            acked_missing += missing
            twice += len(got) - len(distinct)
            if missing and lost == 0:
                gone = sorted(set(range(s["produced"])) - ks)
                examples.append(f"{subject}: k {gone[:6]}")
            if len(got) != len(distinct):
                examples.append(f"{subject}: {len(got) - len(distinct)} stored twice")
        replicas[replica] = {"messages": sum(len(v) for v in stored.values()),
                           "acked_but_missing": acked_missing, "stored_twice": twice,
                           "examples": examples[:8]}
    counts = {v["messages"] for v in replicas.values()}
    leader_view = next(iter(views.values()))
    return {"produced": sum(s["produced"] for s in streams),
            "published": sum(s["published"] for s in streams),
            "stored": sum(len(v) for v in leader_view.values()),
            "lost_counted": sum(sum(s["lost"].values()) for s in streams),
            "replicas_read": sorted(views), "replicas_differ": len(counts) > 1,
            "replicas": replicas, "problems": problems}


def check_sigkill(stored: dict[str, list[tuple[int, int]]], spooled: dict[str, Any],
                  second: dict[str, Any]) -> dict[str, Any]:
    """Every record the killed run's spool held is stored exactly once; the second run's
    messages all stored, once, after them."""
    problems: list[str] = []
    spooled_total = 0
    for sp in spooled["spools"]:
        subject = sp["subject"]
        got = stored.get(subject, [])
        if len(set(got)) != len(got):
            problems.append(f"{subject}: {len(got) - len(set(got))} stored twice")
        if any(b <= a for a, b in zip(got, got[1:])):
            problems.append(f"{subject}: out of order")
        have = set(got)
        for r in sp["runs"]:
            spooled_total += r["count"]
            if not r["contiguous"]:
                problems.append(f"{subject}: spool of run {r['run']} not contiguous")
            missing = sum(1 for k in range(r["first"], r["last"] + 1) if (r["run"], k) not in have)
            if missing:
                problems.append(f"{subject}: {missing} spooled messages of run {r['run']} "
                                "not stored")
    if spooled_total == 0:
        problems.append("nothing was in the spool at the kill: the run shows nothing")
    second_stored = sum(1 for got in stored.values() for run, _ in got if run == 2)
    second_produced = sum(s["produced"] for s in second["streams"])
    if second_stored != second_produced:
        problems.append(f"run 2: stored {second_stored} of {second_produced}")
    return {"spooled_at_kill": spooled_total, "run2_produced": second_produced,
            "run2_stored": second_stored,
            "stored": sum(len(v) for v in stored.values()), "problems": problems}


async def main_async(args: argparse.Namespace) -> list[dict[str, Any]]:
    workdir = Path(tempfile.mkdtemp(prefix="morvalin-delivery-faults-"))
    results = []
    try:
        for name in args.scenarios.split(","):
            for round_ in range(1, args.rounds + 1):
                ports = {n: (free_port(), free_port(), free_port()) for n in NODES}
                nodes = [Node(n, workdir / f"{name}{round_}", ports, config=args.server_config)
                         for n in NODES]
                for n in nodes:
                    n.store.parent.mkdir(parents=True, exist_ok=True)
                    n.start()
                try:
                    for n in nodes:
                        n.wait_ready(len(nodes) - 1)
                    await _until("JetStream meta leader", lambda: meta_led(nodes), step=0.1)
                    r = await scenario(name, nodes, args, workdir, round_)
                finally:
                    for n in nodes:
                        n.stop()
                results.append(r)
                print(json.dumps(r), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"work directory: {workdir}", file=sys.stderr)
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=shutil.which("nats-server") or "/usr/sbin/nats-server")
    parser.add_argument("--scenarios", default="kill-leader,kill-own,all-down,all-down-spool,"
                        "sigkill-spool,whole-cluster-sigkill")
    parser.add_argument("--cluster-kills", type=int, default=1,
                        help="whole-cluster-sigkill: how many times, each --outage long and "
                        "--settle apart")
    parser.add_argument("--sync-always", action="store_true",
                        help="the servers fsync every write (jetstream { sync_interval: always })")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--gateways", type=int, default=3)
    parser.add_argument("--devices", type=int, default=2, help="devices per gateway")
    parser.add_argument("--rate", type=float, default=1000, help="messages/s per device")
    parser.add_argument("--kills", type=int, default=3)
    parser.add_argument("--down", type=float, default=5, help="seconds a killed node stays down")
    parser.add_argument("--settle", type=float, default=8, help="seconds after each fault")
    parser.add_argument("--lead", type=float, default=3, help="seconds of flow before a fault")
    parser.add_argument("--outage", type=float, default=60, help="all-down seconds")
    parser.add_argument("--sigkill-outage", type=float, default=20,
                        help="sigkill-spool: seconds all nodes are down (the load is killed "
                        "half-way)")
    parser.add_argument("--backlog-kb", type=int, default=1024)
    parser.add_argument("--spool-max-mb", type=int, default=64)
    parser.add_argument("--drain-limit", type=float, default=180,
                        help="seconds at most to wait for the loads' backlogs before stopping")
    parser.add_argument("--json", help="append the results to this file (JSON lines)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    scale_out.NATS_SERVER = args.server
    args.server_version = subprocess.run([args.server, "--version"], capture_output=True,
                                         text=True).stdout.strip().rsplit(" ", 1)[-1]
    args.server_config = None
    if args.sync_always:
        args.server_config = "jetstream {\n  sync_interval: always\n}\n"
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf:
            conf.write(args.server_config)
            conf.flush()
            test = subprocess.run([args.server, "-c", conf.name, "-t"], capture_output=True,
                                  text=True)
        if test.returncode != 0:
            print(f"--sync-always: nats-server {args.server_version} does not take "
                  f"sync_interval: always ({(test.stdout + test.stderr).strip()})",
                  file=sys.stderr)
            return 2
    results = asyncio.run(main_async(args))
    if args.json:
        with open(args.json, "a") as f:
            for r in results:
                f.write(json.dumps(r) + "\n")
    bad = [r for r in results if r["problems"]]
    print(f"\n{'scenario':<16} {'server':>8} {'produced':>9} {'stored':>9} {'lost':>6} "
          f"{'problems'}")
    for r in results:
        print(f"{r['scenario']:<16} {r['server']:>8} {r.get('produced', '-'):>9} "
              f"{r['stored']:>9} {r.get('lost_counted', '-'):>6} {'; '.join(r['problems']) or 'none'}")
        for replica, v in r.get("replicas", {}).items():
            print(f"  {replica}: {v['messages']} messages, acknowledged but missing "
                  f"{v['acked_but_missing']}, stored twice {v['stored_twice']} "
                  f"(sync always: {r['sync_always']}) {'; '.join(v['examples'])}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
