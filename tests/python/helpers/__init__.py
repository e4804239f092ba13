"""Test helpers: a real nats-server and subscriber, the simulated device, a bridge
driven in a child process, and the bridge's log lines."""

from .bridge import (LOSS, MAY_HAVE_ARRIVED, BridgeError, BridgeProcess, assert_in_order,
                     messages, parse_log, stop_summary)
from .device import (ClosedTcpPort, Device, DeviceError, devsim_path, free_tcp_port,
                     free_udp_port, packet_number, udp_receive_drops, unused_loopback_address)
from .natsserver import (NATS_SERVER, NatsServer, SilentServer, Subscriber, cluster_of_two,
                         server_version)
from .proxy import ThrottlingProxy
from .waiting import wait_until

__all__ = [
    "LOSS", "MAY_HAVE_ARRIVED", "NATS_SERVER", "server_version", "stop_summary",
    "BridgeError", "BridgeProcess", "ClosedTcpPort", "Device", "DeviceError", "NatsServer",
    "SilentServer", "Subscriber", "ThrottlingProxy", "assert_in_order", "cluster_of_two", "devsim_path", "free_tcp_port",
    "free_udp_port", "messages", "packet_number", "parse_log", "udp_receive_drops", "unused_loopback_address",
    "wait_until",
]
