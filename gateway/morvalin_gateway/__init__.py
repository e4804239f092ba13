"""morvalin-gateway: many EtherNet/IP-to-NATS bridges from one configuration file,
as a service (systemd), with Prometheus metrics and an optional status message
on NATS. See docs/gateway.md.
"""

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    from .cli import main as run

    return run(argv)
