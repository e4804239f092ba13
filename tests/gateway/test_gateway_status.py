"""The status message's own NATS connection (nats-py) against a real nats-server:
it connects with every user, password and token that the bridges' client sends,
read from the URL the same way."""

from __future__ import annotations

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
