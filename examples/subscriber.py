"""A NATS subscriber that decodes the bridge's messages, in either format.

    python examples/subscriber.py nats://127.0.0.1:4222 plc.data

Binary messages: 2-byte little-endian sequence number, then the packet's data bytes.
JSON messages:   {"timestamp":1700000000,"sequence":7,"size":3,"data":"01abff"}
"""

import asyncio
import json
import struct
import sys


def decode(payload: bytes) -> tuple[int, bytes, int | None]:
    """Returns (sequence, data bytes, timestamp or None) for one message."""
    if payload[:1] == b"{":
        message = json.loads(payload)
        sequence, data = int(message["sequence"]), bytes.fromhex(message["data"])
        return sequence, data, int(message["timestamp"])
    (sequence,) = struct.unpack_from("<H", payload)
    return sequence, payload[2:], None


async def main(url: str, subject: str) -> None:
    import nats  # nats-py
    import nats.aio.msg

    connection = await nats.connect(url)

    async def on_message(msg: nats.aio.msg.Msg) -> None:
        sequence, data, timestamp = decode(msg.data)
        print(f"seq={sequence} size={len(data)} data={data.hex(' ')}"
              + (f" timestamp={timestamp}" if timestamp is not None else ""))

    await connection.subscribe(subject, cb=on_message)
    try:
        await asyncio.Event().wait()
    finally:
        await connection.drain()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2]))
    except KeyboardInterrupt:
        pass
