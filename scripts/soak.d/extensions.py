"""The extensions of the soak: the workers that answer "worker.dispatch" (at once, slowly, never, or
one at a time), a slow consumer that stops reading its socket, and a publisher of events."""

import asyncio
import random
import time

from stats import STALL_BOUND
from wire import Peer, worker

FAST, SLOW, SILENT, SINGLE, SINK = "soak_fast", "soak_slow", "soak_silent", "soak_single", "soak_sink"
WORKERS = [FAST, SLOW, SILENT, SINGLE, SINK]
TEAM = "soak_team"
TOOL = "soak_tool"


def steady_capabilities():
    """The fast and slow workers, a tool, a team over them, and a subscription that reads events."""
    return {
        "workers": [worker(FAST, concurrency=64), worker(SLOW, concurrency=16)],
        "tools": [{"name": TOOL, "description": "soak tool", "parameters": {"type": "object"}}],
        "teams": [{
            "name": TEAM, "description": "soak team", "input_schema": {"type": "object"},
            "output_schema": {"type": "object"}, "nodes": [FAST, SLOW], "entry": FAST, "exit": SLOW,
            "binding_overrides": {SLOW: {"previous": f"{FAST}.worker"}},
        }],
        "events_subscribe": ["agent.*"],
    }


def dispatch_delay(name, rng):
    """Seconds before the worker answers; None for a worker that never does."""
    return {FAST: 0.0, SLOW: rng.uniform(0.05, 1.5), SINGLE: rng.uniform(0.2, 0.8), SILENT: None}.get(name, 0.0)


async def answer_dispatch(peer, request, rng, stats):
    """Answers one "worker.dispatch": mostly an object, sometimes an error or an output that breaks
    the worker's schema."""
    params = request["payload"].get("params") or {}
    name = params.get("worker_name") if isinstance(params, dict) else None
    delay = dispatch_delay(name, rng)
    if delay is None:
        stats.count("dispatches held by the silent worker")
        return
    await asyncio.sleep(delay)
    roll = rng.random()
    try:
        if roll < 0.05:
            failure = {"code": "WORKER_EXECUTION_ERROR", "message": "soak failure", "retryable": True}
            peer.respond(request, error=failure)
        elif roll < 0.08:
            peer.respond(request, result=["not", "an", "object"])
        else:
            peer.respond(request, result={"worker": name, "items": [1, 2, 3], "echo": params.get("input")})
        stats.count("dispatches answered")
    except ConnectionResetError:
        stats.count("dispatch answers lost with the connection")


def dispatcher(rng, stats, tasks):
    """The `on_request` handler of a worker extension: each request is answered by a task of its own."""
    def on_request(peer, request):
        method = request["payload"].get("method")
        if method != "worker.dispatch":
            peer.respond(request, error={"code": "PROTO_UNKNOWN_TYPE", "message": f"soak serves no {method}"})
            return
        task = asyncio.create_task(answer_dispatch(peer, request, rng, stats))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
    return on_request


async def start_workers(path, stats, seed):
    """Registers the worker extensions; returns their peers and the set of their answering tasks."""
    tasks = set()
    rng = random.Random(seed)
    handler = dispatcher(rng, stats, tasks)
    peers = [
        await Peer.connect(path, "soak-silent", {"workers": [worker(SILENT, concurrency=1000)]}, on_request=handler),
        await Peer.connect(path, "soak-single", {"workers": [worker(SINGLE, concurrency=1)]}, on_request=handler),
        await Peer.connect(path, "soak-steady", steady_capabilities(), on_request=handler),
    ]
    return peers, tasks


async def start_slow_consumer(path):
    """A peer that declares a worker and subscribes to every event, then never reads again: what the
    runtime sends it piles up in its queue and the socket."""
    capabilities = {"workers": [worker(SINK, concurrency=1000)], "events_subscribe": ["*"]}
    return await Peer.connect(path, "soak-sink", capabilities, read=False, receive_buffer=4096)


async def chatter(peer, rng, stats, stop):
    """The steady extension's one-way traffic: heartbeats and peer messages between its workers and
    those of the other extensions that read their sockets."""
    seq = 0
    while not stop.is_set() and not peer.closed.is_set():
        seq += 1
        try:
            peer.send("heartbeat", {"seq": seq, "load": {"active_tasks": seq % 7, "memory_mb": 64}})
            peer.send("peer_message", {"dag_id": f"soak-peer-{seq}", "from_node": FAST,
                                       "to_node": rng.choice([SLOW, SILENT, SINGLE, "soak_nobody"]),
                                       "data": {"seq": seq}})
        except ConnectionResetError:
            return
        stats.count("heartbeats and peer messages", 2)
        await asyncio.sleep(0.2)


async def publish_events(path, stats, stop, deadline):
    """Sends events in bursts, each burst followed by "runtime.status" on the same connection: the
    runtime reads the request only after it has handed the events on, so a broadcast held up by a
    slow subscriber shows as a late answer here (waited for until `deadline`, a monotonic time)."""
    peer = await Peer.connect(path, "soak-publisher")
    try:
        await publish_on(peer, stats, stop, deadline)
    finally:
        await peer.close()


async def publish_on(peer, stats, stop, deadline):
    seq = 0
    while not stop.is_set() and not peer.closed.is_set():
        try:
            for _ in range(20):
                seq += 1
                data = {"seq": seq, "pad": "x" * 200}
                peer.send("event", {"category": "agent", "event_type": "soak_tick", "data": data})
            stats.count("events published", 20)
            at, start = stats.elapsed(), time.monotonic()
            answer = asyncio.ensure_future(peer.request("runtime.status", {}, timeout=max(1.0, deadline - start)))
            done, _ = await asyncio.wait([answer], timeout=STALL_BOUND)
            if not done:
                print(f"soak: at {at:.1f} s the event publisher has waited {STALL_BOUND:.0f} s for runtime.status",
                      flush=True)
            await answer
            latency = time.monotonic() - start
        except (TimeoutError, asyncio.TimeoutError):
            latency = None
        except ConnectionResetError:
            return
        if latency is None or latency > STALL_BOUND:
            stats.stall("publisher", f"runtime.status after {seq} events", latency, at)
        if latency is None:
            return
        await asyncio.sleep(0.1)
