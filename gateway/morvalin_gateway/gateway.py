"""Every device of one configuration on one plant engine (morvalin.Plant): start them,
retry the ones that did not start, reload the file on SIGHUP, stop them all on
SIGTERM, SIGINT or SIGQUIT.

The engine services every device on a few threads of its own and releases the
interpreter lock while it waits, so the main loop here never waits for a device: it
begins starts without waiting, reads every device's counters and state in one call
every 100 ms (less often in a large plant), judges each device's state (health.py) and writes a line when a device
starts, fails, stalls or runs again. Signal handlers only set a flag, which the loop
reads between two calls.

Signals: SIGTERM, SIGINT and SIGQUIT stop every device (a Forward Close each) and
end the process with status 0; SIGHUP reloads the file; SIGUSR1 and SIGUSR2 are
ignored (one line says so); SIGPIPE is ignored (a write to a closed pipe fails
instead of ending the process).
"""

from __future__ import annotations

import dataclasses
import signal
import time
from types import FrameType
from typing import TYPE_CHECKING, Any

from morvalin import Plant

from .config import SHARED_PORT, Config, ConfigError, Device, load
from .health import DeviceSnapshot, Flow, Health, assess, stall_window_s
from .log import logger

if TYPE_CHECKING:
    from .services import Services

log = logger()

# How often the loop looks at the signal flags and retry times, and reads the devices.
_TICK_S = 0.1
# Reading every device and judging its state costs about 20 us of Python per device;
# the loop reads less often than every tick where that would cost more than 1/_SHARE of
# a core (1,024 devices: about every second), and at least every _LONGEST_READ_S.
_SHARE = 50
_LONGEST_READ_S = 5.0

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT)
IGNORED_SIGNALS = (signal.SIGUSR1, signal.SIGUSR2)

# The [[device]] key behind each field of Device, for the reload's change lines.
_DEVICE_KEYS = {"binary": "format", "rpi_us": "rpi_us"}

# The engine's state of a device -> the gateway's phase (health.PHASES); "stopped" and
# "failed" depend on what the gateway did (see DeviceEntry.phase).
_PHASES = {"starting": "starting", "running": "connected", "reconnecting": "reconnecting",
           "stopping": "stopped"}

Row = tuple[DeviceSnapshot, Health]


def retry_wait_s(failures: int, first_s: float, longest_s: float) -> float:
    """The wait after the `failures`-th failed start in a row: the first wait, doubled
    after each further failure, up to the longest."""
    return min(first_s * 2.0 ** min(failures - 1, 60), max(longest_s, first_s))


def make_plant(config: Config) -> Any:
    """The engine for a configuration (not opened, no devices yet)."""
    return Plant(config.nats_url, threads=config.threads, port=plant_port(config),
                 delivery=config.delivery, spool_dir=config.spool_dir or "",
                 spool_max_mb=int(config.spool_max_mb) if config.spool_dir else 0)


def plant_port(config: Config) -> int:
    """The plant's shared local UDP port: the devices' default, 2222, when a device keeps
    it; otherwise none of them shares one and the system picks a port nobody uses."""
    return SHARED_PORT if any(d.port == SHARED_PORT for d in config.devices) else 0


class DeviceEntry:
    """One configured device in the plant, and what the gateway did with it: when it
    started it, how often its start failed in a row, when to try again."""

    def __init__(self, device: Device, engine: tuple[Any, ...]):
        self.device = device
        self.engine = engine  # _engine_settings() of the file it came from
        self.name = device.name
        self.wanted = False  # the gateway has started it (and not stopped it)
        self.stopped = False
        self.failures_in_a_row = 0
        self.reported_error: str | None = None
        self.next_attempt = 0.0
        self.started_at: float | None = None
        self.taken_at = time.monotonic()
        self.flow = Flow(stall_window_s(device.rpi_us, device.connection_timeout_multiplier))
        self.state = "starting"  # the last state judged, for the lines on a change
        self.engine_state = "stopped"
        self.announced = False  # its "started" line is written
        self.start_line, self.fail_line = "started", "did not start"
        # Failed starts the engine did not count: the plant itself did not open.
        self.unopened_starts = 0
        # The losses by reason as last read, and the total they were read at.
        self.lost_seen = -1
        self.lost_by: dict[str, int] | None = None
        # The engine's count of failed starts, as last read, and when a start was begun.
        self.engine_failures = 0
        self.failures_at_start = 0

    def add_to(self, plant: Any) -> None:
        d = self.device
        plant.add_device(d.name, d.address, d.subject, d.binary, d.config_assembly,
                         d.o2t_assembly, d.t2o_assembly, d.t2o_size, d.rpi_us, d.port,
                         d.connection_timeout_multiplier)

    def phase(self, engine_state: str) -> str:
        if self.stopped:
            return "stopped"
        if engine_state == "failed" or (self.failures_in_a_row and not self.wanted):
            return "retrying"
        if engine_state == "stopped":
            return "starting" if self.wanted else "waiting"
        return _PHASES.get(engine_state, "starting")

    def snapshot(self, stats: Any, now: float, plant_error: str = "",
                 acknowledged: bool = False) -> DeviceSnapshot:
        phase = self.phase(self.engine_state)
        if stats is None:
            received = published = reconnects = start_failures = lost = pending = 0
            packet_age, lost_by = None, None
        else:
            published, received = stats.published, stats.received
            reconnects, start_failures, lost = stats.reconnects, stats.start_failures, stats.lost
            packet_age = stats.last_packet_age
            pending = stats.pending
            if lost != self.lost_seen or self.lost_by is None:
                # Read only when the total moved: building it costs more than the rest.
                self.lost_seen, self.lost_by = lost, dict(stats.lost_by_reason)
            lost_by = self.lost_by
        error = ""
        if phase == "retrying":
            error = plant_error or (stats.last_error if stats is not None else "")
        self.flow.sample(now, received, published, packet_age)
        age, flowing, unpublished = self.flow.ages(now)
        return DeviceSnapshot(
            self.name, self.device.subject, phase, received, published, reconnects,
            start_failures + self.unopened_starts, self.flow.window_s,
            started_for=None if self.started_at is None else now - self.started_at,
            last_packet_age=age, flowing_for=flowing, unpublished_for=unpublished, lost=lost,
            retry_in=self.next_attempt - now if phase == "retrying" else None,
            last_error=error if phase == "retrying" else "", known_for=now - self.taken_at,
            pending=pending, lost_by_reason=lost_by, acked=published if acknowledged else None)

    def same_settings(self, device: Device, engine: tuple[Any, ...]) -> bool:
        return device == self.device and engine == self.engine

    def changes(self, device: Device, engine: tuple[Any, ...]) -> list[str]:
        """The settings that differ, as the file names them ("rpi_us 10000 -> 20000")."""
        changed = [f"[nats] {key}" for key, old, new in zip(_ENGINE_KEYS, self.engine, engine)
                   if old != new]
        for field in dataclasses.fields(Device):
            old, new = getattr(self.device, field.name), getattr(device, field.name)
            if old == new:
                continue
            key = _DEVICE_KEYS.get(field.name, field.name)
            if field.name == "binary":
                old, new = ("binary" if old else "json"), ("binary" if new else "json")
            changed.append(f"{key} {old!r} -> {new!r}")
        return changed


class Signals:
    """What the signal handlers saw, for the loop to act on between two calls."""

    def __init__(self) -> None:
        self.stop: str | None = None  # the name of the first stop signal
        self.reload = False
        self.ignored: list[str] = []

    def install(self) -> None:
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._stop)
        signal.signal(signal.SIGHUP, self._reload)
        for sig in IGNORED_SIGNALS:
            signal.signal(sig, self._ignore)
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    def _stop(self, signum: int, _frame: FrameType | None) -> None:
        if self.stop is None:
            self.stop = signal.Signals(signum).name

    def _reload(self, _signum: int, _frame: FrameType | None) -> None:
        self.reload = True

    def _ignore(self, signum: int, _frame: FrameType | None) -> None:
        self.ignored.append(signal.Signals(signum).name)


class Gateway:
    def __init__(self, config: Config, signals: Signals | None = None,
                 services: Services | None = None):
        """`signals`: installed already (cli.run does it before reading the file);
        `services`: the metrics server and status publisher, applied again to every
        reloaded file and stopped after the devices."""
        self.config = config
        self.signals = signals or Signals()
        self.services = services
        self.devices = [DeviceEntry(d, _engine_settings(config)) for d in config.devices]
        self.plant = self._new_plant(config)
        self.plant_failures = 0
        self.plant_next_open = 0.0
        self._rows: list[Row] = []
        self._sampled_at = -1.0
        self._pending_summary = False
        # The summary of a reload, written once the devices it started have run or failed.
        self._pending_reload: tuple[str, list[DeviceEntry]] | None = None
        self._read_every_s = _TICK_S
        self.sample()

    def _new_plant(self, config: Config) -> Any:
        """The engine with every device in it; ConfigError naming each device the engine
        refuses (check and the engine apply the same rules, so this is a fault)."""
        plant = make_plant(config)
        problems = []
        for d in self.devices:
            try:
                d.add_to(plant)
            except (ValueError, TypeError) as e:
                problems.append(f"device {d.name!r}: the engine refuses it: {e}")
        if problems:
            raise ConfigError(config.path, problems)
        return plant

    @property
    def stop_signal(self) -> str | None:
        return self.signals.stop

    def statuses(self) -> list[Row]:
        """Every device's last snapshot and state, as the main loop took them (at most
        100 ms old in a small plant): the metrics, /healthz and the status message read
        this."""
        return self._rows

    def plant_counters(self) -> dict[str, int]:
        """The engine's own counters, as the main loop last read them."""
        return self._plant_counters

    # ---- reading the devices -----------------------------------------------------------

    def sample(self) -> None:
        """Reads every device's counters and state in one call, judges each device and
        writes the lines of what changed: started, did not start, stalled, running
        again."""
        began = time.perf_counter()
        now = time.monotonic()
        stats = {s.name: s for s in self.plant.device_stats()}
        plant_error = "" if self.plant_failures == 0 else (
            "the plant did not open: NATS or the shared local port, see the log")
        rows = []
        for d in self.devices:
            st = stats.get(d.name)
            engine_state = st.state if st is not None else "stopped"
            failures = st.start_failures if st is not None else 0
            if d.wanted and (engine_state == "stopped" or (
                    engine_state == "failed" and failures <= d.failures_at_start)):
                # Begun, and the engine has not taken it up yet (its state is still that
                # of before: stopped, or failed with the earlier failure).
                engine_state = "starting"
            d.engine_failures = failures
            if d.wanted and engine_state != d.engine_state:
                self._engine_changed(d, engine_state, st, now)
            d.engine_state = engine_state
            snapshot = d.snapshot(st, now, plant_error, self.config.delivery == "jetstream")
            health = assess(snapshot)
            if health.state != d.state:
                if health.state == "stalled":
                    log.warning("Device %r stalled: %s", d.name, health.reason)
                elif d.state == "stalled" and health.state == "running":
                    log.info("Device %r running again", d.name)
                d.state = health.state
            rows.append((snapshot, health))
        self._rows = rows
        self._plant_counters = {"unmatched_datagrams": int(self.plant.unmatched_datagrams())}
        self._sampled_at = now
        self._read_every_s = min(_LONGEST_READ_S,
                                 max(_TICK_S, (time.perf_counter() - began) * _SHARE))
        if self._pending_summary and not any(d.wanted and d.engine_state == "starting"
                                             for d in self.devices):
            self._pending_summary = False
            self._summary()
        if self._pending_reload is not None and not any(
                d.wanted and d.engine_state == "starting" for d in self._pending_reload[1]):
            self._reload_done()

    def _engine_changed(self, d: DeviceEntry, state: str, st: Any, now: float) -> None:
        """A device the gateway started left "starting": it runs, or its start failed."""
        if d.engine_state != "starting" and state != "failed":
            return
        if state in ("running", "reconnecting") and not d.announced:
            d.announced = True
            after = f" after {d.failures_in_a_row + 1} attempts" if d.failures_in_a_row else ""
            log.info("Device %r %s%s: %s", d.name, d.start_line, after, _describe(d.device))
            d.failures_in_a_row = 0
            d.reported_error = None
        elif state == "failed":
            self._failed(d, st.last_error if st is not None else "", now)

    def _failed(self, d: DeviceEntry, error: str, now: float) -> None:
        """A start attempt failed: the next one after the back-off; a line the first
        time, and when the reason changes; otherwise a DEBUG line."""
        d.wanted = False
        d.failures_in_a_row += 1
        wait = retry_wait_s(d.failures_in_a_row, self.config.retry_interval_s,
                            self.config.retry_max_interval_s)
        d.next_attempt = now + wait
        reason = error or "the lines above say why"
        if d.failures_in_a_row == 1:
            log.warning("Device %r %s: %s; %s", d.name, d.fail_line, reason, self._retry_text())
        elif error and error != d.reported_error:
            log.warning("Device %r still does not start, now: %s (attempt %d); next attempt in "
                        "%g s", d.name, reason, d.failures_in_a_row, wait)
        else:
            log.debug("Device %r did not start (attempt %d); next attempt in %g s", d.name,
                      d.failures_in_a_row, wait)
        d.reported_error = error

    def _retry_text(self) -> str:
        c = self.config
        if c.retry_max_interval_s > c.retry_interval_s:
            return (f"next attempt in {c.retry_interval_s:g} s, then at doubling intervals "
                    f"up to {c.retry_max_interval_s:g} s")
        return f"retrying every {c.retry_interval_s:g} s"

    # ---- starting and stopping ---------------------------------------------------------

    def _open_plant(self) -> bool:
        """Opens the engine (NATS, the shared port, the servicing threads); on failure
        every device waits with it, and the next try follows the back-off."""
        if self.plant.is_open():
            return True
        if self.plant.open():
            if self.plant_failures:
                log.info("Plant opened after %d attempts", self.plant_failures + 1)
            self.plant_failures = 0
            return True
        self.plant_failures += 1
        wait = retry_wait_s(self.plant_failures, self.config.retry_interval_s,
                            self.config.retry_max_interval_s)
        self.plant_next_open = time.monotonic() + wait
        if self.plant_failures == 1:
            port = plant_port(self.config)
            where = f", or the shared local port {port}" if port else ""
            log.error("The plant cannot open (NATS at %s%s; the lines above say why): no "
                      "device can start; %s", _masked(self.config), where, self._retry_text())
        else:
            log.debug("The plant cannot open (attempt %d); next attempt in %g s",
                      self.plant_failures, wait)
        for d in self.devices:
            if not d.stopped:
                d.failures_in_a_row += 1
                d.unopened_starts += 1
                d.next_attempt = self.plant_next_open
        return False

    def _start(self, devices: list[DeviceEntry], start_line: str = "started",
               fail_line: str = "did not start") -> None:
        """Begins the start of each device, all at once, without waiting: the loop sees
        each one run or fail."""
        if not devices or not self._open_plant():
            return
        now = time.monotonic()
        # A retry is quiet: the engine writes its lines at DEBUG and the gateway names the
        # reason itself when it changes. A first attempt writes them all.
        loud = [d for d in devices if not d.failures_in_a_row]
        quiet = [d for d in devices if d.failures_in_a_row]
        begun = []
        for group, hush in ((loud, False), (quiet, True)):
            if group:
                begun += self.plant.start_devices([d.name for d in group], wait=False,
                                                  quiet=hush)
        devices = loud + quiet
        for d, ok in zip(devices, begun):
            d.start_line, d.fail_line = start_line, fail_line
            d.stopped = False
            d.started_at = now
            d.announced = False
            if ok:
                d.wanted, d.engine_state = True, "starting"
                d.failures_at_start = d.engine_failures
            else:  # logged by the engine
                d.unopened_starts += 1
                self._failed(d, "", now)

    def _retry_due(self) -> None:
        now = time.monotonic()
        if not self.plant.is_open():
            if now >= self.plant_next_open:
                self._start([d for d in self.devices if not d.stopped and not d.wanted])
            return
        due = [d for d in self.devices
               if not d.wanted and not d.stopped and d.next_attempt <= now]
        self._start(due)

    def _stop_devices(self, devices: list[DeviceEntry]) -> None:
        names = [d.name for d in devices if d.wanted or d.engine_state not in ("stopped",
                                                                               "failed")]
        if names and self.plant.is_open():
            self.plant.stop_devices(names)
        for d in devices:
            d.wanted = False
            d.stopped = True

    def _counters(self) -> dict[str, Any]:
        return {s.name: s for s in self.plant.device_stats()}

    def _reload_done(self) -> None:
        assert self._pending_reload is not None
        line, _ = self._pending_reload
        self._pending_reload = None
        log.info("%s", line)

    def _handle_signals(self) -> None:
        while self.signals.ignored:
            log.info("Signal %s ignored (SIGHUP reloads the file; SIGTERM, SIGINT or SIGQUIT "
                     "stop the gateway)", self.signals.ignored.pop(0))
        if self.signals.reload and self.stop_signal is None:
            self.signals.reload = False
            if self._pending_reload is not None:
                self._reload_done()
            self.reload()

    def _summary(self) -> None:
        count = len(self.devices)
        started = sum(1 for d in self.devices if d.wanted)
        retry = f"; {self._retry_text()} for the others" if started < count else ""
        log.info("Gateway running: %d of %d devices started%s", started, count, retry)

    def run(self) -> int:
        """Starts every device, retries the others and reloads on SIGHUP until a stop
        signal, then stops them all. Returns the exit status (0)."""
        count = len(self.devices)
        log.info("Gateway %r: %d device%s from %s", self.config.name, count,
                 "" if count == 1 else "s", self.config.path)
        self._start(list(self.devices))
        if self.plant.is_open():
            log.info("Plant open: %d servicing thread%s, shared local port %d",
                     self.plant.thread_count(), "" if self.plant.thread_count() == 1 else "s",
                     self.plant.port())
            self._pending_summary = True
        else:
            self._summary()
        while self.stop_signal is None:
            self._handle_signals()
            if self.stop_signal is not None:
                break
            if time.monotonic() - self._sampled_at >= self._read_every_s:
                self.sample()
            self._retry_due()
            time.sleep(_TICK_S)
        self.stop()
        return 0

    def reload(self) -> None:
        """Reads the file again. A file with a problem changes nothing (every problem
        is logged). Otherwise devices that are gone are stopped, devices whose
        settings changed are stopped and started with the new ones, new devices are
        started, and the others are not touched: their connection and counters go
        on. One line per change."""
        path = self.config.path
        log.info("Reloading %s (SIGHUP)", path)
        try:
            new = load(path)
        except ConfigError as e:
            for problem in e.problems:
                log.error("%s", problem)
            count = len(e.problems)
            log.error("Reload refused: %d problem%s in %s; the running configuration stays",
                      count, "" if count == 1 else "s", path)
            return
        old = self.config
        current = {d.name: d for d in self.devices}
        wanted = {dev.name for dev in new.devices}
        kept: dict[str, DeviceEntry] = {}
        changes: dict[str, list[str]] = {}
        for dev in new.devices:
            d = current.get(dev.name)
            if d is not None and d.same_settings(dev, _engine_settings(new)):
                kept[dev.name] = d
            elif d is not None:
                changes[dev.name] = d.changes(dev, _engine_settings(new))
        added = [dev for dev in new.devices if dev.name not in current]
        removed = [d for d in self.devices if d.name not in wanted]
        changed = [d for d in self.devices if d.name in changes]
        # Everything that goes away first: a new or changed device may take over a
        # local port that a removed or changed one had.
        self._stop_devices(removed + changed)
        counters = self._counters()
        for d in removed:
            s = counters.get(d.name)
            log.info("Device %r removed: stopped (received=%d published=%d reconnects=%d)",
                     d.name, s.received if s else 0, s.published if s else 0,
                     s.reconnects if s else 0)
        if _engine_settings(old) != _engine_settings(new):
            # One engine per NATS URL and delivery (every device is "changed" then).
            self.plant.close()
            self.plant = make_plant(new)
            self.plant_failures = 0
        else:
            for d in removed + changed:
                self.plant.remove_device(d.name)
        self.config = new
        devices: list[DeviceEntry] = []
        fresh: list[DeviceEntry] = []
        for dev in new.devices:
            d = kept.get(dev.name)
            if d is None:
                d = DeviceEntry(dev, _engine_settings(new))
                try:
                    d.add_to(self.plant)
                except (ValueError, TypeError) as e:  # check passed it: a fault, not fatal
                    log.error("Device %r not added: the engine refuses it: %s", dev.name, e)
                    continue
                what = (f"changed ({', '.join(changes[dev.name])})" if dev.name in changes
                        else "added")
                d.start_line, d.fail_line = f"{what}: started", f"{what}: did not start"
                fresh.append(d)
            devices.append(d)
        self.devices = devices
        if self.stop_signal is None:
            for d in fresh:
                self._start([d], d.start_line, d.fail_line)
        for key in ("retry_interval_s", "retry_max_interval_s"):
            if getattr(old, key) != getattr(new, key):
                log.info("[gateway] %s: %g -> %g s", key, getattr(old, key), getattr(new, key))
        if old.threads != new.threads and self.plant.is_open():
            log.info("[gateway] threads: %d -> %d: takes effect when the gateway starts again "
                     "(the devices keep their servicing threads)", old.threads, new.threads)
        if self.services is not None:
            self.services.apply(new)
        self._pending_reload = (f"Reload done: {len(added)} added, {len(removed)} removed, "
                                f"{len(changes)} changed, {len(kept)} untouched", fresh)
        self.sample()

    def stop(self) -> None:
        """Stops every device (a Forward Close each, all at once), one line per device,
        then closes the engine."""
        log.info("Gateway stopping (%s): %d devices", self.stop_signal or "requested",
                 len(self.devices))
        ran = [d for d in self.devices if d.wanted or d.announced]
        self._stop_devices(list(self.devices))
        # Closed first: the NATS side confirms what is still on its way, and only then
        # are the counters final.
        self.plant.close()
        counters = self._counters()
        for d in self.devices:
            s = counters.get(d.name)
            if d in ran and s is not None:
                log.info("Device %r stopped: received=%d published=%d reconnects=%d%s", d.name,
                         s.received, s.published, s.reconnects, _lost_text(s))
            else:
                failures = max(d.failures_in_a_row, s.start_failures if s else 0)
                log.info("Device %r stopped: it never started (%d failed start%s)", d.name,
                         failures, "" if failures == 1 else "s")
        self.sample()
        if self.services is not None:
            self.services.stop()
        log.info("Gateway stopped")


_ENGINE_KEYS = ("url", "delivery", "spool_dir", "spool_max_mb")


def _engine_settings(config: Config) -> tuple[Any, ...]:
    """The [nats] keys the engine is made with, for all devices (_ENGINE_KEYS): a change
    restarts every device on a new engine."""
    return (config.nats_url, config.delivery, config.spool_dir, config.spool_max_mb)


def _lost_text(stats: Any) -> str:
    """" lost=N (reason=n, ...)" for a device that lost messages, else ""."""
    if not stats.lost:
        return ""
    reasons = ", ".join(f"{k}={v}" for k, v in stats.lost_by_reason.items() if v)
    return f" lost={stats.lost} ({reasons})"


def _masked(config: Config) -> str:
    from .config import mask_url

    return mask_url(config.nats_url)


def _describe(dev: Device) -> str:
    return (f"{dev.address} -> {dev.subject} ({'binary' if dev.binary else 'JSON'}, "
            f"rpi {dev.rpi_us} us, local port {dev.port})")


