"""Scale-out: several morvalin-gateway processes (one per simulated host) on a
3-node nats-server cluster with JetStream, an R3 stream capturing the plant's
subjects, and what a node failure costs. Figures, not assertions.

    make scale-out
    python bench/scale_out.py --seconds 10 --scenarios steady,kill,kill-restart

Each gateway connects to a different node (gateway g to node g mod 3) and runs
its devices at --rpi-us. One scenario at a time, each with a stream of its own:

steady               nothing fails
kill                 the node of a gateway is killed (SIGKILL) at --kill-at seconds:
                     the first gateway whose node does not lead the stream
kill-restart         the same, and the node is started again 3 s later
kill-leader          the node that leads the stream is killed (a gateway is on every
                     node, so one is connected to it)
kill-leader-restart  the same, restarted 3 s later
term-leader          the node that leads the stream is stopped with SIGTERM instead (a
                     planned restart)

After each run the gateways are stopped and the figures compared: what the bridges
published (each device's stop line), what the stream stored, and what a JetStream
consumer reading the whole stream saw (every message once? in order per device?
the gaps, by the devices' packet numbers). --json FILE writes the results.
Exit status 1 when a steady run does not store every published message (unless the
stream's leader moved in it), or a consumer sees a message twice or out of order.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(__file__))
from run import Device, free_port  # noqa: E402

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
NODES = ("n1", "n2", "n3")


class Node:
    """One cluster member on fixed ports (so a restart comes back where it was)."""

    def __init__(self, name: str, workdir: Path, ports: dict[str, tuple[int, int, int]],
                 config: str | None = None):
        self.name = name
        self.port, self.route_port, self.monitor_port = ports[name]
        self.store = workdir / name
        self.log = workdir / f"{name}.log"
        routes = ",".join(f"nats://127.0.0.1:{p[1]}" for n, p in ports.items() if n != name)
        self.args = [NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port), "-n", name,
                     "-m", str(self.monitor_port), "-js", "-sd", str(self.store),
                     "--cluster_name", "plant", "--cluster",
                     f"nats://127.0.0.1:{self.route_port}", "--routes", routes]
        if config is not None:
            # Settings the command line has no flag for (jetstream { sync_interval: always }).
            path = workdir / f"{name}.conf"
            workdir.mkdir(parents=True, exist_ok=True)
            path.write_text(config)
            self.args += ["-c", str(path)]
        self.proc: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def start(self) -> None:
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)

    def monitor(self, endpoint: str) -> dict[str, Any]:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor_port}/{endpoint}",
                                    timeout=5) as reply:
            result: dict[str, Any] = json.load(reply)
            return result

    def wait_ready(self, peers: int, timeout: float = 20.0) -> None:
        """Routes to `peers` other nodes. Counted by peer: a server of 2.10 or newer
        keeps a pool of routes to each (num_routes 8 with two peers), so the number of
        routes can reach the number of peers with only one of them connected."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                routes = self.monitor("routez").get("routes") or []
                if len({r.get("remote_name") or r.get("remote_id") for r in routes}) >= peers:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                tail = self.log.read_text(errors="replace").splitlines()[-5:]
                raise RuntimeError(f"{self.name} not ready in {timeout:g} s; see {self.log}\n"
                                   + "\n".join(tail))
            time.sleep(0.1)

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.wait_stopped()

    def wait_stopped(self) -> None:
        """After terminate(): waits for the clean shutdown (it flushes the stores), 10 s
        at most, then kills."""
        if self.proc is not None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


class Gateway:
    """One morvalin-gateway process with its devices (one simulated host)."""

    def __init__(self, index: int, node: Node, run: str, args: argparse.Namespace,
                 workdir: Path):
        self.index, self.node, self.run, self.args = index, node, run, args
        self.devices: list[Device] = []
        self.names: list[str] = []
        self.subjects: list[str] = []
        self.addresses: list[str] = []
        self.final: dict[str, dict[str, int]] = {}
        self.port_retries = 0
        for d in range(1, args.devices + 1):
            name = f"dev{d}"
            self.addresses.append(_device(self.devices))
            self.names.append(name)
            self.subjects.append(f"plant.{run}.line{index}.{name}")
        self.config = workdir / f"{run}-gw{index}.toml"
        self.log = workdir / f"{run}-gw{index}.log"
        self.spool = workdir / f"{run}-gw{index}-spool"
        self._launch()

    def _launch(self) -> None:
        # Ports free when chosen; another process can take one before the gateway binds
        # it (see port_taken).
        self.metrics_port = free_port()
        tables = [f'[[device]]\nname = "{name}"\naddress = "{address}"\nt2o_size = 8\n'
                  f"rpi_us = {self.args.rpi_us}\nport = {free_port(socket.SOCK_DGRAM)}\n"
                  for name, address in zip(self.names, self.addresses)]
        self.config.write_text(
            f'[gateway]\nname = "gw{self.index}"\nretry_interval_s = 1\n'
            f"metrics_port = {self.metrics_port}\n"
            f'[nats]\nurl = "{self.node.url}"\n'
            f'subject_prefix = "plant.{self.run}.line{self.index}"\n'
            f'delivery = "{self.args.delivery}"\n'
            + (f'spool_dir = "{self.spool}"\n' if self.args.spool else "")
            + "\n" + "\n".join(tables))
        self.launched_at = self.log.stat().st_size if self.log.exists() else 0
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "morvalin_gateway", "run", str(self.config)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def _log_since_launch(self) -> str:
        with open(self.log, "rb") as f:
            f.seek(self.launched_at)
            return f.read().decode(errors="replace")

    def port_taken(self, health: str) -> bool:
        """The gateway could not bind a port the run chose for it (free when chosen,
        taken since by another process) and has published nothing: started again on
        new ports, twice at most. Any other reason not to run is the gateway's own and
        stands. `health`: its /healthz answer just read."""
        if self.port_retries >= 2:
            return False
        code = self.proc.poll()
        if code is not None:
            taken = "Cannot serve metrics on" in self._log_since_launch()
        else:
            taken = "cannot bind local UDP port" in health
        if not taken:
            return False
        if code is None:
            self.proc.terminate()
            self.proc.wait(30)
            # The stop lines of a gateway whose other devices ran: the run's counts and
            # packet numbers would mix two gateways' (its devices start again at 1).
            if re.search(r"Device '[^']+' stopped: received=\d+ published=[1-9]",
                         self._log_since_launch()):
                return False
        with open(self.log, "ab") as log:
            log.write(b"--- (run: a port was taken; started again on new ports)\n")
        self.port_retries += 1
        self._launch()
        return True

    def _get(self, path: str) -> tuple[int, str]:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}{path}",
                                        timeout=10) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")
        except OSError:
            return 0, ""

    def health(self) -> tuple[int, str]:
        """The /healthz status (0: no answer) and text."""
        return self._get("/healthz")

    def why_not_running(self) -> str:
        """What a gateway that is not running says of itself: its exit status or its
        /healthz answer, and the end of its log."""
        code = self.proc.poll()
        if code is not None:
            state = f"exited with {code}"
        else:
            status, body = self.health()
            state = f"/healthz {status}: {body.strip() or '(no answer)'}"
        tail = self.log.read_text(errors="replace").splitlines()[-15:]
        return f"gw{self.index} ({self.node.name}) {state}\n" + "\n".join(
            f"  {line}" for line in tail)

    def published(self) -> dict[str, int]:
        """{subject: published count} from the gateway's metrics."""
        _, body = self._get("/metrics")
        counts = {}
        for line in body.splitlines():
            if line.startswith("morvalin_published_total{"):
                name = line.split('device="', 1)[1].split('"', 1)[0]
                counts[self.subjects[self.names.index(name)]] = int(float(line.split()[-1]))
        return counts

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait(10)
        for device in self.devices:
            device.close()
        self.final = {"published": {}, "reconnects": {}, "in_doubt": {}}
        # The gateway's stop line of each device names its losses by reason; what was sent
        # but never confirmed may have arrived, and be in the stream too.
        for line in self.log.read_text(errors="replace").splitlines():
            m = re.search(r"Device '([^']+)' stopped: received=\d+ published=(\d+) "
                          r"reconnects=(\d+)", line)
            if m:
                subject = self.subjects[self.names.index(m.group(1))]
                self.final["published"][subject] = int(m.group(2))
                self.final["reconnects"][subject] = int(m.group(3))
                self.final["in_doubt"][subject] = sum(
                    int(n) for n in re.findall(r"unconfirmed_at_(?:break|stop)=(\d+)", line))
        return code


def _device(devices: list[Device]) -> str:
    """A simulated device on a loopback address of its own (retried when taken)."""
    for _ in range(20):
        address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        try:
            devices.append(Device(address, "--t2o-size", "8"))
            return address
        except RuntimeError:
            continue
    raise RuntimeError("no free loopback address for a simulated device")


def _packet_number(payload: bytes) -> int:
    # binary format: 2-byte sequence, then the data; the device's bytes 0..3 are
    # its packet number k, little-endian
    return int.from_bytes(payload[2:6], "little")


async def _until(what: str, check: Any, timeout: float = 30.0, step: float = 0.2) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = await check()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - a cluster still electing its leaders
            last = e
        else:
            last = None
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout} s ({last!r})")
        await asyncio.sleep(step)


# How long one attempt to create a reading consumer waits for its answer (a healthy
# cluster answers in milliseconds).
CREATE_TIMEOUT_S = 5.0


async def read_stream(js: Any, stream: str, subject: str, last_seq: int,
                      timeout: float = 300.0, batch: int = 1000) -> AsyncIterator[Any]:
    """Every message of `stream` on `subject` up to sequence `last_seq`, in the order the
    server delivers it, read by consumers of our own (ephemeral, no acknowledgements).

    A consumer is made again from where the reading stands when the cluster cannot serve
    it after a node failure:
    - an ephemeral consumer has one replica, placed on any peer of the stream, a peer just
      killed too (2.9.10 and 2.15.1 alike); its create request is then never answered, so
      an attempt waits CREATE_TIMEOUT_S and the next one is placed again;
    - a consumer without a leader answers a fetch with 503 (seen on 2.15.1 right after a
      node kill);
    - a consumer that stalls (seen after elections) answers two fetches with nothing.
    A message delivered twice or out of order is passed on as it came, for the caller to
    count."""
    from nats.errors import TimeoutError as NatsTimeout
    from nats.js.api import AckPolicy, ConsumerConfig, DeliverPolicy
    from nats.js.errors import ServiceUnavailableError

    deadline = time.monotonic() + timeout

    async def consumer_from(seq: int) -> Any:
        async def create() -> Any:
            name = f"read-{uuid.uuid4().hex[:16]}"
            await js.add_consumer(stream, ConsumerConfig(
                name=name, filter_subject=subject, ack_policy=AckPolicy.NONE,
                deliver_policy=DeliverPolicy.BY_START_SEQUENCE, opt_start_seq=seq),
                timeout=CREATE_TIMEOUT_S)
            return await js.pull_subscribe_bind(consumer=name, stream=stream)

        return await _until("consumer created", create,
                            timeout=max(CREATE_TIMEOUT_S, deadline - time.monotonic()))

    if last_seq < 1:
        return
    consumer = await consumer_from(1)
    seen = 0  # the highest stream sequence read
    idle = 0
    try:
        while seen < last_seq:
            try:
                msgs = await consumer.fetch(batch=batch, timeout=5)
            except (ServiceUnavailableError, NatsTimeout) as e:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{stream}: read to sequence {seen} of {last_seq} "
                                       f"within {timeout} s") from None
                if isinstance(e, ServiceUnavailableError):  # no consumer leader
                    await asyncio.sleep(0.5)
                    idle = 2
                else:
                    idle += 1
                if idle >= 2:
                    stale, consumer = consumer, None
                    await stale.unsubscribe()
                    consumer = await consumer_from(seen + 1)
                    idle = 0
                continue
            idle = 0
            for msg in msgs:
                seen = max(seen, msg.metadata.sequence.stream)
                yield msg
    finally:
        if consumer is not None:
            await consumer.unsubscribe()


async def scenario(run: str, nodes: list[Node], args: argparse.Namespace,
                   workdir: Path) -> dict[str, Any]:
    import nats
    from nats.js.api import StorageType, StreamConfig

    alive = [n for n in nodes if n.proc is not None and n.proc.poll() is None]
    async def quiet(*_: object) -> None:
        pass

    nc = await nats.connect(servers=[n.url for n in alive], max_reconnect_attempts=-1,
                            connect_timeout=5, error_cb=quiet)
    js = nc.jetstream(timeout=10)
    stream = f"PLANT_{run.upper().replace('-', '_')}"
    data = f"plant.{run}."
    await _until("JetStream ready", lambda: js.add_stream(StreamConfig(
        name=stream, subjects=[f"{data}>", f"probe.{run}.>"], num_replicas=3,
        storage=StorageType.FILE, max_age=3600, max_bytes=1 << 30)))
    async def elected() -> str | None:
        info = await js.stream_info(stream)
        return info.cluster.leader if info.cluster else None

    leader = await _until("stream leader", elected)
    # Core publishing counts a message as published once the gateway's node has it; the
    # node passes it on only to the interest it knows. Before the gateways start, each
    # node must have stored a message of its own in the stream (then purged), so a loss
    # in the run is the run's, not a node still learning where the stream lives.
    for node in alive:
        probe = await nats.connect(servers=[node.url], allow_reconnect=False,
                                   connect_timeout=5, error_cb=quiet)
        try:
            pjs = probe.jetstream(timeout=2)
            await _until(f"the stream reachable through {node.name}",
                         lambda: pjs.publish(f"probe.{run}.{node.name}", b""))
        finally:
            await probe.close()
    await js.purge_stream(stream, subject=f"probe.{run}.>")
    log_from = {n.name: n.log.stat().st_size if n.log.exists() else 0 for n in nodes}

    gateways = [Gateway(g, nodes[(g - 1) % len(nodes)], run, args, workdir)
                for g in range(1, args.gateways + 1)]
    victim: Node | None = None
    if run.startswith(("kill-leader", "term-leader")):
        victim = next(n for n in nodes if n.name == leader)
    elif run.startswith("kill"):
        victim = next(g.node for g in gateways if g.node.name != leader)
    try:
        deadline = time.monotonic() + 30
        while True:
            answers = [g.health() for g in gateways]
            if all(status == 200 for status, _ in answers):
                break
            if any(g.port_taken(text) for g, (_, text) in zip(gateways, answers)):
                deadline = time.monotonic() + 30
            elif time.monotonic() > deadline:
                raise RuntimeError(f"gateways did not start in 30 s; see {workdir}\n"
                                   + "\n".join(g.why_not_running() for g in gateways))
            await asyncio.sleep(0.1)
        began = time.monotonic()
        killed_at = None
        await asyncio.sleep(args.kill_at if victim is not None else 0)
        at_kill: dict[str, int] = {}
        if victim is not None:
            at_kill = {s: c for g in gateways for s, c in g.published().items()}
            killed_at = time.monotonic() - began
            victim.stop() if run.startswith("term") else victim.kill()
            if run.endswith("restart"):
                await asyncio.sleep(3)
                victim.start()
        await asyncio.sleep(max(0.0, args.seconds - (time.monotonic() - began)))
        # Stop the gateways: each bridge's stop line has its final counts.
        codes = [g.stop() for g in gateways]
        published = {s: c for g in gateways for s, c in g.final["published"].items()}
        in_doubt = {s: c for g in gateways for s, c in g.final["in_doubt"].items()}
        reconnects = sum(sum(g.final["reconnects"].values()) for g in gateways)
        ran = time.monotonic() - began

        total_published = sum(published.values())

        async def stored_settled() -> Any:
            # Done once the stream holds what was published; short of that, once it
            # stops growing for 3 s (a node that lost messages, or a stalled store: a
            # file store's sync on a loaded machine can hold it for most of a second).
            a = await js.stream_info(stream, subjects_filter=">")
            if a.state.messages >= total_published:
                return a
            await asyncio.sleep(3)
            b = await js.stream_info(stream, subjects_filter=">")
            return b if a.state.messages == b.state.messages else None

        info = await _until("stream settled", stored_settled, timeout=90)
        stored = {s: c for s, c in (info.state.subjects or {}).items() if s.startswith(data)}
        leader_after = info.cluster.leader if info.cluster else None
        bytes_per_message = round(info.state.bytes / max(1, info.state.messages), 1)
        if victim is not None and run.endswith("restart"):
            victim.wait_ready(len(nodes) - 1)

        # Read the whole stream back with a consumer of our own.
        last_seq = 0
        read = duplicates = disorder = 0
        numbers: dict[str, list[int]] = {}
        async for msg in read_stream(js, stream, f"{data}>", info.state.last_seq,
                                     timeout=180):
            seq = msg.metadata.sequence.stream
            if seq <= last_seq:
                duplicates += 1
            last_seq = seq
            read += 1
            numbers.setdefault(msg.subject, []).append(_packet_number(msg.data))
        gaps: dict[str, list[tuple[int, int]]] = {}
        disordered: list[tuple[str, int, int]] = []
        for subject, ks in numbers.items():
            for a, b in zip(ks, ks[1:]):
                if b <= a:
                    disorder += 1
                    disordered.append((subject, a, b))
                elif b > a + 1:
                    gaps.setdefault(subject, []).append((a, b - a - 1))
            # Lost at the end (a stream that had not recovered when the flow stopped);
            # the device numbers the packets of a connection 1, 2, ..., so its last
            # number is the count published when it never reconnected.
            if ks and published.get(subject, 0) > ks[-1] and not reconnects:
                gaps.setdefault(subject, []).append((ks[-1], published[subject] - ks[-1]))
            if ks and ks[0] > 1 and not reconnects:  # lost at the start
                gaps.setdefault(subject, []).insert(0, (0, ks[0] - 1))
    finally:
        for g in gateways:
            if g.proc.poll() is None:
                g.proc.kill()
                g.proc.wait(10)
        if not args.keep:
            # The next scenario starts on a cluster with no stream but its own (nothing
            # left of this one's store or consumers for the nodes to clean up meanwhile).
            try:
                await js.delete_stream(stream)
            except Exception as e:  # noqa: BLE001 - a node down (kill-*): the result stands
                print(f"{stream} not deleted: {e!r}", file=sys.stderr)
        await nc.close()

    per_gateway = []
    for g in gateways:
        pub = sum(published.get(s, 0) for s in g.subjects)
        sto = sum(stored.get(s, 0) for s in g.subjects)
        # Stored messages the devices sent after the kill: the failover worked.
        after = sum(1 for s in g.subjects for k in numbers.get(s, []) if k > at_kill.get(s, 0))
        per_gateway.append({"gateway": g.index, "node": g.node.name, "published": pub,
                            "stored": sto, "lost": pub - sto,
                            "in_doubt": sum(in_doubt.get(s, 0) for s in g.subjects),
                            "stored_after_kill": after if at_kill else None})
    # What the nodes warned of during the scenario (a dropped message, a stalled store,
    # an election): the first lines, for reading a result that is not what it should be.
    # And how often the stream's leader changed after the start: while a stream has no
    # leader, core publishes into it are lost (published, never stored).
    warnings = []
    leader_changes = 0
    for n in nodes:
        if n.log.exists():
            with open(n.log, "rb") as f:
                f.seek(log_from[n.name])
                for line in f.read().decode(errors="replace").splitlines():
                    if f"new stream leader for '$G > {stream}'" in line:
                        leader_changes += 1
                    elif ("[WRN]" in line or "[ERR]" in line) and "connect to route" not in line:
                        warnings.append(f"{n.name}: {line}")
    total_stored = sum(stored.values())
    return {
        "scenario": run, "delivery": args.delivery, "seconds": round(ran, 2),
        "rpi_us": args.rpi_us,
        "gateways": args.gateways, "devices_per_gateway": args.devices,
        "stream_leader": leader, "killed": victim.name if victim else None,
        "killed_at_s": round(killed_at, 2) if killed_at is not None else None,
        "published": total_published, "stored": total_stored,
        "lost": total_published - total_stored, "consumer_read": read,
        # Sent when a connection broke, unconfirmed: not published, yet possibly stored.
        "in_doubt": sum(in_doubt.values()),
        "duplicates": duplicates, "out_of_order": disorder, "disordered": disordered[:10],
        "device_reconnects": reconnects,
        "gaps": {s: v for s, v in gaps.items()},
        "longest_gap_ms": max((n for v in gaps.values() for _, n in v), default=0)
        * args.rpi_us // 1000,
        "leader_after": leader_after, "stream_leader_changes": leader_changes,
        "stored_bytes_per_message": bytes_per_message,
        "per_gateway": per_gateway,
        "server_warnings": warnings[:20],
        "gateway_exit_codes": codes,
        # Gateways started again because a port chosen for them was taken meanwhile.
        "gateway_port_retries": [g.port_retries for g in gateways],
    }


async def meta_led(nodes: list[Node]) -> bool:
    """Every node knows the JetStream meta leader. A JetStream request sent before the
    nodes have elected it (a second or so after the routes form) goes unanswered for
    the whole request timeout (10 s)."""
    return all(n.monitor("jsz").get("meta_cluster", {}).get("leader") for n in nodes)


async def main_async(args: argparse.Namespace) -> list[dict[str, Any]]:
    workdir = Path(tempfile.mkdtemp(prefix="morvalin-scale-out-"))
    ports = {name: (free_port(), free_port(), free_port()) for name in NODES}
    nodes = [Node(name, workdir, ports) for name in NODES]
    results = []
    try:
        for node in nodes:
            node.start()
        for node in nodes:
            node.wait_ready(len(nodes) - 1)
        for run in args.scenarios.split(","):
            for node in nodes:  # every node up again for the next scenario
                if node.proc is None or node.proc.poll() is not None:
                    node.start()
            for node in nodes:
                node.wait_ready(len(nodes) - 1)
            await _until("JetStream meta leader", lambda: meta_led(nodes), step=0.1)
            result = await scenario(run, nodes, args, workdir)
            results.append(result)
            print(json.dumps(result), flush=True)
    finally:
        for node in nodes:
            node.stop()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    return results


def main() -> int:
    global NATS_SERVER
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gateways", type=int, default=3)
    parser.add_argument("--devices", type=int, default=2, help="devices per gateway")
    parser.add_argument("--rpi-us", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20.0, help="data flow per scenario")
    parser.add_argument("--kill-at", type=float, default=5.0, help="seconds into the flow")
    parser.add_argument("--scenarios", default="steady,kill,kill-restart,kill-leader,"
                        "kill-leader-restart,term-leader")
    parser.add_argument("--delivery", choices=("core", "jetstream"), default="core",
                        help="the gateways' [nats] delivery (jetstream: acknowledged)")
    parser.add_argument("--spool", action="store_true", help="with jetstream: a spool_dir each")
    parser.add_argument("--server", default=NATS_SERVER, help="the nats-server binary")
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work directory (logs) and each scenario's stream")
    args = parser.parse_args()
    NATS_SERVER = args.server
    results = asyncio.run(main_async(args))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print(f"\n{'scenario':<20} {'killed':>6} {'leader':>6} {'published':>9} {'stored':>9} "
          f"{'lost':>6} {'gap ms':>6} {'read':>9} {'dup':>4} {'order':>5}")
    bad = False
    for r in results:
        print(f"{r['scenario']:<20} {r['killed'] or '-':>6} {r['stream_leader']:>6} "
              f"{r['published']:>9} {r['stored']:>9} {r['lost']:>6} {r['longest_gap_ms']:>6} "
              f"{r['consumer_read']:>9} "
              f"{r['duplicates']:>4} {'ok' if not r['out_of_order'] else r['out_of_order']:>5}")
        bad |= bool(r["duplicates"] or r["out_of_order"] or r["consumer_read"] != r["stored"])
        # (a steady run whose stream leader moved loses what core publishing sent meanwhile)
        bad |= r["scenario"] == "steady" and r["lost"] != 0 and not r["stream_leader_changes"]
        bad |= args.delivery == "jetstream" and r["lost"] != 0
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
