"""Command line: `morvalin-gateway check FILE` and `morvalin-gateway run FILE`; the
commands that help write the file (`discover`) live in modules of their own.

Exit status: 0 when done (check: the file is valid; run: stopped by SIGTERM or
SIGINT), 1 when the gateway cannot run (the metrics port is taken), 2 for a
configuration or command-line error (systemd should not restart on it).
"""

from __future__ import annotations

import argparse
import sys

from .config import Config, ConfigError, load, mask_url

EXIT_OK, EXIT_FAILED, EXIT_CONFIG = 0, 1, 2


def _load(path: str) -> Config | None:
    try:
        return load(path)
    except ConfigError as e:
        for problem in e.problems:
            print(problem, file=sys.stderr)
        count = len(e.problems)
        print(f"{path}: {count} problem{'' if count == 1 else 's'}; nothing was started",
              file=sys.stderr)
        return None


def check(path: str) -> int:
    config = _load(path)
    if config is None:
        return EXIT_CONFIG
    print(f"{path}: valid: {len(config.devices)} devices, NATS {mask_url(config.nats_url)}")
    for d in config.devices:
        print(f"  {d.name}: {d.address} -> {d.subject} ({'binary' if d.binary else 'json'}, "
              f"assemblies {d.config_assembly}/{d.o2t_assembly}/{d.t2o_assembly}, "
              f"t2o_size {d.t2o_size}, rpi {d.rpi_us} us, local port {d.port}, "
              f"multiplier {d.connection_timeout_multiplier})")
    return EXIT_OK


def run(path: str) -> int:
    config = _load(path)
    if config is None:
        return EXIT_CONFIG
    from .gateway import Gateway
    from .log import logger

    log = logger()
    gateway = Gateway(config)
    gateway.install_signal_handlers()
    if config.metrics_port is not None:
        from .metrics import MetricsServer

        try:
            metrics = MetricsServer(config.metrics_address, config.metrics_port,
                                    gateway.statuses)
        except OSError as e:
            log.error("Cannot serve metrics on %s:%d: %s; change [gateway] metrics_port or "
                      "metrics_address", config.metrics_address, config.metrics_port,
                      e.strerror or e)
            return EXIT_FAILED
        gateway.on_stop(metrics.stop)
        log.info("Metrics on http://%s:%d/metrics, health on /healthz", config.metrics_address,
                 metrics.port)
    if config.status_subject is not None:
        from .status import StatusPublisher

        publisher = StatusPublisher(config.nats_url, config.status_subject,
                                    config.status_interval_s, config.name, gateway.statuses)
        gateway.on_stop(publisher.stop)
    return gateway.run()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="morvalin-gateway",
        description="Run many EtherNet/IP-to-NATS bridges from one TOML file.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, text in (("check", "check the file without connecting to anything"),
                       ("run", "start every device; stop them all on SIGTERM or SIGINT")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("config", metavar="FILE", help="the gateway's TOML file")
    from . import discover

    discover.add_command(commands)
    args = parser.parse_args(argv)
    if hasattr(args, "run_command"):
        return int(args.run_command(args))
    if args.command == "check":
        return check(args.config)
    return run(args.config)
