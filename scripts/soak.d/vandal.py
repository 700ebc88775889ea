"""Connections that misbehave before or right after they register: bad length prefixes, truncated
frames, frames over the limit, texts that are no JSON or no envelope, payloads that do not fit,
a wrong first message, refused registrations, closes in the middle of a frame, and idle
connections that hold a socket and never finish a frame."""

import asyncio
import random

from runtime import FRAME_LIMIT
from wire import PREFIX, envelope, error_code, frame, open_socket, read_frame, register_payload


def registration(name, protocol_version="0.1", api_key=None):
    return frame(envelope("register", register_payload(name, protocol_version=protocol_version, api_key=api_key), name))


# Name to the bytes sent as the first thing on a new connection.
FIRST_BYTES = {
    "partial length prefix": lambda n: b"\x00\x00",
    "zero length": lambda n: PREFIX.pack(0),
    "length over the limit": lambda n: PREFIX.pack(FRAME_LIMIT + 1),
    "largest length": lambda n: PREFIX.pack(0xFFFFFFFF),
    "frame over the limit": lambda n: frame(b" " * (FRAME_LIMIT + 1)),
    "truncated frame": lambda n: PREFIX.pack(400) + registration(n)[4:60],
    "not JSON": lambda n: frame(b"\xff\xfe{not json"),
    "JSON array": lambda n: frame(b"[1,2,3]"),
    "JSON object, no envelope": lambda n: frame(b'{"hello":"world"}'),
    "nesting too deep": lambda n: frame(b"[" * 300 + b"]" * 300),
    "register without capabilities": lambda n: frame(envelope("register", {"id": n, "version": "1"}, n)),
    "register with null permissions":
        lambda n: frame(envelope("register", {**register_payload(n), "permissions": None}, n)),
    "kind Register": lambda n: frame(envelope("Register", register_payload(n), n)),
    "wrong first message": lambda n: frame(envelope("request", {"method": "runtime.status", "params": {}}, n)),
    "protocol 0.2": lambda n: registration(n, "0.2"),
    "duplicate id": lambda n: registration("soak-steady"),
    "unknown api key": lambda n: registration(n, api_key="quelmo_" + "0" * 64),
    "malformed api key": lambda n: registration(n, api_key="not-a-key"),
}

# Name to the bytes sent right after a registration has been acknowledged.
AFTER_REGISTER = {
    "registered, then not JSON": frame(b"not json at all"),
    "registered, then over the limit": PREFIX.pack(FRAME_LIMIT + 1) + b"x" * 100,
    "registered, then a zero-length frame": PREFIX.pack(0),
}


def describe(answer):
    """An answer as its kind and error code, or the end of the connection."""
    if answer is None:
        return "connection ended"
    code = error_code(answer.get("payload"))
    return f"{answer.get('type')} {code}" if code else answer.get("type")


async def outcome(reader, wait=2.0):
    """What the runtime did: answered, ended the connection, or neither within `wait` seconds."""
    try:
        return describe(await asyncio.wait_for(read_frame(reader), wait))
    except (TimeoutError, asyncio.TimeoutError):
        return "no reply, still open"


async def misbehave_first(path, name, index, stats):
    reader, writer = await open_socket(path)
    try:
        writer.write(FIRST_BYTES[name](f"soak-vandal-{index}"))
        stats.count(f"malformed: {name}: {await outcome(reader)}")
    finally:
        writer.transport.abort()


async def misbehave_after_register(path, name, index, stats):
    reader, writer = await open_socket(path)
    try:
        writer.write(registration(f"soak-vandal-{index}"))
        ack = await asyncio.wait_for(read_frame(reader), 10)
        if not ack or ack.get("type") != "register_ack":
            stats.count(f"malformed: {name}: registration not acknowledged")
            return
        writer.write(AFTER_REGISTER[name])
        stats.count(f"malformed: {name}: {await outcome(reader)}")
    finally:
        writer.transport.abort()


async def close_mid_frame(path, index, stats):
    """Registers, then sends half of a request and resets the connection."""
    reader, writer = await open_socket(path)
    writer.write(registration(f"soak-vandal-{index}"))
    await asyncio.wait_for(read_frame(reader), 10)
    whole = frame(envelope("request", {"method": "runtime.status", "params": {"pad": "y" * 4000}}, "v"))
    writer.write(whole[: len(whole) // 2])
    await asyncio.sleep(0.01)
    writer.transport.abort()
    stats.count("malformed: registered, then reset mid-frame")


async def short_lived(path, name, api_key, stats, kind):
    """Registers with `api_key`, asks "runtime.status" and resets the connection: a client of one
    request, which makes the runtime check a key (a wrong one costs the full hash check)."""
    reader, writer = await open_socket(path)
    try:
        writer.write(registration(name, api_key=api_key))
        ack = await asyncio.wait_for(read_frame(reader), 10)
        if ack and ack.get("type") == "register_ack":
            writer.write(frame(envelope("request", {"method": "runtime.status", "params": {}}, name)))
            await asyncio.wait_for(read_frame(reader), 10)
        stats.count(f"short-lived clients ({kind} key): {describe(ack)}")
    finally:
        writer.transport.abort()


async def wrong_key_bursts(path, admin_key, stats, stop, size=16, every=10.0):
    """Every `every` seconds, `size` registrations at once with the administrator's lookup prefix
    and a wrong tail: each costs the runtime a full hash check, as a stream of guessed keys would."""
    wrong = admin_key[:19] + "e" * 52
    burst = 0
    while not stop.is_set():
        await asyncio.sleep(every)
        burst += 1
        names = [f"soak-guess-{burst}-{i}" for i in range(size)]
        ended = await asyncio.gather(*(short_lived(path, name, wrong, stats, "guessed") for name in names),
                                     return_exceptions=True)
        for error in (e for e in ended if isinstance(e, Exception)):
            stats.count(f"short-lived clients (guessed key): {type(error).__name__}")


async def vandal(path, admin_key, stats, stop, seed):
    """Misbehaving and short-lived connections one after another until the stop."""
    rng = random.Random(seed)
    index = 0
    while not stop.is_set():
        index += 1
        roll = rng.random()
        try:
            if roll < 0.15:
                wrong = roll < 0.05
                key = admin_key[:19] + "f" * 52 if wrong else admin_key
                await short_lived(path, f"soak-short-{seed}-{index}", key, stats, "wrong" if wrong else "admin")
            elif roll < 0.6:
                await misbehave_first(path, rng.choice(list(FIRST_BYTES)), f"{seed}-{index}", stats)
            elif roll < 0.85:
                await misbehave_after_register(path, rng.choice(list(AFTER_REGISTER)), f"{seed}-{index}", stats)
            else:
                await close_mid_frame(path, f"{seed}-{index}", stats)
        except (OSError, TimeoutError, asyncio.TimeoutError) as error:
            stats.count(f"malformed: connection failed ({type(error).__name__})")
            await asyncio.sleep(0.2)
        await asyncio.sleep(rng.uniform(0.01, 0.1))


async def hold_idle(path, count):
    """Connections that stay open to the end: some never send a byte, some stop in the middle of
    their first frame, some register and stop in the middle of a frame."""
    held = []
    for index in range(count):
        reader, writer = await open_socket(path)
        if index % 3 == 1:
            writer.write(registration(f"soak-idle-{index}")[:30])
        elif index % 3 == 2:
            writer.write(registration(f"soak-idle-{index}"))
            await asyncio.wait_for(read_frame(reader), 10)
            writer.write(PREFIX.pack(100) + b'{"type":')
        held.append(writer)
    return held
