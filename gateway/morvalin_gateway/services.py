"""The gateway's own services: the metrics server and the status publisher, started
for a configuration and started anew when a reload changes their settings."""

from __future__ import annotations

from typing import Any, Callable

from .config import Config
from .log import logger

log = logger()


class Services:
    def __init__(self, statuses: Callable[[], list[Any]],
                 plant: Callable[[], dict[str, int]] | None = None):
        self._statuses = statuses
        self._plant = plant
        self._metrics: Any = None
        self._metrics_at: tuple[str, int] | None = None
        self._status: Any = None
        self._status_settings: tuple[Any, ...] | None = None

    def apply(self, config: Config) -> bool:
        """Serves what `config` asks for, restarting a service whose settings changed.
        False when the metrics cannot be served there (logged; a metrics server that
        ran before goes on where it was)."""
        ok = True
        metrics_at = None if config.metrics_port is None else (config.metrics_address,
                                                                config.metrics_port)
        if metrics_at != self._metrics_at:
            if metrics_at is None:
                self._stop_metrics()
                log.info("Metrics: off")
            else:
                address, port = metrics_at
                before = self._metrics_at
                try:
                    server = self._serve(address, port)
                except OSError as e:
                    log.error("Cannot serve metrics on %s:%d: %s; change [gateway] metrics_port "
                              "or metrics_address", address, port, e.strerror or e)
                    ok = False
                    if self._metrics is None and before is not None:
                        try:  # freed for the new address, which failed: back to the old one
                            self._metrics, self._metrics_at = self._serve(*before), before
                        except OSError as again:
                            log.error("Cannot serve metrics on %s:%d again: %s; metrics off",
                                      before[0], before[1], again.strerror or again)
                else:
                    self._stop_metrics()
                    self._metrics, self._metrics_at = server, metrics_at
                    host = f"[{address}]" if ":" in address else address
                    log.info("Metrics on http://%s:%d/metrics, health on /healthz", host,
                             server.port)
        status = None if config.status_subject is None else (
            config.nats_url, config.status_subject, config.status_interval_s, config.name)
        if status != self._status_settings:
            self._stop_status()
            if status is None:
                log.info("Status on NATS: off")
            else:
                from .status import StatusPublisher

                self._status = StatusPublisher(*status, self._statuses)
            self._status_settings = status
        return ok

    def _serve(self, address: str, port: int) -> Any:
        from .metrics import MetricsServer

        try:
            return MetricsServer(address, port, self._statuses, self._plant)
        except OSError:
            if self._metrics is None or self._metrics_at is None or self._metrics_at[1] != port:
                raise
        # The same port on another address of the same host: free it first.
        self._stop_metrics()
        return MetricsServer(address, port, self._statuses, self._plant)

    def _stop_metrics(self) -> None:
        if self._metrics is not None:
            self._metrics.stop()
        self._metrics, self._metrics_at = None, None

    def _stop_status(self) -> None:
        if self._status is not None:
            self._status.stop()
        self._status, self._status_settings = None, None

    def stop(self) -> None:
        self._stop_metrics()
        self._stop_status()
