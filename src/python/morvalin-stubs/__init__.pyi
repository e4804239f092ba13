"""Morvalin - Bridge between EtherNet/IP and NATS"""

from . import devices as devices

__version__: str
__author__: str

# Text arguments take str (passed as UTF-8) or bytes-like objects (passed byte for byte).
_Text = str | bytes | bytearray

class Morvalin:
    def __init__(
        self,
        plc_address: _Text,
        nats_url: _Text,
        nats_subject: _Text,
        use_binary_format: bool = True,
        config_assembly: int = 4,
        o2t_assembly: int = 2,
        t2o_assembly: int = 1,
        t2o_size: int = 0,
        rpi: int = 2000,
        port: int = 2222,
        connection_timeout_multiplier: int = 5,
    ) -> None: ...
    def start(self) -> bool: ...
    def stop(self) -> None: ...
    def is_running(self) -> bool: ...
    def get_published_count(self) -> int: ...
    def get_received_count(self) -> int: ...
    def get_reconnect_count(self) -> int: ...
    def __repr__(self) -> str: ...
