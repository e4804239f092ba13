"""The gateway's own log lines, in the bridges' format on standard error:

    2026-12-18T11:39:30.123Z [INFO] Device 'press-1' started: ...

so that one journal holds one kind of line. The threshold is the one the bridges
use, MORVALIN_LOG_LEVEL (error, warning, info, debug, off; default info); the
module itself names an unknown value.
"""

from __future__ import annotations

import logging
import os
import sys
import time

_LEVELS = {"error": logging.ERROR, "warning": logging.WARNING, "info": logging.INFO,
           "debug": logging.DEBUG, "off": logging.CRITICAL + 10}


class _Formatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
        millis = int(record.msecs)
        return f"{stamp}.{millis:03d}Z [{record.levelname}] {record.getMessage()}"


def threshold() -> int:
    return _LEVELS.get(os.environ.get("MORVALIN_LOG_LEVEL", "").strip().lower(), logging.INFO)


def logger() -> logging.Logger:
    """The gateway's logger, set up on first use."""
    log = logging.getLogger("morvalin_gateway")
    if not log.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(_Formatter())
        log.addHandler(handler)
        log.propagate = False
        log.setLevel(threshold())
    return log
