"""A first quelmo extension, written with Python's standard library only.

It connects to the runtime's Unix socket, registers two workers and answers the runtime's
"worker.dispatch" requests for them:

  greet    makes {"text": "Hello, <name>"} from the run input's "name";
  shout    takes greet's "text" (its binding "greet.text") and returns it upper-cased;
  welcome  makes {"text": "Welcome, <name>"} from the "name" of a webhook call's JSON body.

It also declares the webhook "welcome", whose calls (POST /webhooks/welcome on the webhook
listener) run the worker welcome and are answered with the run's result.

Every message is one frame: a 4-byte big-endian length N, then N bytes of one JSON envelope
{"type", "correlation_id", "timestamp", "source", "payload"}.

The runtime launches it (framework.toml) and tells it where it listens in AGENT_FRAMEWORK_SOCKET;
started by hand, it takes QUELMO_SOCKET_PATH, then the default /tmp/quelmo.sock.
"""

import datetime
import json
import os
import signal
import socket
import struct
import sys
import uuid

SOURCE = "first-workflow"


def text_field(description):
    return {"type": "object", "properties": {"text": {"type": "string", "description": description}},
            "required": ["text"]}


WORKERS = [
    {
        "name": "greet",
        "description": "Greets the run input's name",
        "input_schema": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]},
        "output_schema": text_field("The greeting"),
    },
    {
        "name": "shout",
        "description": "Upper-cases the greeting",
        "input_schema": text_field("The text to upper-case"),
        "output_schema": text_field("The text, upper-cased"),
        # The input field "text" is greet's output field "text": shout runs after greet.
        "bindings": {"text": "greet.text"},
    },
    {
        "name": "welcome",
        "description": "Welcomes the name in a webhook call's JSON body",
        # A webhook call's run input is the request taken apart: "method", "path", "query",
        # "headers", "body" (the text) and "body_json" (the body read as JSON, or null).
        "input_schema": {
            "type": "object",
            "properties": {"body_json": {"type": "object", "properties": {"name": {"type": "string"}},
                                         "required": ["name"]}},
            "required": ["body_json"],
        },
        "output_schema": text_field("The welcome"),
    },
]

# Answered when the run has ended, with its result, or 504 after timeout_ms.
WEBHOOKS = [{"name": "welcome", "target": "welcome", "response_mode": "sync", "timeout_ms": 10000}]


def greet(given):
    return {"text": "Hello, " + given["name"]}


def shout(given):
    return {"text": given["text"].upper()}


def welcome(given):
    return {"text": "Welcome, " + given["body_json"]["name"]}


HANDLERS = {"greet": greet, "shout": shout, "welcome": welcome}


# ---- frames ----------------------------------------------------------------------------------

def send(sock, kind, payload, correlation_id=None):
    envelope = {
        "type": kind,
        "correlation_id": correlation_id or str(uuid.uuid4()),
        "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
                     .replace("+00:00", "Z"),
        "source": SOURCE,
        "payload": payload,
    }
    text = json.dumps(envelope, separators=(",", ":")).encode("utf-8")
    sock.sendall(struct.pack(">I", len(text)) + text)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None  # the runtime closed the connection
        data += chunk
    return data


def receive(sock):
    prefix = read_exactly(sock, 4)
    if prefix is None:
        return None
    (n,) = struct.unpack(">I", prefix)
    text = read_exactly(sock, n)
    return None if text is None else json.loads(text)


# ---- the extension ---------------------------------------------------------------------------

def answer(request):
    """The payload of the Response to one Request: {"result": ...} or {"error": ...}."""
    params = request.get("params") or {}
    handler = HANDLERS.get(params.get("worker_name"))
    if request.get("method") != "worker.dispatch" or handler is None:
        return {"error": {"code": "WORKER_NOT_FOUND", "retryable": False,
                          "message": "first-workflow does not serve this request"}}
    try:
        return {"result": handler(params.get("input") or {})}
    except Exception as failure:  # an answer the run can report, instead of a silent worker
        return {"error": {"code": "WORKER_EXECUTION_ERROR", "message": str(failure), "retryable": False}}


def main():
    # Ctrl+C in the runtime's terminal reaches this process too; the runtime first lets the runs
    # in flight finish, then stops it with SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    path = os.environ.get("AGENT_FRAMEWORK_SOCKET") or os.environ.get("QUELMO_SOCKET_PATH") or "/tmp/quelmo.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError as failure:
        sys.exit("cannot connect to the runtime at %s: %s" % (path, failure))

    # The first message of a connection: who we are and what we offer.
    send(sock, "register", {"id": SOURCE, "version": "0.1.0",
                            "capabilities": {"workers": WORKERS, "webhooks": WEBHOOKS}})
    ack = receive(sock)
    if ack is None or ack["type"] != "register_ack":
        sys.exit("registration refused: %s" % json.dumps(ack))
    print("Registered workers %s as %s" % (", ".join(w["name"] for w in WORKERS), ack["payload"]["handle"]),
          flush=True)

    # Then the runtime's requests, each answered under its correlation id. Other kinds of
    # message (events, for instance) need no answer.
    while True:
        envelope = receive(sock)
        if envelope is None:
            return
        if envelope["type"] == "request":
            send(sock, "response", answer(envelope["payload"]), envelope["correlation_id"])


if __name__ == "__main__":
    main()
