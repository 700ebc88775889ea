"""A client of the runtime's WebSocket written with a second WebSocket library: it registers,
sends one request and prints the RegisterAck's type and the Response's error as JSON, so that
framing faults a Beast client would mirror show up. Usage: python_client.py PORT"""

import asyncio
import json
import struct
import sys

import websockets


def frame(envelope):
    text = json.dumps(envelope, separators=(",", ":")).encode()
    return struct.pack(">I", len(text)) + text


def unframe(message):
    if not isinstance(message, bytes):
        raise SystemExit("a text message from the runtime")
    (length,) = struct.unpack(">I", message[:4])
    if len(message) != 4 + length:
        raise SystemExit(f"a message of {len(message)} bytes announcing {length}")
    return json.loads(message[4:])


def envelope(kind, correlation_id, payload):
    return {
        "type": kind,
        "correlation_id": correlation_id,
        "timestamp": "2026-01-01T00:00:00.000Z",
        "source": "python",
        "payload": payload,
    }


async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None) as ws:
        await ws.send(frame(envelope("register", "c-1", {"id": "python", "version": "1", "capabilities": {}})))
        ack = unframe(await asyncio.wait_for(ws.recv(), 30))
        await ws.send(frame(envelope("request", "c-2", {"method": "no.such.method", "params": {}})))
        response = unframe(await asyncio.wait_for(ws.recv(), 30))
        print(json.dumps({"ack": ack["type"], "ack_to": ack["correlation_id"],
                          "reply_to": response["correlation_id"], "error": response["payload"]["error"]},
                         sort_keys=True))


asyncio.run(main(int(sys.argv[1])))
