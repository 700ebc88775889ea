"""Soak test of the runtime server: starts `quelmo start` (a sanitizer build) in a directory of its
own, drives it from many connections with valid and malformed traffic for a given time while a
fresh client is probed every second, then stops it with SIGTERM while runs are in flight and
checks the exit. Prints a summary; the exit status is 1 on any failure.

Usage: soak.py --program PATH [--seconds N] [--clients N] [--exit-bound S] [--seed N] [--keep]
"""

import argparse
import asyncio
import random
import shutil
import sys
import tempfile
import time

import extensions
import traffic
import vandal
from probe import BOUND, Prober
from runtime import Runtime, describe_status, report_excerpt
from stats import STALL_BOUND, Stats, summary_lines
from wire import Peer


async def in_flight_at_the_end(path, world, stats):
    """Starts what must be in flight when SIGTERM comes: runs held by the silent worker, runs
    waiting for the one-permit worker, streamed runs with a subscriber reading them, and durable
    runs written one after another. Returns the peer, its tasks, and the runtime's count of runs."""
    peer = await Peer.connect(path, "soak-finale", on_envelope=traffic.stream_watcher(world, stats))
    runs = [[extensions.SILENT]] * 3 + [[extensions.SINGLE]] * 6 + [[extensions.SLOW, extensions.SINGLE]] * 2
    tasks = [asyncio.create_task(traffic.call(peer, "workflow.run", {"workers": w, "input": {}}, world, stats))
             for w in runs]
    for workers in ([extensions.SILENT, extensions.SLOW], [extensions.SINGLE]):
        tasks.append(asyncio.create_task(
            traffic.call(peer, "workflow.run_stream", {"workers": workers, "input": {}}, world, stats)))
    tasks.append(asyncio.create_task(durable_writes(peer, world, stats)))
    await asyncio.sleep(0.5)
    status = await peer.request("runtime.status", {}, timeout=STALL_BOUND)
    active = (status.get("result") or {}).get("active_dags")
    return peer, tasks, active


async def durable_writes(peer, world, stats):
    """Durable runs of the fast worker, one every 10 ms, until the connection ends."""
    calls = set()
    try:
        while not peer.closed.is_set():
            params = {"workers": [extensions.FAST], "input": {"n": 1}, "dag_id": f"soak-final-{time.monotonic_ns()}"}
            task = asyncio.create_task(traffic.call(peer, "workflow.run", params, world, stats))
            calls.add(task)
            task.add_done_callback(calls.discard)
            await asyncio.sleep(0.01)
    finally:
        for task in calls:
            task.cancel()


async def watch_runtime(runtime, stats, stop):
    """Ends the traffic early when the runtime dies under it, and prints progress every 10 s."""
    ticks = 0
    while not stop.is_set():
        await asyncio.sleep(0.5)
        ticks += 1
        if not runtime.alive():
            stats.fail(f"the runtime ended during the soak with {describe_status(runtime.process.returncode)}")
            stop.set()
        elif ticks % 20 == 0:
            print(stats.progress(), flush=True)


async def stop_runtime(runtime, exit_bound, stats):
    """SIGTERM, then the checks of the exit: status 0 within the bound, the socket file gone."""
    lines = []
    runtime.terminate()
    stats.sigterm_at = stats.elapsed()
    start = time.monotonic()
    status = await asyncio.to_thread(runtime.wait_exit, exit_bound)
    took = time.monotonic() - start
    if status is None:
        threads = await asyncio.to_thread(runtime.dump_threads)
        runtime.kill()
        stats.fail(f"the runtime did not exit within {exit_bound:.0f} s of SIGTERM")
        lines.append(f"exit: none within {exit_bound:.0f} s; killed" + (f"; thread stacks in {threads}" if threads else ""))
    else:
        lines.append(f"exit: {describe_status(status)} {took:.1f} s after SIGTERM")
        if status != 0:
            stats.fail(f"the runtime exited with {describe_status(status)}")
    if runtime.socket.exists():
        stats.fail("the socket file is still there after the exit")
    lines.append(f"socket file after the exit: {'still there' if runtime.socket.exists() else 'gone'}")
    return lines


async def soak(runtime, args, stats):
    """The traffic, the probes and the shutdown; returns the summary lines of the shutdown."""
    path = str(runtime.socket)
    stop = asyncio.Event()
    world = traffic.World()
    workers, _answering = await extensions.start_workers(path, stats, args.seed)
    sink = await extensions.start_slow_consumer(path)
    held = await vandal.hold_idle(path, 6)
    deadline = time.monotonic() + args.seconds
    tasks = [asyncio.create_task(traffic.client(i, path, world, stats, stop, args.seed)) for i in range(args.clients)]
    tasks += [asyncio.create_task(vandal.vandal(path, stats, stop, args.seed * 100 + i)) for i in range(2)]
    tasks.append(asyncio.create_task(extensions.publish_events(path, stats, stop, deadline)))
    tasks.append(asyncio.create_task(extensions.chatter(workers[-1], random.Random(args.seed), stats, stop)))
    watcher = asyncio.create_task(watch_runtime(runtime, stats, stop))
    prober = Prober(path, stats)
    prober.start()

    try:
        await asyncio.wait_for(stop.wait(), timeout=max(0.0, deadline - time.monotonic()))
    except (TimeoutError, asyncio.TimeoutError):
        pass
    await asyncio.to_thread(prober.stop)
    lines = []
    if runtime.alive():
        try:
            _finale, finale_tasks, active = await in_flight_at_the_end(path, world, stats)
            tasks += finale_tasks
            lines.append(f"runs in flight at SIGTERM: {active}")
            if not active:
                stats.fail("no run was in flight at SIGTERM")
        except (OSError, TimeoutError, asyncio.TimeoutError, ConnectionResetError) as error:
            stats.fail(f"the runs to have in flight at SIGTERM could not be started: {error!r}")
        lines += await stop_runtime(runtime, args.exit_bound, stats)
    stop.set()
    watcher.cancel()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for writer in held:
        writer.transport.abort()
    for peer in workers:
        await peer.close()
    sink.abort()
    return lines


def sanitizer_lines(runtime, stats):
    reports = runtime.sanitizer_reports()
    lines = [f"sanitizer reports: {len(reports)}"]
    for report in reports:
        stats.fail(f"sanitizer report {report.name}")
        lines.append(f"---- {report}")
        lines += ["    " + line for line in report_excerpt(report)]
    return lines


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the quelmo program to run")
    parser.add_argument("--seconds", type=float, default=60, help="how long the traffic runs (default 60)")
    parser.add_argument("--clients", type=int, default=8, help="client connections (default 8)")
    parser.add_argument("--exit-bound", type=float, default=20, help="seconds from SIGTERM to the exit (default 20)")
    parser.add_argument("--seed", type=int, default=int(time.time()), help="seed of the traffic's choices")
    parser.add_argument("--keep", action="store_true", help="keep the run's directory also when the soak passes")
    return parser.parse_args()


def main():
    args = arguments()
    directory = tempfile.mkdtemp(prefix="quelmo-soak.")
    runtime = Runtime(args.program, directory)
    stats = Stats()
    print(f"soak: {args.seconds:.0f} s, {args.clients} clients, seed {args.seed}, directory {directory}", flush=True)
    try:
        runtime.start()
    except RuntimeError as error:
        print(f"soak: {error}", *runtime.log_tail(), sep="\n", file=sys.stderr)
        runtime.kill()
        return 1
    try:
        shutdown = asyncio.run(soak(runtime, args, stats))
    finally:
        runtime.kill()
    lines = summary_lines(stats, shutdown + sanitizer_lines(runtime, stats))
    if stats.misses:
        stats.fail(f"{len(stats.misses)} fresh-client probes missed the {BOUND:.0f} s bound")
    if stats.stalls:
        stats.fail(f"{len(stats.stalls)} requests the runtime answers by itself stalled")
    print("\n".join(lines))
    if stats.failures:
        print("soak: FAILED:", *stats.failures, sep="\n  ")
        print(f"soak: the run's directory (log, database, reports): {directory}")
        print("soak: the log's last lines:", *("  " + line for line in runtime.log_tail()), sep="\n")
        return 1
    print("soak: passed")
    if not args.keep:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
