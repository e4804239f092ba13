"""The periodic status message on NATS: one JSON object per gateway every
status_interval_s seconds, for plants that watch NATS rather than Prometheus.

    {"gateway":"cell-1","time":1766059170.123,"devices":[{"name":"press-1",
     "subject":"plant.line1.press-1","state":"running","running":true,
     "received":1200,"published":1200,"reconnects":0,"start_failures":0,
     "last_packet_age_s":0.004,"lost":0}, ...]}

A device that is not running carries "reason" as well (the text /healthz shows).

It is sent over a connection of its own (nats-py, in a thread with its own event
loop), to the gateway's [nats] url; that connection reconnects for as long as the
gateway runs. A status message that cannot be sent is dropped: the next one
carries the same counters, grown.
"""

from __future__ import annotations

import asyncio
import json
import threading
import time
from typing import Any, Callable

from .config import mask_url, split_credentials
from .health import DeviceSnapshot, Health, as_dict
from .log import logger

log = logger()

_CONNECT_RETRY_S = 2.0


def status_message(gateway: str, rows: list[tuple[DeviceSnapshot, Health]]) -> bytes:
    return json.dumps({"gateway": gateway, "time": round(time.time(), 3),
                       "devices": [as_dict(s, h) for s, h in rows]},
                      separators=(",", ":")).encode()


class StatusPublisher:
    def __init__(self, url: str, subject: str, interval_s: float, gateway: str,
                 statuses: Callable[[], list[tuple[DeviceSnapshot, Health]]]):
        import nats  # only needed when status_subject is set

        self._nats: Any = nats
        self.url, self.subject, self.interval_s = url, subject, interval_s
        self.gateway, self._statuses = gateway, statuses
        self._loop = asyncio.new_event_loop()
        self._stopping = asyncio.Event()
        self._thread = threading.Thread(target=self._run, name="status", daemon=True)
        self._thread.start()
        log.info("Status on NATS: every %g s on %s", interval_s, subject)

    def _run(self) -> None:
        self._loop.run_until_complete(self._main())
        self._loop.close()

    async def _main(self) -> None:
        nc = None
        failed = False
        while nc is None and not self._stopping.is_set():
            # The credentials go to the client as options, read from the URL as the
            # module's client reads it: nats-py would parse the URL by URL syntax and
            # trip over a '/', '?' or '#' in a password that the bridges accept.
            credentials = split_credentials(self.url)
            try:
                nc = await self._nats.connect(credentials.server, user=credentials.user,
                                              password=credentials.password,
                                              token=credentials.token, connect_timeout=5,
                                              allow_reconnect=True, max_reconnect_attempts=-1,
                                              error_cb=self._quiet, disconnected_cb=self._quiet,
                                              reconnected_cb=self._quiet, closed_cb=self._quiet)
            except Exception as e:  # noqa: BLE001 - any failure: try again later
                if not failed:
                    log.warning("Status on NATS: cannot connect to %s (%s); trying again every "
                                "%g s", mask_url(self.url), e or type(e).__name__,
                                _CONNECT_RETRY_S)
                    failed = True
                await self._wait(_CONNECT_RETRY_S)
        if nc is None:
            return
        if failed:
            log.info("Status on NATS: connected")
        reported = ""  # the reason last written as a warning
        while not self._stopping.is_set():
            message = status_message(self.gateway, self._statuses())
            try:
                await nc.publish(self.subject, message)
            except Exception as e:  # noqa: BLE001 - dropped; the next one follows
                # Loud once per reason (a plant whose message outgrew the server's
                # max_payload would otherwise never say so), then quiet.
                reason = f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
                level = log.debug if reason == reported else log.warning
                level("Status on NATS: a message of %d bytes was not sent (%s); the next one "
                      "follows in %g s", len(message), reason, self.interval_s)
                reported = reason
            else:
                if reported:
                    log.info("Status on NATS: sent again")
                reported = ""
            await self._wait(self.interval_s)
        try:
            await nc.drain()
        except Exception:  # noqa: BLE001 - closing anyway
            await nc.close()

    async def _wait(self, seconds: float) -> None:
        try:
            await asyncio.wait_for(self._stopping.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    @staticmethod
    async def _quiet(*_: object) -> None:
        pass

    def stop(self) -> None:
        try:
            self._loop.call_soon_threadsafe(self._stopping.set)
        except RuntimeError:  # the loop has already ended
            pass
        self._thread.join(10)
