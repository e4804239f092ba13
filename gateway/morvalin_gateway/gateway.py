"""Many bridges from one configuration: start them, retry the ones that did not
start, stop them all on SIGTERM or SIGINT.

Morvalin.start() and stop() hold the interpreter lock while they connect and
close, so everything here runs on the main thread, one call at a time; signal
handlers only set a flag, which the loop reads between two calls. A signal that
arrives during a start() is therefore acted on when that start() returns.
"""

from __future__ import annotations

import signal
import time
from dataclasses import dataclass
from types import FrameType
from typing import Any, Callable

from morvalin import Morvalin

from .config import Config, Device
from .log import logger

log = logger()

# How often the loop looks at the stop flag and the retry times.
_TICK_S = 0.1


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
    """One configured device and its bridge (one Morvalin object for the whole run,
    so its counters keep counting across start attempts)."""

    def __init__(self, device: Device, nats_url: str):
        self.device = device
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


class Gateway:
    def __init__(self, config: Config):
        self.config = config
        self.devices = [DeviceBridge(d, config.nats_url) for d in config.devices]
        self.stop_signal: str | None = None
        self._on_stop: list[Callable[[], None]] = []

    def statuses(self) -> list[DeviceStatus]:
        return [d.status() for d in self.devices]

    def on_stop(self, action: Callable[[], None]) -> None:
        """Runs `action` after every bridge has stopped (metrics, status publisher)."""
        self._on_stop.append(action)

    def install_signal_handlers(self) -> None:
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, self._signalled)

    def _signalled(self, signum: int, _frame: FrameType | None) -> None:
        if self.stop_signal is None:
            self.stop_signal = signal.Signals(signum).name

    def _attempt(self, d: DeviceBridge) -> None:
        dev = d.device
        try:
            ok = d.bridge.start()
        except RuntimeError as e:  # the system refused the worker thread
            log.error("Device %r: %s", dev.name, e)
            d.bridge.stop()
            ok = False
        if ok:
            d.started = True
            after = f" after {d.start_failures + 1} attempts" if d.start_failures else ""
            log.info("Device %r started%s: %s -> %s (%s, rpi %d us, local port %d)", dev.name,
                     after, dev.address, dev.subject, "binary" if dev.binary else "JSON",
                     dev.rpi_us, dev.port)
            return
        d.start_failures += 1
        d.next_attempt = time.monotonic() + self.config.retry_interval_s
        if d.start_failures == 1:
            log.warning("Device %r did not start (the lines above say why); retrying every "
                        "%g s", dev.name, self.config.retry_interval_s)
        else:
            log.debug("Device %r did not start (attempt %d)", dev.name, d.start_failures)

    def run(self) -> int:
        """Starts every device, retries the others until a stop signal, then stops
        them all. Returns the exit status (0)."""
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
            now = time.monotonic()
            for d in self.devices:
                if self.stop_signal is not None:
                    break
                if not d.started and d.next_attempt <= now:
                    self._attempt(d)
            time.sleep(_TICK_S)
        self.stop()
        return 0

    def stop(self) -> None:
        """Stops every bridge (each sends its Forward Close), one line per device."""
        log.info("Gateway stopping (%s): %d devices", self.stop_signal or "requested",
                 len(self.devices))
        for d in self.devices:
            if d.started:
                d.bridge.stop()
                d.started = False
                s = d.status()
                log.info("Device %r stopped: received=%d published=%d reconnects=%d",
                         s.name, s.received, s.published, s.reconnects)
            else:
                log.info("Device %r stopped: it never started (%d failed start%s)",
                         d.device.name, d.start_failures, "" if d.start_failures == 1 else "s")
        for action in self._on_stop:
            action()
        log.info("Gateway stopped")
