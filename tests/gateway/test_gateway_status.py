"""The status message's own NATS connection (nats-py) against a real nats-server:
it connects with every user, password and token that the bridges' client sends,
read from the URL the same way; a message the server refuses is reported once."""

from __future__ import annotations

import time

from helpers import wait_until
from morvalin_gateway.status import StatusPublisher
from test_nats_credentials import CASES as MODULE_CREDENTIAL_CASES


def test_status_connection_takes_the_credentials_the_bridges_take(nats_server_factory):
    """Each case of the module's table (each proved there against a server that
    accepts only those credentials): the publisher's messages reach the server."""
    users = [c[2][1:] for c in MODULE_CREDENTIAL_CASES if c[2][0] == "user"]
    user_server = nats_server_factory.with_users(users)
    for case_id, userinfo, required in MODULE_CREDENTIAL_CASES:
        server = user_server if required[0] == "user" else \
            nats_server_factory.with_token(required[1])
        before = server.monitor("varz")["in_msgs"]
        publisher = StatusPublisher(server.url_with(userinfo), f"status.{case_id}", 0.05, "gw",
                                    lambda: [])
        try:
            assert wait_until(lambda: server.monitor("varz")["in_msgs"] > before, timeout=10), \
                f"{case_id}: no status message reached the server"
        finally:
            publisher.stop()


def test_a_status_message_the_server_refuses_is_reported_once(nats_server_factory):
    """A message larger than the server's max_payload: one warning with its size and the
    client's reason, not one per interval; quiet again once a message goes through."""
    import logging

    from morvalin_gateway.health import DeviceSnapshot, assess

    server = nats_server_factory("max_payload: 1000\n")
    row = DeviceSnapshot("d" * 60, "s." + "x" * 60, "connected", 1, 1, 0, 0, 1.0,
                         started_for=9.0, last_packet_age=0.0, flowing_for=9.0)
    rows = [(row, assess(row))] * 10  # about 3 KB
    lines: list[str] = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(f"{record.levelname} {record.getMessage()}")
    log = logging.getLogger("morvalin_gateway")
    log.addHandler(handler)
    publisher = StatusPublisher(server.url, "status.big", 0.05, "gw", lambda: rows)
    try:
        assert wait_until(lambda: sum("not sent" in line for line in lines) >= 1, timeout=10)
        time.sleep(0.5)  # about ten more intervals
        warnings = [line for line in lines if line.startswith("WARNING")]
        assert len(warnings) == 1 and "a message of " in warnings[0], lines
        del rows[1:]  # small enough now
        assert wait_until(lambda: "INFO Status on NATS: sent again" in lines, timeout=10)
    finally:
        publisher.stop()
        log.removeHandler(handler)
