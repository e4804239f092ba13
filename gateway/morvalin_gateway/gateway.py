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


@dataclass(frozen=True)
class DeviceStatus:
    """One device's counters, as the metrics and the status message show them."""

    name: str
    subject: str
    running: bool
    received: int
    published: int
    reconnects: int
    start_failures: int

    def as_dict(self) -> dict[str, Any]:
        return {"name": self.name, "subject": self.subject, "running": self.running,
                "received": self.received, "published": self.published,
                "reconnects": self.reconnects, "start_failures": self.start_failures}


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
        self.start_failures = 0
        self.next_attempt = 0.0

    def status(self) -> DeviceStatus:
        b = self.bridge
        # Published before received: a packet counted in between shows as lag, never
        # as more published than received.
        published = b.get_published_count()
        return DeviceStatus(self.device.name, self.device.subject, b.is_running(),
                            b.get_received_count(), published, b.get_reconnect_count(),
                            self.start_failures)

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

    @property
    def stop_signal(self) -> str | None:
        return self.signals.stop

    def statuses(self) -> list[DeviceStatus]:
        return [d.status() for d in self.devices]

    def _attempt(self, d: DeviceBridge, quiet: bool = False) -> bool:
        """One start attempt; True if the device started. `quiet`: no line of the
        gateway's own when it started (the caller writes one)."""
        dev = d.device
        try:
            ok = d.bridge.start()
        except RuntimeError as e:  # the system refused the worker thread
            log.error("Device %r: %s", dev.name, e)
            d.bridge.stop()
            ok = False
        if ok:
            d.started = True
            if not quiet:
                after = f" after {d.start_failures + 1} attempts" if d.start_failures else ""
                log.info("Device %r started%s: %s", dev.name, after, _describe(dev))
            return True
        d.start_failures += 1
        d.next_attempt = time.monotonic() + self.config.retry_interval_s
        if d.start_failures == 1 and not quiet:
            log.warning("Device %r did not start (the lines above say why); retrying every "
                        "%g s", dev.name, self.config.retry_interval_s)
        elif not quiet:
            log.debug("Device %r did not start (attempt %d)", dev.name, d.start_failures)
        return False

    def _stop_device(self, d: DeviceBridge) -> DeviceStatus:
        if d.started:
            d.bridge.stop()
            d.started = False
        return d.status()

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
        started = sum(d.started for d in self.devices)
        if self.stop_signal is None:
            retry = f"; retrying the others every {self.config.retry_interval_s:g} s" \
                if started < count else ""
            log.info("Gateway running: %d of %d devices started%s", started, count, retry)
        while self.stop_signal is None:
            self._handle_signals()
            now = time.monotonic()
            for d in self.devices:
                if self.stop_signal is not None or self.signals.reload:
                    break
                if not d.started and d.next_attempt <= now:
                    self._attempt(d)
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
                s = self._stop_device(d)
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
                    d.next_attempt = time.monotonic() + new.retry_interval_s
                    log.warning("Device %r %s: did not start (the lines above say why); "
                                "retrying every %g s", dev.name, what, new.retry_interval_s)
            devices.append(d)
        self.devices = devices
        if old.retry_interval_s != new.retry_interval_s:
            log.info("[gateway] retry_interval_s: %g -> %g s", old.retry_interval_s,
                     new.retry_interval_s)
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
                s = self._stop_device(d)
                log.info("Device %r stopped: received=%d published=%d reconnects=%d",
                         s.name, s.received, s.published, s.reconnects)
            else:
                log.info("Device %r stopped: it never started (%d failed start%s)",
                         d.device.name, d.start_failures, "" if d.start_failures == 1 else "s")
        if self.services is not None:
            self.services.stop()
        log.info("Gateway stopped")


def _describe(dev: Device) -> str:
    return (f"{dev.address} -> {dev.subject} ({'binary' if dev.binary else 'JSON'}, "
            f"rpi {dev.rpi_us} us, local port {dev.port})")


