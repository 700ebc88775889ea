"""The fresh-client probe: every second a new connection registers and asks "runtime.status"; both
answers must come within the bound. Probes run on threads of their own with blocking sockets, so
the soak's own busy event loop does not delay them, and each probe runs on its own thread so a
stuck one does not hold back the next."""

import json
import socket
import threading
import time

from wire import PREFIX, envelope, frame, register_payload

BOUND = 1.0
GIVE_UP = 30.0


def read_frame_blocking(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionResetError("connection ended")
            data += chunk
        return data
    return json.loads(exactly(PREFIX.unpack(exactly(PREFIX.size))[0]))


def probe_once(path, index, api_key, stats):
    """One probe, registering with `api_key` (or none); records its latency and, over the bound or
    with a wrong answer, a miss."""
    name = f"soak-probe-{index}" + ("-key" if api_key else "")
    at, start = stats.elapsed(), time.monotonic()
    stage = "connect" + (" (with the administrator key)" if api_key else "")
    acked = None
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(GIVE_UP)
            sock.connect(path)
            stage = stage.replace("connect", "register")
            sock.sendall(frame(envelope("register", register_payload(name, api_key=api_key), name)))
            ack = read_frame_blocking(sock)
            acked = time.monotonic() - start
            if ack.get("type") != "register_ack":
                stats.probe(at, acked, f"registration answered with {ack.get('type')}: {ack.get('payload')}")
                return
            stage = stage.replace("register", "runtime.status")
            sock.sendall(frame(envelope("request", {"method": "runtime.status", "params": {}}, name)))
            answer = read_frame_blocking(sock)
            latency = time.monotonic() - start
    except (OSError, ValueError) as error:
        waited = time.monotonic() - start
        stats.probe(at, None, f"{stage} failed after {waited * 1000:.0f} ms: {error}"
                    + (f" (register_ack after {acked * 1000:.0f} ms)" if acked is not None else ""))
        return
    payload = answer.get("payload") or {}
    if answer.get("type") != "response" or "result" not in payload:
        stats.probe(at, latency, f"runtime.status answered with {answer.get('type')}: {payload}")
    elif latency > BOUND:
        stages = f"register_ack after {acked * 1000:.0f} ms, runtime.status after {latency * 1000:.0f} ms"
        stats.probe(at, latency, stages + (" (with the administrator key)" if api_key else ""))
    else:
        stats.probe(at, latency)


class Prober:
    """Starts a probe every second until stopped, every other one with the administrator key."""

    def __init__(self, path, admin_key, stats):
        self.path = path
        self.admin_key = admin_key
        self.stats = stats
        self.stopping = threading.Event()
        self.threads = []
        self.ticker = threading.Thread(target=self.tick, name="probe-ticker", daemon=True)

    def start(self):
        self.ticker.start()

    def tick(self):
        index = 0
        while not self.stopping.wait(1.0):
            index += 1
            key = self.admin_key if index % 2 == 0 else None
            probe = threading.Thread(target=probe_once, args=(self.path, index, key, self.stats), daemon=True)
            probe.start()
            self.threads.append(probe)

    def stop(self):
        """Stops starting probes and waits for those running (each ends within GIVE_UP)."""
        self.stopping.set()
        self.ticker.join()
        for probe in self.threads:
            probe.join()
