"""Many bridges from one configuration: start them, retry the ones that did not
start, reload the file on SIGHUP, stop them all on SIGTERM, SIGINT or SIGQUIT.

Morvalin.start() and stop() hold the interpreter lock while they connect and
close, so everything here runs on the main thread, one call at a time; signal
handlers only set a flag, which the loop reads between two calls. A signal that
arrives during a start() is therefore acted on when that start() returns.

Signals: SIGTERM, SIGINT and SIGQUIT stop every device (a Forward Close each) and
end the process with status 0; SIGHUP reloads the file; SIGUSR1 and SIGUSR2 are
ignored (one line says so); SIGPIPE is ignored (a write to a closed pipe fails
instead of ending the process).
"""

from __future__ import annotations

import dataclasses
import signal
import time
from dataclasses import dataclass
from types import FrameType
from typing import TYPE_CHECKING, Any

from morvalin import Morvalin

from .config import Config, ConfigError, Device, load
from .health import DeviceSnapshot, Flow, Health, assess, stall_window_s
from .log import logger

if TYPE_CHECKING:
    from .services import Services

log = logger()

# How often the loop looks at the signal flags and the retry times.
_TICK_S = 0.1

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT)
IGNORED_SIGNALS = (signal.SIGUSR1, signal.SIGUSR2)

# The [[device]] key behind each field of Device, for the reload's change lines.
_DEVICE_KEYS = {"binary": "format", "rpi_us": "rpi_us"}


Row = tuple[DeviceSnapshot, Health]


def retry_wait_s(failures: int, first_s: float, longest_s: float) -> float:
    """The wait after the `failures`-th failed start in a row: the first wait, doubled
    after each further failure, up to the longest."""
    return min(first_s * 2.0 ** min(failures - 1, 60), max(longest_s, first_s))


class DeviceBridge:
    """One configured device and its bridge (one Morvalin object for as long as the
    device's settings stay the same, so its counters keep counting across start
    attempts and reloads)."""

    def __init__(self, device: Device, nats_url: str):
        self.device = device
        self.nats_url = nats_url
        self.bridge = Morvalin(device.address, nats_url, device.subject, device.binary,
                               device.config_assembly, device.o2t_assembly, device.t2o_assembly,
                               device.t2o_size, device.rpi_us, device.port,
                               device.connection_timeout_multiplier)
        self.started = False
        self.stopped = False
        self.start_failures = 0
        self.failures_in_a_row = 0
        self.next_attempt = 0.0
        self.started_at: float | None = None
        self.flow = Flow(stall_window_s(device.rpi_us, device.connection_timeout_multiplier))
        self.state = "starting"  # the last state judged, for the lines on a change
        self.taken_at = time.monotonic()

    def snapshot(self, now: float) -> DeviceSnapshot:
        b = self.bridge
        # Published before received: a packet counted in between shows as lag, never
        # as more published than received.
        published = b.get_published_count()
        received = b.get_received_count()
        reconnects = b.get_reconnect_count()
        if self.started and b.is_running():
            phase = "connected"
        elif self.stopped:
            phase = "stopped"
        elif self.start_failures:
            phase = "retrying"
        else:
            phase = "waiting"
        self.flow.sample(now, received, published)
        age, flowing, unpublished = self.flow.ages(now)
        return DeviceSnapshot(
            self.device.name, self.device.subject, phase, received, published, reconnects,
            self.start_failures, self.flow.window_s,
            started_for=None if self.started_at is None else now - self.started_at,
            last_packet_age=age, flowing_for=flowing, unpublished_for=unpublished,
            retry_in=self.next_attempt - now if phase == "retrying" else None,
            known_for=now - self.taken_at)

    def same_settings(self, device: Device, nats_url: str) -> bool:
        return device == self.device and nats_url == self.nats_url

    def changes(self, device: Device, nats_url: str) -> list[str]:
        """The settings that differ, as the file names them ("rpi_us 10000 -> 20000")."""
        changed = []
        if nats_url != self.nats_url:
            changed.append("[nats] url")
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
        self.devices = [DeviceBridge(d, config.nats_url) for d in config.devices]
        self.signals = signals or Signals()
        self.services = services
        self._rows: list[Row] = []
        self._sampled_at = -1.0
        self.sample()

    @property
    def stop_signal(self) -> str | None:
        return self.signals.stop

    def statuses(self) -> list[Row]:
        """Every device's last snapshot and state, as the main loop took them (at most
        100 ms old): the metrics, /healthz and the status message read this, never
        the bridges themselves."""
        return self._rows

    def sample(self) -> None:
        """Reads every bridge's counters, judges each device's state and writes a line
        when a started device stalls or runs again."""
        now = time.monotonic()
        rows = []
        for d in self.devices:
            snapshot = d.snapshot(now)
            health = assess(snapshot)
            if health.state != d.state:
                if health.state == "stalled":
                    log.warning("Device %r stalled: %s", d.device.name, health.reason)
                elif d.state == "stalled" and health.state == "running":
                    log.info("Device %r running again", d.device.name)
                d.state = health.state
            rows.append((snapshot, health))
        self._rows = rows
        self._sampled_at = now

    def _sample_if_due(self) -> None:
        if time.monotonic() - self._sampled_at >= _TICK_S:
            self.sample()

    def _retry_text(self) -> str:
        c = self.config
        if c.retry_max_interval_s > c.retry_interval_s:
            return (f"next attempt in {c.retry_interval_s:g} s, then at doubling intervals "
                    f"up to {c.retry_max_interval_s:g} s")
        return f"retrying every {c.retry_interval_s:g} s"

    def _attempt(self, d: DeviceBridge, quiet: bool = False) -> bool:
        """One start attempt; True if the device started. `quiet`: no line of the
        gateway's own (the caller writes one)."""
        dev = d.device
        try:
            ok = d.bridge.start()
        except RuntimeError as e:  # the system refused the worker thread
            log.error("Device %r: %s", dev.name, e)
            d.bridge.stop()
            ok = False
        now = time.monotonic()
        if ok:
            d.started, d.started_at = True, now
            if not quiet:
                after = f" after {d.failures_in_a_row + 1} attempts" if d.failures_in_a_row \
                    else ""
                log.info("Device %r started%s: %s", dev.name, after, _describe(dev))
            d.failures_in_a_row = 0
            return True
        d.start_failures += 1
        d.failures_in_a_row += 1
        wait = retry_wait_s(d.failures_in_a_row, self.config.retry_interval_s,
                            self.config.retry_max_interval_s)
        d.next_attempt = now + wait
        if quiet:
            pass
        elif d.failures_in_a_row == 1:
            log.warning("Device %r did not start (the lines above say why); %s", dev.name,
                        self._retry_text())
        else:
            log.debug("Device %r did not start (attempt %d); next attempt in %g s", dev.name,
                      d.failures_in_a_row, wait)
        return False

    def _stop_device(self, d: DeviceBridge) -> None:
        if d.started:
            d.bridge.stop()
            d.started = False
        d.stopped = True

    def _handle_signals(self) -> None:
        while self.signals.ignored:
            log.info("Signal %s ignored (SIGHUP reloads the file; SIGTERM, SIGINT or SIGQUIT "
                     "stop the gateway)", self.signals.ignored.pop(0))
        if self.signals.reload and self.stop_signal is None:
            self.signals.reload = False
            self.reload()

    def run(self) -> int:
        """Starts every device, retries the others and reloads on SIGHUP until a stop
        signal, then stops them all. Returns the exit status (0)."""
        count = len(self.devices)
        log.info("Gateway %r: %d device%s from %s", self.config.name, count,
                 "" if count == 1 else "s", self.config.path)
        for d in self.devices:
            if self.stop_signal is not None:
                break
            self._attempt(d)
            self._sample_if_due()
        started = sum(d.started for d in self.devices)
        if self.stop_signal is None:
            retry = f"; {self._retry_text()} for the others" if started < count else ""
            log.info("Gateway running: %d of %d devices started%s", started, count, retry)
        while self.stop_signal is None:
            self._handle_signals()
            now = time.monotonic()
            for d in self.devices:
                if self.stop_signal is not None or self.signals.reload:
                    break
                if not d.started and d.next_attempt <= now:
                    self._attempt(d)
                    self._sample_if_due()
            self.sample()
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
        current = {d.device.name: d for d in self.devices}
        wanted = {dev.name for dev in new.devices}
        kept: dict[str, DeviceBridge] = {}
        changes: dict[str, list[str]] = {}
        for dev in new.devices:
            d = current.get(dev.name)
            if d is not None and d.same_settings(dev, new.nats_url):
                kept[dev.name] = d
            elif d is not None:
                changes[dev.name] = d.changes(dev, new.nats_url)
        added = sum(1 for dev in new.devices if dev.name not in current)
        # Everything that goes away first: a new or changed device may take over a
        # local port that a removed or changed one had.
        for d in self.devices:
            if d.device.name not in wanted:
                self._stop_device(d)
                s = d.snapshot(time.monotonic())
                log.info("Device %r removed: stopped (received=%d published=%d reconnects=%d)",
                         s.name, s.received, s.published, s.reconnects)
            elif d.device.name in changes:
                self._stop_device(d)
        self.config = new
        devices: list[DeviceBridge] = []
        for dev in new.devices:
            d = kept.get(dev.name)
            if d is None:
                d = DeviceBridge(dev, new.nats_url)
                what = (f"changed ({', '.join(changes[dev.name])})" if dev.name in changes
                        else "added")
                started = self.stop_signal is None and self._attempt(d, quiet=True)
                if started:
                    log.info("Device %r %s: started: %s", dev.name, what, _describe(dev))
                else:
                    d.start_failures = max(d.start_failures, 1)
                    d.failures_in_a_row = max(d.failures_in_a_row, 1)
                    d.next_attempt = time.monotonic() + new.retry_interval_s
                    log.warning("Device %r %s: did not start (the lines above say why); %s",
                                dev.name, what, self._retry_text())
            devices.append(d)
        self.devices = devices
        for key in ("retry_interval_s", "retry_max_interval_s"):
            if getattr(old, key) != getattr(new, key):
                log.info("[gateway] %s: %g -> %g s", key, getattr(old, key), getattr(new, key))
        self.sample()
        if self.services is not None:
            self.services.apply(new)
        log.info("Reload done: %d added, %d removed, %d changed, %d untouched", added,
                 len(current) - len(kept) - len(changes), len(changes), len(kept))

    def stop(self) -> None:
        """Stops every bridge (each sends its Forward Close), one line per device."""
        log.info("Gateway stopping (%s): %d devices", self.stop_signal or "requested",
                 len(self.devices))
        for d in self.devices:
            if d.started:
                self._stop_device(d)
                s = d.snapshot(time.monotonic())
                log.info("Device %r stopped: received=%d published=%d reconnects=%d",
                         s.name, s.received, s.published, s.reconnects)
            else:
                d.stopped = True
                log.info("Device %r stopped: it never started (%d failed start%s)",
                         d.device.name, d.start_failures, "" if d.start_failures == 1 else "s")
        self.sample()
        if self.services is not None:
            self.services.stop()
        log.info("Gateway stopped")


def _describe(dev: Device) -> str:
    return (f"{dev.address} -> {dev.subject} ({'binary' if dev.binary else 'JSON'}, "
            f"rpi {dev.rpi_us} us, local port {dev.port})")


