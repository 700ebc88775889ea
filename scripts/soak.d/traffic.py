"""The clients' traffic: every method of the runtime's method table with valid and random
parameters, workflow runs over random worker lists and options, cancels, streamed runs, one-way
messages, envelopes that do not fit their kind, bad frames and abrupt closes on registered
connections."""

import asyncio
import collections
import random
import time
import uuid

from extensions import FAST, SILENT, SINGLE, SINK, SLOW, TEAM, TOOL, WORKERS
from runtime import FRAME_LIMIT
from stats import STALL_BOUND
from wire import PREFIX, Peer, Refused, error_code, frame, worker

# Answered by the runtime alone: each must come within STALL_BOUND.
LOCAL_METHODS = [
    "runtime.status", "budget.query", "registry.query", "registry.describe_tool", "registry.describe_worker",
    "registry.check_team_health", "registry.team_visualize", "provider.list_providers", "provider.list_models",
    "provider.get_model", "approval.get", "approval.click", "workflow.cancel", "workflow.run_stream",
]
# Answered once workers have answered (or never, with the silent worker in the run).
WORKER_METHODS = ["workflow.run", "worker.dispatch", "workflow.resume"]
METHODS = LOCAL_METHODS + WORKER_METHODS
# Seconds a client waits for a run before it cancels it.
GIVE_UP = 20.0
PARAM_KEYS = ["workers", "target", "input", "options", "dag_id", "run_id", "stream_id", "name", "team", "format",
              "id", "approval_id", "decision", "reason", "worker_name", "orchestrator"]
RUN_WORKERS = [FAST, SLOW, SINGLE, SILENT, SINK, "soak_nobody"]
RUN_WEIGHTS = [40, 25, 15, 6, 1, 2]


class World:
    """What the clients share: the runs in flight (by dag id), the streams they watch and the
    durable runs that have finished."""

    def __init__(self):
        self.in_flight = set()
        self.streams = {}
        self.finished = collections.deque(maxlen=200)


def random_json(rng, depth=0):
    """Any JSON value, with the edges that readers meet: big and negative numbers, odd texts, nesting."""
    kinds = ["null", "bool", "int", "float", "text"] + (["array", "object"] if depth < 3 else [])
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, 1, -1, 7, 2**31, 2**32 + 1, 2**63 - 1, 2**64 - 1, 2**64, -2**63, rng.randint(-999, 999)])
    if kind == "float":
        return rng.choice([0.5, -1e308, 1e-300, 3.0, rng.uniform(-1e6, 1e6)])
    if kind == "text":
        return rng.choice(["", "soak", "\u00e9\u4e2d\U0001f600", "a\u0000b", "x" * rng.choice([1, 100, 20000]),
                           *WORKERS, TEAM, "mermaid", str(uuid.uuid4())])
    if kind == "array":
        return [random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    keys = PARAM_KEYS + ["", "zz", "\u00fc"]
    return {rng.choice(keys): random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def run_workers(rng):
    chosen = rng.choices(RUN_WORKERS, RUN_WEIGHTS, k=rng.randint(1, 3))
    return list(dict.fromkeys(chosen))


def run_options(rng, workers):
    """Options of a run: parallelism, time limits, node overrides, skip policies, bindings, loops."""
    options = {}
    if rng.random() < 0.4:
        options["max_parallel"] = rng.choice([0, 1, 2, 8, 2**32 + 1])
    if rng.random() < 0.3:
        options["dag_timeout_ms"] = rng.choice([1, 50, 500, 3000])
    if rng.random() < 0.3:
        retry = {"max_attempts": rng.randint(0, 3), "backoff_ms": rng.choice([0, 10, 100]), "backoff_multiplier": 2.0}
        options["node_overrides"] = {w: {"timeout_ms": rng.choice([10, 300, 2000]), "retry": retry} for w in workers}
    if rng.random() < 0.2:
        options["skip_policies"] = {w: rng.choice(["skip_downstream", "skip_optional", "use_default"]) for w in workers}
    if rng.random() < 0.2 and FAST in workers:
        binding = rng.choice([f"{FAST}.worker", f"each({FAST}.items)", f"{FAST}.missing", "(("])
        options["binding_overrides"] = {w: {"previous": binding} for w in workers if w != FAST}
    if rng.random() < 0.1 and len(workers) >= 2:
        options["loop_configs"] = [{"between": [workers[0], workers[-1]], "condition": rng.choice(["true", "(("]),
                                    "max_iterations": rng.randint(0, 3)}]
    return options


def run_params(rng):
    """A workflow run over a random worker list (now and then the team), with our own dag id."""
    workers = run_workers(rng)
    params = {"input": {"n": rng.randint(0, 99)}, "dag_id": f"soak-{uuid.uuid4()}"}
    if rng.random() < 0.1:
        params["target"] = TEAM
    else:
        params["workers"] = workers
    if rng.random() < 0.6:
        params["options"] = run_options(rng, workers)
    return params


def valid_params(method, rng, world):
    """Parameters of the form the method reads (naming things that may or may not exist)."""
    in_flight = sorted(world.in_flight)
    table = {
        "registry.describe_tool": lambda: {"name": rng.choice([TOOL, "soak_no_tool"])},
        "registry.describe_worker": lambda: {"name": rng.choice(WORKERS + ["soak_nobody"])},
        "registry.check_team_health": lambda: {"team": rng.choice([TEAM, "soak_no_team"])},
        "registry.team_visualize": lambda: {"team": TEAM,
                                            "format": rng.choice(["mermaid", "dot", "json", "ascii", "svg"])},
        "provider.get_model": lambda: {"id": rng.choice(["claude-sonnet-4-5", "gpt-4o", "soak-model"])},
        "approval.get": lambda: {"approval_id": str(uuid.uuid4())},
        "approval.click": lambda: {"approval_id": str(uuid.uuid4()),
                                   "decision": rng.choice(["approve", "deny", "maybe"]), "reason": "soak"},
        "workflow.cancel": lambda: {"dag_id": rng.choice(in_flight) if in_flight else "soak-no-run"},
        "workflow.run": lambda: run_params(rng),
        "workflow.run_stream": lambda: run_params(rng),
        "worker.dispatch": lambda: {"worker_name": rng.choice(WORKERS), "input": {"n": rng.randint(0, 9)}},
        "workflow.resume": lambda: {"run_id": rng.choice(world.finished) if world.finished else str(uuid.uuid4())},
    }
    return table.get(method, dict)()


def random_params(method, rng, world):
    """Any JSON, or the method's own parameters with a few keys given random values."""
    if rng.random() < 0.3:
        return random_json(rng)
    params = valid_params(method, rng, world)
    for _ in range(rng.randint(1, 3)):
        params[rng.choice(PARAM_KEYS)] = random_json(rng)
    return params


async def call(peer, method, params, world, stats):
    """Sends one request and accounts for its answer: latency, error code, stalls, give-ups."""
    dag_id = params.get("dag_id") if isinstance(params, dict) and method.startswith("workflow.run") else None
    if not isinstance(dag_id, str):
        dag_id = None
    local = method in LOCAL_METHODS
    if dag_id:
        world.in_flight.add(dag_id)
    stats.request_sent(method)
    at, start = stats.elapsed(), time.monotonic()
    try:
        payload = await peer.request(method, params, timeout=2 * STALL_BOUND if local else GIVE_UP)
    except (TimeoutError, asyncio.TimeoutError):
        world.in_flight.discard(dag_id)
        await gave_up(peer, method, dag_id, local, at, world, stats)
        return
    except ConnectionResetError:
        world.in_flight.discard(dag_id)
        stats.request_unanswered("connection ended first")
        return
    latency = time.monotonic() - start
    code = error_code(payload)
    stats.request_answered(method, code)
    if local and latency > STALL_BOUND:
        stats.stall(peer.name, method, latency, at)
    if method == "workflow.run_stream" and not code and isinstance(payload.get("result"), dict):
        world.streams[payload["result"].get("stream_id")] = dag_id
        return
    world.in_flight.discard(dag_id)
    if method == "workflow.run" and not code and dag_id:
        world.finished.append(dag_id)


async def gave_up(peer, method, dag_id, local, at, world, stats):
    """A request left unanswered: a stall for a method the runtime answers alone (the connection is
    then given up), a cancel for a run."""
    if local:
        stats.stall(peer.name, method, None, at)
        stats.request_unanswered(f"{method} (connection given up)")
        peer.abort()
        return
    stats.request_unanswered(f"{method} (waited {GIVE_UP:.0f} s)")
    if dag_id and not peer.closed.is_set():
        await call(peer, "workflow.cancel", {"dag_id": dag_id}, world, stats)


STEERS = [{"kind": "cancel", "reason": "soak"}, {"kind": "priority", "level": 3}, {"kind": "context", "data": {"k": 1}},
          {"kind": "enough", "message": "soak"}]
# One-way kinds by weight; a shutdown ends the connection, so it is rare.
ONE_WAY = {"heartbeat": 40, "capability_update": 12, "stream": 12, "steer": 12, "shutdown": 1}


def one_way(peer, rng, world, stats):
    """A message that gets no answer: heartbeat, capability update, stream frames, a steer (of a
    streamed run now and then)."""
    kind = rng.choices(list(ONE_WAY), list(ONE_WAY.values()))[0]
    stream_id = f"soak-stream-{rng.randint(0, 20)}"
    if kind == "heartbeat":
        peer.send("heartbeat", {"seq": rng.randint(0, 2**40)})
    elif kind == "capability_update":
        name = f"{peer.name}-w{rng.randint(0, 3)}"
        change = {"added": {"workers": [worker(name)]}} if rng.random() < 0.5 else {"removed": {"workers": [name]}}
        peer.send("capability_update", change)
    elif kind == "stream":
        peer.send("stream_open", {"stream_id": stream_id, "purpose": "worker_partial", "metadata": {}})
        chunk = {"stream_id": stream_id, "seq": rng.randint(0, 5), "data": {"x": 1}, "is_partial": True}
        peer.send("stream_chunk", chunk)
        peer.send("stream_close", {"stream_id": stream_id, "status": rng.choice(["completed", "cancelled", "error"])})
    elif kind == "steer":
        watched = list(world.streams)
        target = rng.choice(watched) if watched and rng.random() < 0.5 else stream_id
        peer.send("stream_steer", {"stream_id": target, "signal": rng.choice(STEERS)})
    else:
        peer.send("shutdown", {"reason": "soak", "timeout_ms": 0})
    stats.count(f"one-way {kind}")


UNFIT_ENVELOPES = [
    ("request", {"method": 7}), ("request", {"params": {}}), ("event", {"event_type": "x"}),
    ("event", {"category": "nonsense", "event_type": "x", "data": None}), ("heartbeat", {"seq": -1}),
    ("stream_chunk", {"stream_id": 1}), ("register", {"id": "again", "version": "1", "capabilities": {}}),
    ("register_ack", {}), ("frobnicate", {}), ("response", {"result": 1}), ("dag_submit", []),
]


def unfit_envelope(peer, rng, stats):
    """An envelope whose payload does not fit its kind (or of a kind a client never sends): the
    runtime logs it and reads on."""
    kind, payload = rng.choice(UNFIT_ENVELOPES)
    peer.send(kind, payload)
    stats.count("unfit envelopes on registered connections")


def break_connection(peer, rng, stats):
    """Ends the connection badly: a frame that is no envelope, one over the limit, or a close in the
    middle of a frame."""
    kind = rng.choice(["not JSON", "over the limit", "closed mid-frame"])
    if kind == "not JSON":
        peer.send_raw(frame(b"{not json"))
    elif kind == "over the limit":
        peer.send_raw(PREFIX.pack(FRAME_LIMIT + 1) + b"{")
    else:
        peer.send_raw(PREFIX.pack(5000) + b'{"type":"request","payload":{')
        peer.abort()
    stats.count(f"registered connections broken: {kind}")


async def drive(peer, rng, world, stats, stop):
    """One client connection's traffic until the stop or the connection's end."""
    slots = asyncio.Semaphore(32)
    calls = set()
    while not stop.is_set() and not peer.closed.is_set():
        roll = rng.random()
        try:
            if roll < 0.05:
                one_way(peer, rng, world, stats)
            elif roll < 0.07:
                unfit_envelope(peer, rng, stats)
            elif roll < 0.072:
                break_connection(peer, rng, stats)
                break
            else:
                method = rng.choice(METHODS + ["workflow.run"] * 3 + ["soak.no_such_method"])
                params = valid_params(method, rng, world) if rng.random() < 0.75 else random_params(method, rng, world)
                await slots.acquire()
                task = asyncio.create_task(call(peer, method, params, world, stats))
                calls.add(task)
                task.add_done_callback(calls.discard)
                task.add_done_callback(lambda _: slots.release())
        except ConnectionResetError:
            break
        await asyncio.sleep(rng.uniform(0.002, 0.02))
    for task in calls:
        task.cancel()


def stream_watcher(world, stats):
    """Counts the stream frames a client receives and ends the runs whose streams close."""
    def on_envelope(peer, received):
        kind = received.get("type")
        stats.count(f"received {kind}")
        payload = received.get("payload") or {}
        if kind == "stream_close":
            world.in_flight.discard(world.streams.pop(payload.get("stream_id"), None))
    return on_envelope


def credentials(rng, admin_key):
    """The key a client registers with, and its kind: none, the administrator's, or one with the
    administrator's lookup prefix and a wrong tail (refused after the hash is checked)."""
    kind = rng.choice(["none", "none", "none", "admin", "admin", "wrong"])
    wrong = admin_key[:19] + "".join(rng.choice("0123456789abcdef") for _ in range(52))
    return kind, {"none": None, "admin": admin_key, "wrong": wrong}[kind]


async def client(index, path, admin_key, world, stats, stop, seed):
    """One client: connects, drives traffic, and connects again whenever its connection ends."""
    rng = random.Random(seed * 1000 + index)
    generation = 0
    while not stop.is_set():
        generation += 1
        kind, key = credentials(rng, admin_key)
        try:
            peer = await Peer.connect(path, f"soak-client-{index}-{generation}", api_key=key,
                                      on_envelope=stream_watcher(world, stats))
        except Refused as refusal:
            stats.count(f"client registrations refused ({kind} key): {refusal.code}")
            await asyncio.sleep(0.1)
            continue
        except (OSError, TimeoutError, asyncio.TimeoutError) as error:
            stats.count(f"client connects failed ({type(error).__name__})")
            await asyncio.sleep(0.5)
            continue
        stats.count(f"client registrations ({kind} key)")
        try:
            await drive(peer, rng, world, stats, stop)
        finally:
            await peer.close()
