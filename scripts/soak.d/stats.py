"""What the soak counts and what it reports at the end."""

import collections
import textwrap
import threading
import time

# A request the runtime answers by itself is a stall past this many seconds.
STALL_BOUND = 5.0


class Stats:
    """Counters shared by every task of the soak (and the probe threads, hence the lock)."""

    def __init__(self):
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.sent = collections.Counter()
        self.answered = 0
        self.errors = collections.Counter()
        self.unanswered = collections.Counter()
        self.events = collections.Counter()
        self.stalls = []
        self.misses = []
        self.probes = 0
        self.probe_latencies = []
        self.failures = []
        # When SIGTERM was sent, in seconds of the soak.
        self.sigterm_at = None

    def elapsed(self):
        return time.monotonic() - self.started

    def count(self, what, n=1):
        with self.lock:
            self.events[what] += n

    def request_sent(self, method):
        with self.lock:
            self.sent[method] += 1

    def request_answered(self, method, code):
        with self.lock:
            self.answered += 1
            if code:
                self.errors[(code, method)] += 1

    def request_unanswered(self, why):
        with self.lock:
            self.unanswered[why] += 1

    def stall(self, who, method, latency, at):
        """A request the runtime answers by itself that took too long (or never came); `at` is when
        it was sent, in seconds of the soak."""
        if self.sigterm_at is not None and at + STALL_BOUND >= self.sigterm_at:
            self.count("requests left unanswered by the shutdown")
            return
        with self.lock:
            self.stalls.append((at, who, method, latency))
        print(f"soak: stall: {who} {method} sent at {at:.1f} s: {latency_text(latency)}", flush=True)

    def probe(self, at, latency, problem=None):
        """One fresh-client probe started at `at` seconds of the soak; a problem makes it a miss."""
        with self.lock:
            self.probes += 1
            if latency is not None:
                self.probe_latencies.append(latency)
            if problem:
                self.misses.append((at, latency, problem))
        if problem:
            print(f"soak: probe miss, started at {at:.1f} s: {problem}", flush=True)

    def progress(self):
        with self.lock:
            return (f"soak: {self.elapsed():5.0f} s: sent {sum(self.sent.values())}, answered {self.answered}, "
                    f"probes {self.probes}, misses {len(self.misses)}, stalls {len(self.stalls)}")

    def fail(self, text):
        with self.lock:
            self.failures.append(text)


def latency_text(latency):
    return "no answer" if latency is None else f"{latency * 1000:.0f} ms"


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def listing(title, counts):
    """`title: name n, name n, ...` wrapped to lines of 110 characters."""
    text = ", ".join(f"{name} {n}" for name, n in counts) or "none"
    return textwrap.wrap(f"{title}: {text}", width=110, initial_indent="  ", subsequent_indent="      ")


def errors_by_code(errors):
    """One line for each error code, most frequent first: its count and the methods answered with it."""
    by_code = collections.defaultdict(collections.Counter)
    for (code, method), n in errors.items():
        by_code[code][method] += n
    lines = ["  errors by code:" + ("" if by_code else " none")]
    for code, methods in sorted(by_code.items(), key=lambda item: -sum(item[1].values())):
        lines += listing(f"  {code} {sum(methods.values())}", methods.most_common())
    return lines


def summary_lines(stats, shutdown):
    """The report: traffic, errors, misses and stalls, the shutdown, and the verdict's reasons."""
    lines = [f"soak: {stats.elapsed():.0f} s, requests sent {sum(stats.sent.values())}, answered {stats.answered}"]
    lines += listing("sent by method", sorted(stats.sent.items()))
    lines += errors_by_code(stats.errors)
    lines += listing("unanswered", stats.unanswered.most_common())
    malformed = "malformed: "
    events = sorted(stats.events.items())
    lines += listing("other traffic", [(w, n) for w, n in events if not w.startswith(malformed)])
    lines.append("  malformed traffic, and what the runtime did:")
    lines += [f"    {w[len(malformed):]}: {n}" for w, n in events if w.startswith(malformed)]
    p50, p99 = percentile(stats.probe_latencies, 0.5), percentile(stats.probe_latencies, 0.99)
    lines.append(f"  fresh-client probes {stats.probes}, misses {len(stats.misses)}"
                 + (f", latency p50 {latency_text(p50)} p99 {latency_text(p99)}" if p50 is not None else ""))
    for at, latency, problem in stats.misses:
        lines.append(f"    miss, started at {at:7.1f} s: {latency_text(latency)} ({problem})")
    lines.append(f"  stalled requests (the runtime's own answer later than {STALL_BOUND:.0f} s): {len(stats.stalls)}")
    for at, who, method, latency in stats.stalls[:20]:
        lines.append(f"    sent at {at:7.1f} s: {who} {method}: {latency_text(latency)}")
    if len(stats.stalls) > 20:
        lines.append(f"    ... {len(stats.stalls) - 20} more")
    lines.extend("  " + line for line in shutdown)
    return lines
