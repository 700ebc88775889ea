"""Frames and envelopes of the runtime's socket protocol, and one registered connection.

A frame is a 4-byte big-endian length N, then N bytes of one envelope as compact JSON: an object
with "type", "correlation_id", "timestamp", "source" and "payload".
"""

import asyncio
import datetime
import json
import os
import socket
import struct
import uuid

PREFIX = struct.Struct(">I")
PROTOCOL_VERSION = "0.1"


def now_text():
    """The envelope time form: UTC, milliseconds, "YYYY-MM-DDTHH:MM:SS.mmmZ"."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def envelope(kind, payload, source, correlation_id=None):
    return {
        "type": kind,
        "correlation_id": correlation_id or str(uuid.uuid4()),
        "timestamp": now_text(),
        "source": source,
        "payload": payload,
    }


def frame(body):
    """One frame around an envelope (a dict) or around raw bytes."""
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(",", ":")).encode()
    return PREFIX.pack(len(body)) + body


def register_payload(extension_id, capabilities=None, protocol_version=PROTOCOL_VERSION, api_key=None):
    payload = {
        "id": extension_id,
        "version": "0.1.6",
        "protocol_version": protocol_version,
        "capabilities": capabilities or {},
        "process_info": {"pid": os.getpid(), "language": "python", "sdk_version": "0.1.6"},
    }
    if api_key:
        payload["api_key"] = api_key
    return payload


def worker(name, concurrency=1):
    """A worker declaration that takes and gives any object."""
    return {
        "name": name,
        "description": f"soak worker {name}",
        "input_schema": {"type": "object"},
        "output_schema": {"type": "object"},
        "concurrency": concurrency,
    }


def error_code(payload):
    """The error code of a response payload, or None when it holds a result."""
    error = payload.get("error") if isinstance(payload, dict) else None
    return error.get("code", "?") if isinstance(error, dict) else None


async def read_frame(reader):
    """The next envelope, or None when the stream ends or fails."""
    try:
        head = await reader.readexactly(PREFIX.size)
        body = await reader.readexactly(PREFIX.unpack(head)[0])
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        return None
    return json.loads(body)


async def open_socket(path, receive_buffer=None):
    """A connected stream pair on the runtime's socket; a small receive buffer makes a slow reader."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, path)
    limit = receive_buffer or 2**20
    return await asyncio.open_unix_connection(sock=sock, limit=limit)


class Refused(Exception):
    """The runtime answered the registration with something other than its acknowledgement; `code`
    is the error code of its answer, if it had one."""

    def __init__(self, name, answer):
        super().__init__(f"{name}: {answer}")
        self.code = error_code(answer.get("payload")) if answer else "connection ended"


class Peer:
    """One registered connection. Requests get futures paired by correlation id; requests from the
    runtime go to `on_request`, every other envelope to `on_envelope`."""

    def __init__(self, name, reader, writer, handle, on_request=None, on_envelope=None):
        self.name = name
        self.reader = reader
        self.writer = writer
        self.handle = handle
        self.on_request = on_request
        self.on_envelope = on_envelope
        self.pending = {}
        self.closed = asyncio.Event()
        self.reading = None

    @classmethod
    async def connect(cls, path, name, capabilities=None, timeout=10.0, read=True, receive_buffer=None, api_key=None,
                      **handlers):
        reader, writer = await open_socket(path, receive_buffer)
        writer.write(frame(envelope("register", register_payload(name, capabilities, api_key=api_key), name)))
        try:
            first = await asyncio.wait_for(read_frame(reader), timeout)
        except BaseException:
            writer.transport.abort()
            raise
        if first is None or first.get("type") != "register_ack":
            writer.transport.abort()
            raise Refused(name, first)
        peer = cls(name, reader, writer, first["payload"]["handle"], **handlers)
        if read:
            peer.reading = asyncio.create_task(peer.read_loop())
        return peer

    def send(self, kind, payload, correlation_id=None):
        if self.writer.is_closing():
            raise ConnectionResetError(f"{self.name} is closed")
        self.writer.write(frame(envelope(kind, payload, self.name, correlation_id)))

    def send_raw(self, data):
        if self.writer.is_closing():
            raise ConnectionResetError(f"{self.name} is closed")
        self.writer.write(data)

    async def request(self, method, params, timeout, timeout_ms=None):
        """The response payload; raises TimeoutError, or ConnectionResetError when the connection ends."""
        correlation_id = str(uuid.uuid4())
        answer = asyncio.get_running_loop().create_future()
        self.pending[correlation_id] = answer
        payload = {"method": method, "params": params}
        if timeout_ms is not None:
            payload["timeout_ms"] = timeout_ms
        try:
            self.send("request", payload, correlation_id)
            return await asyncio.wait_for(answer, timeout)
        finally:
            self.pending.pop(correlation_id, None)

    def respond(self, request, result=None, error=None):
        payload = {"error": error} if error else {"result": result}
        self.send("response", payload, request["correlation_id"])

    async def read_loop(self):
        while (received := await read_frame(self.reader)) is not None:
            kind = received.get("type")
            if kind == "response":
                answer = self.pending.pop(received.get("correlation_id"), None)
                if answer and not answer.done():
                    answer.set_result(received.get("payload"))
            elif kind == "request" and self.on_request:
                self.on_request(self, received)
            elif self.on_envelope:
                self.on_envelope(self, received)
        self.closed.set()
        for answer in self.pending.values():
            if not answer.done():
                answer.set_exception(ConnectionResetError(f"{self.name} lost its connection"))

    def abort(self):
        """Ends the connection at once, whatever is in flight (a reset, not a clean close)."""
        self.writer.transport.abort()

    async def close(self):
        if self.reading:
            self.reading.cancel()
        self.abort()
