"""Polling with a bound, for conditions another thread or process makes true."""

from __future__ import annotations

import time


def wait_until(predicate, timeout: float = 10.0, step: float = 0.01) -> bool:
    """True as soon as predicate() holds; its last value once `timeout` has passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
