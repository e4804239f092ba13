"""Command line: `morvalin-gateway check FILE` and `morvalin-gateway run FILE`; the
commands that help write the file (`discover`, `eds`) live in modules of their own.

Exit status: 0 when done (check: the file is valid; run: stopped by SIGTERM,
SIGINT or SIGQUIT), 1 when the gateway cannot run (the metrics port is taken), 2
for a configuration or command-line error (systemd should not restart on it).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Callable

from .config import Config, ConfigError, load, mask_url

EXIT_OK, EXIT_FAILED, EXIT_CONFIG = 0, 1, 2


def _print_problems(path: str, error: ConfigError) -> None:
    for problem in error.problems:
        print(problem, file=sys.stderr)
    count = len(error.problems)
    print(f"{path}: {count} problem{'' if count == 1 else 's'}; nothing was started",
          file=sys.stderr)


def _load(path: str) -> Config | None:
    try:
        return load(path)
    except ConfigError as e:
        _print_problems(path, e)
        return None


def _print_valid(path: str, config: Config) -> None:
    print(f"{path}: valid: {len(config.devices)} devices, NATS {mask_url(config.nats_url)}")
    for d in config.devices:
        print(f"  {d.name}: {d.address} -> {d.subject} ({'binary' if d.binary else 'json'}, "
              f"assemblies {d.config_assembly}/{d.o2t_assembly}/{d.t2o_assembly}, "
              f"t2o_size {d.t2o_size}, rpi {d.rpi_us} us, local port {d.port}, "
              f"multiplier {d.connection_timeout_multiplier})")


def check(path: str) -> int:
    """Judges the file first, then writes the verdict; a reader that goes away
    (`check plant.toml | head`) changes neither the verdict nor the exit status."""
    try:
        config = load(path)
    except ConfigError as e:
        return _write(lambda: _print_problems(path, e), EXIT_CONFIG)
    return _write(lambda: _print_valid(path, config), EXIT_OK)


def _write(output: Callable[[], None], code: int) -> int:
    try:
        output()
        sys.stdout.flush()
        sys.stderr.flush()
    except BrokenPipeError:
        _quiet_after_broken_pipe()
    return code


def _quiet_after_broken_pipe() -> None:
    """The reader went away (`check ... | head`): what is left to write goes nowhere,
    also at exit, when Python flushes the standard streams."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        try:
            os.dup2(devnull, stream.fileno())
        except (OSError, ValueError):
            pass
    os.close(devnull)


def run(path: str) -> int:
    from .gateway import Gateway, Signals

    # Before the file is read: a signal from then on is acted on, never fatal.
    signals = Signals()
    signals.install()
    config = _load(path)
    if config is None:
        return EXIT_CONFIG
    from .services import Services

    try:
        gateway = Gateway(config, signals)
    except ConfigError as e:
        _print_problems(path, e)
        return EXIT_CONFIG
    services = Services(gateway.statuses, gateway.plant_counters)
    if not services.apply(config):
        services.stop()
        return EXIT_FAILED
    gateway.services = services
    return gateway.run()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="morvalin-gateway",
        description="Run many EtherNet/IP-to-NATS bridges from one TOML file.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, text in (("check", "check the file without connecting to anything"),
                       ("run", "start every device; reload the file on SIGHUP; stop them "
                               "all on SIGTERM, SIGINT or SIGQUIT")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("config", metavar="FILE", help="the gateway's TOML file")
    from . import discover, eds

    discover.add_command(commands)
    eds.add_command(commands)
    args = parser.parse_args(argv)
    if hasattr(args, "run_command"):
        return int(args.run_command(args))
    if args.command == "check":
        return check(args.config)
    return run(args.config)
