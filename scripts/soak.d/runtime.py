"""The `quelmo start` process under test: its environment, start, stop and sanitizer reports."""

import os
import re
import secrets
import shutil
import signal
import subprocess
import time
from pathlib import Path

FRAME_LIMIT = 1 << 20
# The first line of a sanitizer report written to standard error.
REPORT_START = re.compile(r"runtime error: |==\d+==ERROR: [A-Za-z]+Sanitizer")


class Runtime:
    """One `quelmo start` in a directory of its own: socket, approvals ledger, SQLite database with
    durable runs, observability on a port the system picks, JSON log and sanitizer reports."""

    def __init__(self, program, directory):
        self.program = os.path.abspath(program)
        self.directory = Path(directory)
        self.socket = self.directory / "quelmo.sock"
        self.log = self.directory / "quelmo.log"
        self.reports = self.directory / "sanitizer"
        # The administrator key seeded at start; registrations may present it (authentication is
        # not required, so a registration without a key is served too).
        self.admin_key = "quelmo_" + secrets.token_hex(32)
        self.process = None

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUELMO_", "ASAN_", "UBSAN_", "LSAN_"))}
        env.update({
            "HOME": str(self.directory),
            "QUELMO_SOCKET_PATH": str(self.socket),
            "QUELMO_OBSERVABILITY_PORT": "0",
            "QUELMO_HITL_LEDGER_PATH": f"sqlite:{self.directory / 'hitl.db'}",
            "QUELMO_DATABASE_URL": f"sqlite:{self.directory / 'quelmo.db'}",
            "QUELMO_DURABILITY_ENABLED": "true",
            "QUELMO_ADMIN_API_KEY": self.admin_key,
            "QUELMO_PROTO_MAX_MESSAGE_BYTES": str(FRAME_LIMIT),
            "QUELMO_LOG_FORMAT": "json",
            # Any report ends the process at once and goes to a file of its own.
            "ASAN_OPTIONS": f"halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path={self.reports}/asan",
            "UBSAN_OPTIONS": f"halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path={self.reports}/ubsan",
        })
        return env

    def start(self, timeout=120.0):
        """Starts the program and waits for "Runtime ready"; raises RuntimeError when it does not come."""
        self.reports.mkdir(parents=True, exist_ok=True)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([self.program, "start"], cwd=self.directory, env=self.environment(),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if '"message":"Runtime ready"' in self.log.read_text(errors="replace"):
                return
            if self.process.poll() is not None:
                raise RuntimeError(f"quelmo start ended with {describe_status(self.process.returncode)} before ready")
            time.sleep(0.1)
        raise RuntimeError(f"quelmo start was not ready within {timeout:.0f} s")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)

    def wait_exit(self, bound):
        """The exit status, or None when the process is still running after `bound` seconds."""
        try:
            return self.process.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            return None

    def dump_threads(self):
        """Every thread's stack of a process that does not exit, when gdb is there to take them."""
        if not shutil.which("gdb"):
            return None
        out = self.directory / "threads.txt"
        with open(out, "wb") as sink:
            subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt"],
                           stdout=sink, stderr=subprocess.STDOUT, timeout=120, check=False)
        return out

    @staticmethod
    def own_frames(threads, count=20):
        """The frames of a stack dump that lie in the project's code (not in the system's headers
        or libraries), in order, each thread's header kept."""
        keep = []
        for line in threads.read_text(errors="replace").splitlines():
            project_frame = line.startswith("#") and " at " in line and " at /usr/" not in line and " at ./" not in line
            if line.startswith("Thread ") or (project_frame and "../sysdeps" not in line and "../csu" not in line):
                keep.append(line[:200])
        return keep[:count]

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()

    def sanitizer_reports(self):
        """Each report as (where, its first lines): the files under log_path, and the reports that
        reach standard error (and so the log) instead: UndefinedBehaviorSanitizer's, in a build
        with AddressSanitizer, ignores log_path."""
        files = sorted(p for p in self.reports.iterdir() if p.is_file()) if self.reports.exists() else []
        reports = [(str(p), p.read_text(errors="replace").splitlines()[:40]) for p in files]
        lines = self.log.read_text(errors="replace").splitlines() if self.log.exists() else []
        for number, line in enumerate(lines):
            if REPORT_START.search(line) and not line.startswith("{"):
                reports.append((f"{self.log}:{number + 1}", lines[number:number + 40]))
        return reports

    def log_tail(self, lines=15, width=300):
        return [line[:width] for line in self.log.read_text(errors="replace").splitlines()[-lines:]]


def describe_status(code):
    if code is None:
        return "no exit"
    if code < 0:
        return f"signal {signal.Signals(-code).name}"
    return f"status {code}"

