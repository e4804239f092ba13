"""A NATS subscriber that decodes the bridge's messages, in either format.

    python examples/subscriber.py nats://127.0.0.1:4222 plc.data

Binary messages: 2-byte little-endian sequence number, then the packet's data bytes.
JSON messages:   {"timestamp":1700000000,"sequence":7,"size":3,"data":"01abff"}
"""

import asyncio
import json
import struct
import sys


def decode(payload: bytes):
    """Returns (sequence, data bytes, timestamp or None) for one message."""
    if payload[:1] == b"{":
        message = json.loads(payload)
        return message["sequence"], bytes.fromhex(message["data"]), message["timestamp"]
    (sequence,) = struct.unpack_from("<H", payload)
    return sequence, payload[2:], None


async def main(url: str, subject: str) -> None:
    import nats  # nats-py

    connection = await nats.connect(url)

    async def on_message(msg):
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
