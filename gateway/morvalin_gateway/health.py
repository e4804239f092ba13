"""Each device's state, judged from one snapshot of what the gateway knows of it.

    starting  the gateway is starting it, or it started and has not yet delivered
              steady data (its first packets, or none yet within its stall window)
    running   data arrives and is published: a packet within the stall window, none
              left unpublished for longer than that, and data steady for 3 s
    stalled   connected or reconnecting, but no packet for the stall window; or
              packets received and none of them published for that long; or data
              came back less than 3 s ago after such a gap (a device that flaps)
    retrying  its start failed; the gateway tries again later
    stopped   stopped (the gateway is stopping)

The stall window of a device is 10 of its packet intervals, never more than its
connection time-out ((4 << connection_timeout_multiplier) x rpi_us, after which the
connection is dead by the protocol's own rule) and never less than 1 s:

- 10 intervals: a cyclic connection sends every interval; ten in a row missing is
  not a lost datagram or two (at 10 % loss that happens once in 10^10 runs) but a
  device that does not deliver, even where a long time-out keeps the connection up.
- the time-out: at multipliers 0 and 1 (4 and 8 intervals) the connection is
  declared lost before 10 intervals pass; the device is stalled from then on.
- 1 s: the gateway reads the counters every 100 ms and the NATS server confirms
  messages every 10 ms; a loaded host can hold a thread for some hundred ms, and a
  connection lost and reopened at once delivers again within a few ms. Below 1 s
  the state would flicker without anything being wrong.

The 3 s of steady data are the reconnection rule of the engine and of a bridge: a
connection that ends sooner than 3 s after its Forward Open counts as a failed
attempt. A device that delivers a moment after each Forward Open and then falls
silent never becomes "running".

Everything here is a pure function of its arguments: the gateway takes a snapshot
per device (counters, when the last packet came, its phase) and judges it, for the
metrics, /healthz and the status message alike.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

STATES = ("starting", "running", "stalled", "retrying", "stopped")

STALL_INTERVALS = 10
MIN_STALL_WINDOW_S = 1.0
STEADY_S = 3.0

# What the gateway knows a device to be doing (the snapshot's `phase`):
#   "waiting"     not yet tried (the gateway starts devices one after the other)
#   "starting"    a start is in progress
#   "connected"   started; the connection is open
#   "reconnecting" started; the connection ended and is being reopened
#   "retrying"    the last start failed; the next is due in `retry_in` s
#   "stopped"     stopped
PHASES = ("waiting", "starting", "connected", "reconnecting", "retrying", "stopped")


def stall_window_s(rpi_us: int, timeout_multiplier: int) -> float:
    """Seconds without a packet after which a started device is stalled."""
    rpi_s = rpi_us / 1e6
    timeout_s = (4 << min(timeout_multiplier, 7)) * rpi_s
    return max(MIN_STALL_WINDOW_S, min(timeout_s, STALL_INTERVALS * rpi_s))


@dataclass(frozen=True)
class DeviceSnapshot:
    """One device as the gateway saw it at one moment. Ages are in seconds, None when
    there is nothing to measure (no packet yet, nothing unpublished)."""

    name: str
    subject: str
    phase: str
    received: int
    published: int
    reconnects: int
    start_failures: int
    window_s: float
    # Since the gateway last started it (None unless started).
    started_for: float | None = None
    # Since the last T->O packet.
    last_packet_age: float | None = None
    # From the first to the last packet of the current run of data without a gap longer
    # than the window (None: no such run now).
    flowing_for: float | None = None
    # How long packets have been received while the published count stood still.
    unpublished_for: float | None = None
    # Messages lost, where the bridge reports them (None: not known).
    lost: int | None = None
    # Seconds until the next start attempt (phase "retrying").
    retry_in: float | None = None
    # Why the last start or connection failed, where the bridge reports it.
    last_error: str = ""
    # Since the gateway took the device on (its start, or the reload that added it).
    known_for: float = 0.0
    # Handed to NATS and neither published nor lost yet (with JetStream delivery: in the
    # device's backlog or spool); lost by reason (the engine's keys).
    pending: int | None = None
    lost_by_reason: dict[str, int] | None = None
    # With JetStream delivery: what the stream acknowledged (= published); else None.
    acked: int | None = None

    @property
    def silent_for(self) -> float:
        """Since the last packet, or since the gateway took the device on if none came."""
        return self.last_packet_age if self.last_packet_age is not None else self.known_for


@dataclass(frozen=True)
class Health:
    state: str
    reason: str

    @property
    def running(self) -> bool:
        return self.state == "running"


def _s(seconds: float) -> str:
    return f"{seconds:.1f} s"


def assess(s: DeviceSnapshot) -> Health:
    """The device's state and, for every state but running, why."""
    if s.phase == "stopped":
        return Health("stopped", "stopped")
    if s.phase == "retrying":
        failures = f"{s.start_failures} failed start{'' if s.start_failures == 1 else 's'}"
        due = f", next attempt in {_s(max(s.retry_in, 0.0))}" if s.retry_in is not None else ""
        error = f"; the last: {s.last_error}" if s.last_error else ""
        return Health("retrying", f"{failures}{due}{error}")
    if s.phase in ("waiting", "starting"):
        return Health("starting", "not started yet" if s.phase == "waiting" else "starting")
    started_for = s.started_for if s.started_for is not None else 0.0
    age = s.last_packet_age
    if age is None or age > s.window_s:
        if age is None and started_for <= s.window_s:
            return Health("starting", "started, no packet yet")
        since = _s(age if age is not None else started_for)
        what = "no packet yet" if age is None else "no packet"
        link = " (reconnecting)" if s.phase == "reconnecting" else ""
        return Health("stalled", f"{what} for {since}{link}")
    if s.unpublished_for is not None and s.unpublished_for > s.window_s:
        return Health("stalled", f"packets received but none published for "
                                 f"{_s(s.unpublished_for)}")
    flowing = s.flowing_for or 0.0
    if flowing < STEADY_S:
        # Either the first data since the start, or data back after a gap.
        # (When the current run of data began, counted from the start.)
        if started_for - age - flowing <= s.window_s:
            return Health("starting", f"data for {_s(flowing)}")
        return Health("stalled", f"data came back {_s(flowing)} ago after a gap "
                                 f"(running after {STEADY_S:g} s of steady data)")
    return Health("running", "")


def health_reply(rows: list[tuple[DeviceSnapshot, Health]]) -> tuple[int, str]:
    """/healthz: 200 while every device runs, else 503 naming each one that does not,
    one line each with its state and why."""
    down = [f"{s.name}: {h.state}: {h.reason}\n" for s, h in rows if not h.running]
    if down:
        return 503, f"not running: {len(down)} of {len(rows)} devices\n" + "".join(down)
    return 200, f"ok: {len(rows)} devices running\n"


def as_dict(s: DeviceSnapshot, h: Health) -> dict[str, Any]:
    """A device in the status message."""
    row: dict[str, Any] = {"name": s.name, "subject": s.subject, "state": h.state,
                           "running": h.running, "received": s.received,
                           "published": s.published, "reconnects": s.reconnects,
                           "start_failures": s.start_failures,
                           "last_packet_age_s": None if s.last_packet_age is None
                           else round(s.last_packet_age, 3)}
    if s.lost is not None:
        row["lost"] = s.lost
    if s.lost_by_reason:
        row["lost_by_reason"] = {k: n for k, n in s.lost_by_reason.items() if n}
    if s.pending is not None:
        row["pending"] = s.pending
    if s.acked is not None:
        row["acked"] = s.acked
    if h.reason:
        row["reason"] = h.reason
    return row


class Flow:
    """What the gateway has seen of one device's counters over time: when the last
    packet came, since when data has come without a gap longer than the window, and
    since when packets have been received while the published count stood still.
    Fed with the counters at every sample (published read before received); where the
    bridge itself knows the age of its last packet, that is given too and preferred."""

    def __init__(self, window_s: float, received: int = 0, published: int = 0):
        self.window_s = window_s
        self._received = received
        self._published = published
        self._mark = received  # received when the published count last moved
        self._packet_at: float | None = None
        self._run_began: float | None = None
        self._backlog_since: float | None = None

    def sample(self, now: float, received: int, published: int,
               packet_age: float | None = None) -> None:
        if packet_age is not None:
            packet_at: float | None = now - packet_age
        elif received != self._received:
            packet_at = now
        else:
            packet_at = self._packet_at
        if packet_at is not None and packet_at != self._packet_at:
            if (self._run_began is None or self._packet_at is None
                    or packet_at - self._packet_at > self.window_s):
                self._run_began = packet_at
            self._packet_at = packet_at
        if self._packet_at is not None and now - self._packet_at > self.window_s:
            self._run_began = None
        if published != self._published or received == published:
            self._backlog_since = None
            self._mark = received
        elif received != self._mark and self._backlog_since is None:
            self._backlog_since = now
        self._received, self._published = received, published

    def ages(self, now: float) -> tuple[float | None, float | None, float | None]:
        """(last packet age, flowing for, unpublished for) at `now`."""
        return (None if self._packet_at is None else now - self._packet_at,
                None if self._run_began is None or self._packet_at is None
                else self._packet_at - self._run_began,
                None if self._backlog_since is None else now - self._backlog_since)
