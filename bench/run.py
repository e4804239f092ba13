"""Benchmarks: the bridge against a bare reference forwarder, fed the same datagrams by
the simulated device in the same run. Figures, not assertions.

    make bench                 full run (about 8 minutes), results under docs/bench/
    make bench QUICK=1         about a minute, results under build/bench/
    python bench/run.py [--quick|--smoke] [--out DIR] [throughput] [scale] [instructions] [plant]
    python bench/run.py --table docs/bench/results.json [--plot]
                               the table of an earlier run (--plot: its plots drawn anew)

--smoke runs every part once, briefly (seconds; instructions only when named): the
harness's own test.

throughput    one connection, the rate stepped up; exact loss per run (the device is
              paused, the pipeline drained, then what the device sent is compared with
              what the subscriber received, reconnections included), reconnections,
              CPU per packet, latency from the device's send to the subscriber; the
              reference also once more with the bridge's O->T heartbeat added
scale         1, 16 and 128 bridges in one process at 1 kHz each, and 128 idle ones:
              cores, wakes per second per bridge, RSS per bridge, loss
instructions  instructions per packet under callgrind, both sides (median of 3 runs)
plant         the plant engine against as many bridges (up to 128) and the reference, 128
              and 1,024 devices (bench/plant.py; alone: make bench-plant)

Before them, the floor: how late a bare sleeping thread wakes on this machine, and what
128 bare threads waking once a millisecond cost, without a bridge; each run also records
the vCPU time the hypervisor took (steal) and the device's longest O->T gap.

Runs of the two sides are interleaved, and the load of the machine is recorded with
each run: on a shared machine the absolute figures move, the ratios much less.
"""

import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NATIVE = os.environ.get("MORVALIN_NATIVE", os.path.join(ROOT, "build", "native"))
DEVSIM = os.environ.get("MORVALIN_DEVSIM", os.path.join(NATIVE, "tools/devsim/morvalin-devsim"))
REFERENCE = os.path.join(NATIVE, "bench", "morvalin-bench-reference")
SUBSCRIBER = os.path.join(NATIVE, "bench", "morvalin-bench-subscriber")
FLOOR = os.path.join(NATIVE, "bench", "morvalin-bench-floor")
HOST = os.path.join(HERE, "host.py")
PLANT_HOST = os.path.join(HERE, "plant_host.py")
LOGS = os.path.join(ROOT, "build", "bench", "logs")

DATA_BYTES = 16
THROUGHPUT_MULTIPLIER = 7  # time-out 512 x RPI: at RPI 3 us still only 1.5 ms
SCALE_MULTIPLIER = 5       # the module's default
REPEATS = 3                # interleaved runs per throughput step (full run)
# What each mode runs: throughput steps (RPI in us), runs per step and window (s); scale
# configurations (connections, RPI) and window; floor seconds; callgrind runs and window.
PROFILES = {
    "full": {"rpis": [1000, 50, 20, 10, 6, 5, 4, 3], "repeats": REPEATS, "window": 2.5,
             "scale": [(1, 1000), (16, 1000), (128, 1000), (128, 100_000)],
             "scale_window": 4.0, "floor_seconds": 5, "instruction_runs": 3,
             "instruction_window": 4.0},
    "quick": {"rpis": [1000, 10, 5], "repeats": 1, "window": 1.5,
              "scale": [(1, 1000), (128, 1000), (128, 100_000)], "scale_window": 2.0,
              "floor_seconds": 2, "instruction_runs": 1, "instruction_window": 2.0},
    "smoke": {"rpis": [1000], "repeats": 1, "window": 0.5, "scale": [(2, 1000)],
              "scale_window": 0.5, "floor_seconds": 0.3, "instruction_runs": 1,
              "instruction_window": 0.5},
}
# The reference, and the reference with the bridge's O->T heartbeat added: what a Class 1
# originator must send to stay connected, without anything else of the bridge.
THROUGHPUT_SIDES = ("bridge", "reference", "reference+o2t")
CLK_TCK = os.sysconf("SC_CLK_TCK")


# Ports are picked at random below the kernel's ephemeral range (net.ipv4.
# ip_local_port_range, 32768 and up by default), not by binding port 0: a port the kernel
# hands out for port 0 is free again when the probe closes, and the kernel may hand it to
# the next socket bound to port 0 (a plant's shared port, another test's) before the
# process it is meant for binds it ("Address already in use"). The Python tests take their
# ports from here too; the C++ tests pick the same way.
_PORT_RANGE = (20000, 32000)
_handed_out = set()
_ports_lock = threading.Lock()


def free_port(kind=socket.SOCK_STREAM):
    """A port that nothing is bound to on any local address right now, outside the
    kernel's ephemeral range, and that this process has not handed out before."""
    with _ports_lock:
        for _ in range(200):
            port = random.randrange(*_PORT_RANGE)
            if port in _handed_out:
                continue
            with socket.socket(socket.AF_INET, kind) as s:
                try:
                    s.bind(("0.0.0.0", port))
                except OSError:
                    continue
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port")


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


# ---- processes -------------------------------------------------------------------------

# ---- where the processes run ----------------------------------------------------------
# The simulated device stands for a machine of its own: in a run with one device process
# (every throughput run) it gets a CPU of its own (the last of the harness's affinity),
# and the side under test and the subscriber share the rest. On one CPU set the device's
# busy loop and the side's servicing thread share CPUs: the kernel wakes the servicing
# thread onto the device's CPU (the device's send wakes it), where it waited up to 5 ms
# (perf sched), longer than the device's time-out at RPI 10 us and multiplier 7. Runs with
# several device processes (many connections) keep everything on the whole set: one CPU
# would not carry their devices. MORVALIN_BENCH_SHARED_CPUS=1: always the whole set.

CPUS = {}  # set by place_processes(); empty: every process where the harness runs


def place_processes():
    cpus = sorted(os.sched_getaffinity(0))
    CPUS["all"] = cpus
    if os.environ.get("MORVALIN_BENCH_SHARED_CPUS") != "1" and len(cpus) >= 4:
        CPUS["device"], CPUS["rest"] = cpus[-1:], cpus[:-1]


def placement(devices):
    """(device CPUs, side CPUs) for a run with this many device processes (None: all)."""
    if devices == 1 and "device" in CPUS:
        return CPUS["device"], CPUS["rest"]
    return None, None


class LineProcess:
    """A child that answers one line per command on stdout."""

    def __init__(self, argv, log_name, env=None, cpus=None):
        os.makedirs(LOGS, exist_ok=True)
        self.log = open(os.path.join(LOGS, log_name), "w")
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
            env=env, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)

    @property
    def pid(self):
        return self.proc.pid

    def readline(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.proc.args[0]} ended (see {self.log.name})")
        return line.strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.readline()

    def close(self, timeout=30):
        try:
            if self.proc.stdin and not self.proc.stdin.closed:
                self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class NatsServer:
    def __init__(self):
        self.port, self.monitor = free_port(), free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        self.start()

    def start(self):
        """(Again) on the same ports, so a bridge finds it where it was."""
        self.proc = subprocess.Popen(
            [shutil.which("nats-server") or "/usr/bin/nats-server", "-a", "127.0.0.1",
             "-p", str(self.port), "-m", str(self.monitor)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nats-server did not come up")

    def varz(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor}/varz", timeout=5) as r:
            return json.load(r)

    def in_msgs(self):
        return self.varz()["in_msgs"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Device(LineProcess):
    def __init__(self, address, *args, cpus=None):
        self.address, self.io_port = address, free_port(socket.SOCK_DGRAM)
        super().__init__([DEVSIM, "--address", address,
                          "--io-port", str(self.io_port), *args], "device.log", cpus=cpus)
        line = self.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"device did not come up: {line!r}")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self.readline()
            if not reply.startswith("event "):
                return reply

    def stats(self):
        return json.loads(self.command("stats").split(" ", 1)[1])


class Devices:
    """Simulated devices sharing the connections of a run: one device loop carries about
    200,000 datagrams a second in and out together, so many connections get several."""

    def __init__(self, addresses, *args, cpus=None):
        self.members = []
        try:
            for address in addresses:
                self.members.append(Device(address, *args, cpus=cpus))
        except Exception:
            self.close()
            raise

    def command(self, line):
        replies = {device.command(line) for device in self.members}
        return replies.pop() if len(replies) == 1 else " / ".join(sorted(replies))

    def stats(self):
        total = {}
        for device in self.members:
            for key, value in device.stats().items():
                # Gaps and lateness: the worst device's (conservative for percentiles).
                merge = max if key.endswith(("_max_gap_us", "_p50_us", "_p99_us")) \
                    else (lambda a, b: a + b)
                total[key] = merge(total.get(key, 0), value)
        return total

    def close(self):
        for device in self.members:
            device.close()


class Subscriber(LineProcess):
    def __init__(self, url, subject, cpus=None):
        super().__init__([SUBSCRIBER, url, subject], "subscriber.log", cpus=cpus)
        if self.readline() != "ready":
            raise RuntimeError("subscriber did not come up")

    def count(self):
        return int(self.command("count"))

    def report(self):
        return json.loads(self.command("report"))


# ---- what /proc says about a process ---------------------------------------------------

def process_figures(pid):
    """CPU seconds (all threads, also ended ones), context switches, threads, RSS."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime
    voluntary = involuntary = threads = worker_wakes = 0
    per_task = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                        per_task[task] = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip().startswith(("morvalin-worker", "morvalin-plant")):
                    worker_wakes += per_task.get(task, 0)
            threads += 1
        except FileNotFoundError:
            pass
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    # schedstat is in nanoseconds, finer than clock ticks; summed over live threads.
    ns = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                ns += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return {"cpu": ns / 1e9 if ns else cpu, "voluntary": voluntary, "per_task": per_task,
            "worker_wakes": worker_wakes,
            "involuntary": involuntary, "threads": threads, "rss_kib": rss}


def steal_seconds():
    """CPU time the hypervisor gave to others while this machine's CPUs wanted it."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) / CLK_TCK if len(fields) > 8 else 0.0


def rss_kib(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---- one run ---------------------------------------------------------------------------

class Run:
    """One side (bridge, plant or reference) carrying `count` connections at `rpi`
    microseconds, counted exactly from the first packet to the drained end."""

    serial = 0
    # The devices listen on the fixed port 44818, so their addresses keep runs apart; a
    # network of its own per process keeps apart benches that run at once on one machine.
    net = random.randint(1, 254)
    # Sides that open real connections (Forward Open, O->T), hosted by a script each.
    HOSTED = {"bridge": HOST, "plant": PLANT_HOST}

    def __init__(self, nats, side, count, rpi, multiplier, window, warmup=0.5,
                 valgrind_out=None, host_args=()):
        Run.serial += 1
        self.nats, self.side, self.count, self.rpi = nats, side, count, rpi
        self.multiplier, self.window, self.warmup = multiplier, window, warmup
        self.valgrind_out = valgrind_out
        self.host_args = [str(a) for a in host_args]
        self.subject = f"bench.run{Run.serial}"
        # One device per 32 connections (the device must not be the bottleneck).
        self.addresses = [f"127.{Run.net}.{Run.serial % 256}.{1 + i}"
                          for i in range((count + 31) // 32)]

    def start_side(self):
        if self.side in Run.HOSTED:
            argv = [sys.executable, Run.HOSTED[self.side], ",".join(self.addresses),
                    self.nats.url, self.subject, str(self.count), str(self.rpi),
                    str(DATA_BYTES), str(self.multiplier), *self.host_args]
            if self.valgrind_out:
                argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" +
                        self.valgrind_out] + argv
            self.target = LineProcess(argv, f"{self.side}-{self.subject}.log",
                                      cpus=self.side_cpus)
            line = self.target.readline()
            if not line.startswith("{"):
                self.target.close(timeout=60)  # it stops what did start, then exits
                raise RuntimeError(f"{self.side} did not start: {line}")
            self.started = json.loads(line)
        else:
            port = free_port(socket.SOCK_DGRAM)
            argv = [REFERENCE, str(port), self.nats.url, f"{self.subject}.0"]
            if self.side == "reference+o2t":
                # The bridge's O->T schedule: the RPI, but not below 100 us.
                first = self.device.members[0]
                argv += [first.address, str(first.io_port), str(max(self.rpi, 100))]
            if self.valgrind_out:
                argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" +
                        self.valgrind_out] + argv
            self.target = LineProcess(argv, f"reference-{self.subject}.log",
                                      cpus=self.side_cpus)
            if self.target.readline() != "ready":
                raise RuntimeError("reference did not start")
            share, rest = divmod(self.count, len(self.device.members))
            for i, device in enumerate(self.device.members):
                n = share + (1 if i < rest else 0)
                reply = device.command(f"stream {port} {n} {self.rpi} {DATA_BYTES}")
                if reply != "ok":
                    raise RuntimeError(f"device refused the stream: {reply}")

    def counters(self):
        """The bridges' or the plant's counters (nothing for the reference)."""
        return json.loads(self.target.command("counters")) if self.side in Run.HOSTED else {}

    def stop_side(self):
        if self.side in Run.HOSTED:
            final = json.loads(self.target.command("stop"))
            self.target.close()
            return final
        self.target.proc.terminate()
        out = self.target.proc.stdout.read().strip().splitlines()
        self.target.close()
        return json.loads(out[-1]) if out and out[-1].startswith("{") else {}

    def drain(self, subscriber, quiet=0.3, limit=10.0):
        last, still, deadline = -1, time.monotonic(), time.monotonic() + limit
        while time.monotonic() < deadline:
            n = subscriber.count()
            if n != last:
                last, still = n, time.monotonic()
            elif time.monotonic() - still >= quiet:
                return
            time.sleep(0.05)

    def execute(self, on_window_start=None, on_window_end=None):
        load = loadavg()
        device_cpus, self.side_cpus = placement(len(self.addresses))
        subscriber = Subscriber(self.nats.url, f"{self.subject}.>", cpus=self.side_cpus)
        args = ["--pattern", "stamped"]
        if self.side in Run.HOSTED:
            args += ["--t2o-size", str(DATA_BYTES)]
        self.device = Devices(self.addresses, *args, cpus=device_cpus)
        try:
            self.start_side()
            pid = self.target.pid
            rss_started = process_figures(pid)["rss_kib"]
            time.sleep(self.warmup)
            if on_window_start:
                on_window_start(pid)
            s0, p0, t0 = self.device.stats()["t2o_sent"], process_figures(pid), time.monotonic()
            steal0 = steal_seconds()
            time.sleep(self.window)
            s1, p1, t1 = self.device.stats()["t2o_sent"], process_figures(pid), time.monotonic()
            steal1 = steal_seconds()
            if on_window_end:
                on_window_end(pid)
            # Counted before the pause: a paused device makes bridges time out and
            # reconnect while the pipeline drains, which costs no packet.
            at_pause = self.counters()
            self.device.command("pause")
            self.drain(subscriber)
            stats = self.device.stats()
            report = subscriber.report()
            final = self.stop_side()
        finally:
            self.device.close()
            subscriber.close()
        dt, sent = t1 - t0, max(s1 - s0, 1)
        reconnects = at_pause.get("reconnects", 0)
        result = {
            "side": self.side, "count": self.count, "rpi_us": self.rpi,
            "asked_rate": self.count * 1e6 / self.rpi,
            "rate": (s1 - s0) / dt,
            "sent": stats["t2o_sent"],
            "received": report["distinct"],
            "lost": stats["t2o_sent"] - report["distinct"],
            "duplicates": report["duplicates"],
            "reordered": report["reordered"],
            "malformed": report["malformed"],
            "client_dropped": report["client_dropped"],
            "reconnects": reconnects,
            # The side's own view (received, published, lost ...): at the pause, after its stop.
            "side_counters": at_pause, "side_final": final,
            "device_forward_opens": stats["forward_opens"],
            "device_o2t_timeouts": stats["o2t_timeouts"],
            # The longest time between two O->T arrivals (kernel stamps) on any connection,
            # and how late after one API the O->T packets came (the worst device's p99).
            "device_o2t_max_gap_us": stats.get("o2t_max_gap_us", 0),
            "device_o2t_late_p99_us": stats.get("o2t_late_p99_us", 0),
            "threads_started": getattr(self, "started", {}).get("threads"),
            "cpu_us_per_packet": (p1["cpu"] - p0["cpu"]) / sent * 1e6,
            "cores": (p1["cpu"] - p0["cpu"]) / dt,
            "wakes_per_s": (p1["voluntary"] - p0["voluntary"]) / dt,
            "worker_wakes_per_s": (p1["worker_wakes"] - p0["worker_wakes"]) / dt,
            # The busiest threads (a bridge's worker, the NATS client's flusher, ...).
            "thread_wakes_per_s": sorted(((p1["per_task"][t] - p0["per_task"].get(t, 0)) / dt
                                          for t in p1["per_task"]), reverse=True)[:6],
            "involuntary_per_s": (p1["involuntary"] - p0["involuntary"]) / dt,
            "threads": p1["threads"],
            # Whole machine: vCPU time the host took away during the window, in cores.
            "steal_cores": (steal1 - steal0) / dt,
            "rss_kib": p1["rss_kib"],
            "rss_started_kib": rss_started,
            "latency_us": report["latency_us"],
            "load_before": load, "load_after": loadavg(),
            "device_cpus": device_cpus, "side_cpus": self.side_cpus,
        }
        return result


# ---- the benchmarks --------------------------------------------------------------------

def summary(runs, key, pick=statistics.median):
    values = [r[key] for r in runs]
    return pick(values) if values else None


def throughput(nats, profile):
    rpis, repeats, window = profile["rpis"], profile["repeats"], profile["window"]
    rows = []
    for rpi in rpis:
        runs = {side: [] for side in THROUGHPUT_SIDES}
        for rep in range(repeats):
            # Interleaved, the order turned round every other time.
            order = THROUGHPUT_SIDES if rep % 2 == 0 else THROUGHPUT_SIDES[::-1]
            for side in order:
                r = Run(nats, side, 1, rpi, THROUGHPUT_MULTIPLIER, window).execute()
                runs[side].append(r)
                print(f"  {side:13s} rpi={rpi:5d} us: {r['rate']:9.0f}/s lost {r['lost']:6d} "
                      f"reconnects {r['reconnects']} cpu {r['cpu_us_per_packet']:6.2f} us/pkt "
                      f"p50 {r['latency_us']['p50']:7.1f} us load {r['load_before'][0]:.1f}",
                      flush=True)
        rows.append({"rpi_us": rpi, "asked_rate": 1e6 / rpi, "runs": runs})
    return rows


def scale(nats, profile):
    configs, window = profile["scale"], profile["scale_window"]
    rows = []
    for count, rpi in configs:
        runs = {}
        for side in ("bridge", "reference"):
            r = Run(nats, side, count, rpi, SCALE_MULTIPLIER, window, warmup=1.0).execute()
            runs[side] = r
            print(f"  {side:9s} {count:3d} x rpi {rpi:6d} us: {r['rate']:8.0f}/s lost {r['lost']} "
                  f"reconnects {r['reconnects']} cores {r['cores']:.2f} wakes/s "
                  f"{r['wakes_per_s'] / count:.0f} per connection, load {r['load_before'][0]:.1f}",
                  flush=True)
        rows.append({"count": count, "rpi_us": rpi, "runs": runs})
    return rows


def floor(profile):
    """The machine without a bridge: how late a sleeping thread wakes, and what 128
    threads waking once a millisecond cost (the least 128 servicing loops can)."""
    seconds = str(profile["floor_seconds"])
    out = {"load": loadavg()}
    for key, args in (("latency", ["latency", seconds]), ("idle_128", ["idle", "128", seconds]),
                      ("idle_1", ["idle", "1", seconds])):
        done = subprocess.run([FLOOR] + args, capture_output=True, text=True, check=True)
        out[key] = json.loads(done.stdout)
    lat, idle = out["latency"], out["idle_128"]
    print(f"  a sleeping thread wakes late by p50 {lat['late_p50_us']:.0f} us, p99 "
          f"{lat['late_p99_us']:.0f} us, max {lat['late_max_us']:.0f} us "
          f"({lat['late_over_2ms']} over 2 ms, {lat['late_over_5ms']} over 5 ms); 128 threads "
          f"waking each ms: {idle['cores']:.2f} cores", flush=True)
    return out


def callgrind_total(path):
    """Instructions in the dumps after the first zeroing (files path.1, path.2, ...)."""
    total = 0
    for name in os.listdir(os.path.dirname(path)):
        full = os.path.join(os.path.dirname(path), name)
        if not name.startswith(os.path.basename(path) + "."):
            continue
        with open(full) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = max(total, int(line.split()[1]))
    return total


def instructions(nats, profile):
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        print("  valgrind not found: instructions per packet not measured")
        return None
    rpi = 500  # 2,000 packets/s: what the bridge keeps up with under callgrind
    window = profile["instruction_window"]
    out = {}
    for side in ("bridge", "reference"):
        # The count depends on how many wake-ups a packet shares: the median of a few.
        runs = sorted((instructions_once(nats, side, rpi, window)
                       for _ in range(profile["instruction_runs"])),
                      key=lambda r: r["instructions_per_packet"])
        out[side] = dict(runs[len(runs) // 2],
                         all_runs=[r["instructions_per_packet"] for r in runs])
    return out


def instructions_once(nats, side, rpi, window):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "callgrind.out")
        sent = {}
        run = Run(nats, side, 1, rpi, THROUGHPUT_MULTIPLIER, window, warmup=3.0,
                  valgrind_out=path)

        def handled():
            # The bridge may lose packets under callgrind: count what it received.
            if run.side == "bridge":
                return run.counters()["received"]
            return run.device.stats()["t2o_sent"]

        def zero(pid):
            subprocess.run(["callgrind_control", "-z", str(pid)], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sent["start"] = handled()

        def dump(pid):
            sent["end"] = handled()
            subprocess.run(["callgrind_control", "-d", str(pid)], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        r = run.execute(zero, dump)
        total = callgrind_total(path)
        packets = max(sent["end"] - sent["start"], 1)
        print(f"  {side:9s} {total / packets:8.0f} instructions/packet at {r['rate']:.0f}/s "
              f"(lost {r['lost']}, reconnects {r['reconnects']})", flush=True)
        return {"instructions_per_packet": total / packets, "rate": r["rate"],
                "lost": r["lost"], "reconnects": r["reconnects"]}


# ---- the report ------------------------------------------------------------------------

def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, format_spec):
    return format(value, format_spec) if value is not None else "-"


def zero_loss_rate(rows, side):
    best = None
    for row in rows:
        runs = row["runs"][side]
        if all(r["lost"] == 0 and r["reconnects"] == 0 for r in runs):
            best = max(best or 0, summary(runs, "rate", min))
    return best


def cpus_text(cpus):
    """[2, 3, 4, 7] -> '2-4,7'"""
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


def print_table(results):
    m = results["machine"]
    print()
    cpus = m.get("cpus")
    where = (f"CPUs {cpus_text(cpus)} of {m['cores']}" if cpus and len(cpus) < m["cores"]
             else f"{m['cores']} cores")
    if m.get("one_device_cpus"):
        where += (f" (a run with one device process: the device on {cpus_text(m['one_device_cpus'])}"
                  f", the side and the subscriber on {cpus_text(m['one_device_side_cpus'])})")
    print(f"morvalin bench, {where}, load {m['load_start'][0]:.1f} at the start and "
          f"{m['load_end'][0]:.1f} at the end; {DATA_BYTES} data bytes, binary format; "
          f"medians of {results['repeats']} interleaved runs")
    fl = results.get("floor")
    if fl:
        lat, idle = fl["latency"], fl["idle_128"]
        print(f"the machine without a bridge: a thread sleeping 100 us wakes late by p50 "
              f"{lat['late_p50_us']:.0f} us, p99 {lat['late_p99_us']:.0f} us, max "
              f"{lat['late_max_us'] / 1000:.1f} ms ({lat['late_over_2ms']} of {lat['wakes']} "
              f"over 2 ms, {lat['late_over_5ms']} over 5 ms); 128 threads waking every 1 ms "
              f"cost {idle['cores']:.2f} cores ({idle['wakes_per_s_per_thread']:.0f} wakes/s "
              f"each), 1 such thread {fl['idle_1']['cores']:.3f}")
    tp = results.get("throughput")
    if tp:
        print()
        print("throughput, one connection (multiplier 7); lost = sent - received, "
              "reconnections included; latency = device send -> subscriber")
        head = ("rate asked", "bridge /s", "lost", "reconn", "us/pkt", "p50 us", "p99 us",
                "p99.9 us", "O→T max gap ms", "device O→T time-out ms", "steal cores",
                "ref /s", "lost", "us/pkt", "p50 us", "p99 us", "p99.9 us", "CPU ratio",
                "ref+O→T lost", "ref+O→T us/pkt", "CPU ratio to ref+O→T")
        print(" | ".join(head))
        for row in tp:
            b, r = row["runs"]["bridge"], row["runs"]["reference"]
            lb = [x["latency_us"] for x in b]
            lr = [x["latency_us"] for x in r]
            cells = [
                f"{row['asked_rate']:.0f}",
                fmt(summary(b, "rate"), ".0f"),
                "/".join(str(x["lost"]) for x in b),
                "/".join(str(x["reconnects"]) for x in b),
                fmt(summary(b, "cpu_us_per_packet"), ".2f"),
                fmt(statistics.median(x["p50"] for x in lb), ".0f"),
                fmt(statistics.median(x["p99"] for x in lb), ".0f"),
                fmt(statistics.median(x["p999"] for x in lb), ".0f"),
                fmt(summary(b, "device_o2t_max_gap_us", max) / 1000, ".1f"),
                fmt((4 << THROUGHPUT_MULTIPLIER) * row["rpi_us"] / 1000, ".2f"),
                fmt(summary(b + r, "steal_cores"), ".2f"),
                fmt(summary(r, "rate"), ".0f"),
                "/".join(str(x["lost"]) for x in r),
                fmt(summary(r, "cpu_us_per_packet"), ".2f"),
                fmt(statistics.median(x["p50"] for x in lr), ".0f"),
                fmt(statistics.median(x["p99"] for x in lr), ".0f"),
                fmt(statistics.median(x["p999"] for x in lr), ".0f"),
                fmt(ratio(summary(b, "cpu_us_per_packet"), summary(r, "cpu_us_per_packet")),
                    ".2f"),
            ]
            h = row["runs"].get("reference+o2t")
            if h:
                cells += ["/".join(str(x["lost"]) for x in h),
                          fmt(summary(h, "cpu_us_per_packet"), ".2f"),
                          fmt(ratio(summary(b, "cpu_us_per_packet"),
                                    summary(h, "cpu_us_per_packet")), ".2f")]
            print(" | ".join(cells))
        zb, zr = results["zero_loss_rate"]["bridge"], results["zero_loss_rate"]["reference"]
        print(f"highest zero-loss rate (no loss, no reconnection in any run): bridge "
              f"{fmt(zb, '.0f')}/s, reference {fmt(zr, '.0f')}/s, ratio {fmt(ratio(zb, zr), '.2f')}")

        def first_unclean(side):
            for row in tp:
                if any(r["lost"] or r["reconnects"] for r in row["runs"][side]):
                    return f"{row['asked_rate']:.0f}/s"
            return "none"
        print(f"first step with a loss or a reconnection in some run: bridge "
              f"{first_unclean('bridge')}, reference {first_unclean('reference')}")
        # The references never reconnect: a rate below the asked one there is the device's.
        for row in tp:
            got = {side: summary(runs, "rate") for side, runs in row["runs"].items()
                   if side != "bridge"}
            if got and min(got.values()) < 0.95 * row["asked_rate"]:
                print(f"at {row['asked_rate']:.0f}/s asked the device sent only "
                      + ", ".join(f"{rate:.0f}/s to the {side}" for side, rate in got.items())
                      + " (median): the simulated device's pace limits this step")
    ins = results.get("instructions")
    if ins:
        b, r = ins["bridge"], ins["reference"]
        print(f"instructions per packet (callgrind, {b['rate']:.0f} packets/s, all threads, "
              f"median of {len(b.get('all_runs', [0]))}): "
              f"bridge {b['instructions_per_packet']:.0f}, reference "
              f"{r['instructions_per_packet']:.0f}, ratio "
              f"{b['instructions_per_packet'] / r['instructions_per_packet']:.2f}")
    sc = results.get("scale")
    if sc:
        print()
        print("scale, connections in one process (multiplier 5); wakes = voluntary context "
              "switches of all threads")
        print(" | ".join(("connections", "RPI us", "pkt/s", "bridge lost", "reconn", "cores",
                          "wakes/s per bridge", "of them worker", "RSS KiB per bridge",
                          "threads", "ref lost",
                          "ref cores", "ref wakes/s", "cores ratio")))
        for row in sc:
            b, r = row["runs"]["bridge"], row["runs"]["reference"]
            n = row["count"]
            print(" | ".join([
                str(n), str(row["rpi_us"]), f"{b['rate']:.0f}", str(b["lost"]),
                str(b["reconnects"]), f"{b['cores']:.2f}", f"{b['wakes_per_s'] / n:.0f}",
                f"{b['worker_wakes_per_s'] / n:.0f}",
                f"{(b['rss_kib'] - results['host_baseline_rss_kib']) / n:.0f}",
                str(b["threads"]), str(r["lost"]), f"{r['cores']:.2f}",
                f"{r['wakes_per_s']:.0f}", fmt(ratio(b["cores"], r["cores"]), ".1f")]))
        idle_rows = [row for row in sc if row["count"] == 128 and row["rpi_us"] >= 100_000]
        if fl and idle_rows:
            b = idle_rows[0]["runs"]["bridge"]["cores"]
            f = fl["idle_128"]["cores"]
            print(f"128 idle bridges {b:.2f} cores; 128 bare threads waking every 1 ms (the "
                  f"servicing loop's least) {f:.2f} cores; ratio {fmt(ratio(b, f), '.2f')}")


def plot(results, out):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plots")
        return
    m = results["machine"]
    note = f"{m['cores']} cores, load {m['load_start'][0]:.1f}-{m['load_end'][0]:.1f}"
    tp = results.get("throughput")
    if tp:
        fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
        for side, colour in (("bridge", "tab:blue"), ("reference", "tab:grey"),
                             ("reference+o2t", "tab:orange")):
            if any(side not in row["runs"] for row in tp):
                continue
            rates = [row["asked_rate"] for row in tp]  # the device's rate is in the table
            axes[0].plot(rates, [max(summary(row["runs"][side], "lost", max), 0.5)
                                 for row in tp], "o-", color=colour, label=side)
            axes[1].plot(rates, [summary(row["runs"][side], "cpu_us_per_packet") for row in tp],
                         "o-", color=colour, label=side)
            for q, style in (("p50", "o-"), ("p99", "s--"), ("p999", "^:")):
                axes[2].plot(rates, [statistics.median(x["latency_us"][q]
                                                       for x in row["runs"][side])
                                     for row in tp], style, color=colour, label=f"{side} {q}")
        axes[0].set(xscale="log", yscale="log", xlabel="packets/s asked",
                    ylabel="lost packets (worst run; 0 drawn at 0.5)", title="loss")
        axes[1].set(xscale="log", yscale="log", xlabel="packets/s asked", ylabel="µs CPU per packet",
                    title="CPU per packet")
        axes[2].set(xscale="log", yscale="log", xlabel="packets/s asked", ylabel="µs",
                    title="latency, device send to subscriber")
        for ax in axes:
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
        fig.suptitle(f"one connection, bridge vs bare reference ({note})")
        fig.tight_layout()
        fig.savefig(os.path.join(out, "throughput.png"), dpi=90)
        plt.close(fig)
    sc = results.get("scale")
    if sc:
        fig, axes = plt.subplots(1, 2, figsize=(10, 4.5))
        labels = [f"{row['count']} x {row['rpi_us'] // 1000} ms" for row in sc]
        x = range(len(sc))
        for i, (side, colour) in enumerate((("bridge", "tab:blue"), ("reference", "tab:grey"))):
            axes[0].bar([j + i * 0.4 for j in x], [row["runs"][side]["cores"] for row in sc],
                        0.4, color=colour, label=side)
        axes[1].bar(list(x), [row["runs"]["bridge"]["wakes_per_s"] / row["count"] for row in sc],
                    0.6, color="tab:blue", label="bridge")
        fl = results.get("floor")
        if fl:
            axes[0].axhline(fl["idle_128"]["cores"], color="tab:red", linestyle="--",
                            linewidth=1, label="128 bare threads waking every 1 ms")
        axes[0].set(ylabel="cores", title="CPU in all")
        axes[0].set_ylim(top=1.4 * max(max(row["runs"][side]["cores"] for row in sc)
                                       for side in ("bridge", "reference")))
        axes[1].set(ylabel="wakes/s per bridge", title="voluntary context switches")
        for ax in axes:
            ax.set_xticks([j + 0.2 for j in x] if ax is axes[0] else list(x))
            ax.set_xticklabels(labels)
            ax.legend(fontsize=8, loc="upper left" if ax is axes[0] else "upper right")
            ax.grid(True, axis="y", alpha=0.3)
        fig.suptitle(f"connections in one process ({note})")
        fig.tight_layout()
        fig.savefig(os.path.join(out, "scale.png"), dpi=90)
        plt.close(fig)


def main(argv):
    if "--table" in argv:
        path = argv[argv.index("--table") + 1]
        with open(path) as f:
            results = json.load(f)
        sys.modules.setdefault("run", sys.modules[__name__])
        import plant
        print_table(results)
        plant.print_table(results)
        if "--plot" in argv:
            plot(results, os.path.dirname(os.path.abspath(path)))
            plant.plot(results, os.path.dirname(os.path.abspath(path)))
        return
    mode = "smoke" if "--smoke" in argv else "quick" if "--quick" in argv else "full"
    profile = PROFILES[mode]
    out = {"full": os.path.join(ROOT, "docs", "bench"), "quick": os.path.join(ROOT, "build", "bench"),
           "smoke": os.path.join(ROOT, "build", "bench", "smoke")}[mode]
    if "--out" in argv:
        out = argv[argv.index("--out") + 1]
    which = [a for a in argv if a in ("throughput", "scale", "instructions", "plant")] or \
        (["throughput", "scale"] if mode == "smoke"
         else ["throughput", "instructions", "scale", "plant"])
    # bench/plant.py uses this module's Run: one module, one run counter.
    sys.modules.setdefault("run", sys.modules[__name__])
    import plant
    for tool in (DEVSIM, REFERENCE, SUBSCRIBER, FLOOR):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not built: make native")
    os.makedirs(out, exist_ok=True)
    place_processes()
    results = {"machine": {"cores": os.cpu_count(), "load_start": loadavg(),
                           "kernel": os.uname().release, "cpus": CPUS["all"],
                           "one_device_cpus": CPUS.get("device"),
                           "one_device_side_cpus": CPUS.get("rest")},
               "repeats": profile["repeats"], "mode": mode, "data_bytes": DATA_BYTES,
               "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    nats = NatsServer()
    # RSS of a host process without bridges, for RSS per bridge.
    probe = LineProcess([sys.executable, HOST, "127.0.0.1", nats.url, "bench.none", "0", "1000",
                         str(DATA_BYTES), "5"], "host-baseline.log")
    probe.readline()
    results["host_baseline_rss_kib"] = rss_kib(probe.pid)
    probe.command("stop")
    probe.close()
    t0 = time.monotonic()
    try:
        print("== floor", flush=True)
        results["floor"] = floor(profile)
        if "throughput" in which:
            print("== throughput", flush=True)
            results["throughput"] = throughput(nats, profile)
            results["zero_loss_rate"] = {side: zero_loss_rate(results["throughput"], side)
                                         for side in ("bridge", "reference")}
        if "instructions" in which:
            print("== instructions", flush=True)
            results["instructions"] = instructions(nats, profile)
        if "scale" in which:
            print("== scale", flush=True)
            results["scale"] = scale(nats, profile)
        if "plant" in which:
            print("== plant", flush=True)
            results["plant"] = plant.section(nats, mode)
    finally:
        nats.close()
    results["machine"]["load_end"] = loadavg()
    results["seconds"] = time.monotonic() - t0
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print_table(results)
    plant.print_table(results)
    plot(results, out)
    plant.plot(results, out)
    print(f"\nresults in {out} ({results['seconds']:.0f} s)")


if __name__ == "__main__":
    main(sys.argv[1:])
