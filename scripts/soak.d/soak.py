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
from runtime import Runtime, describe_status
from stats import STALL_BOUND, Stats, summary_lines
from wire import Peer, Refused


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
        lines.append(f"exit: none within {exit_bound:.0f} s; killed"
                     + (f"; thread stacks in {threads}" if threads else ""))
        if threads:
            lines += ["  " + frame for frame in runtime.own_frames(threads)]
    else:
        lines.append(f"exit: {describe_status(status)} {took:.1f} s after SIGTERM")
        if status != 0:
            stats.fail(f"the runtime exited with {describe_status(status)}")
    if runtime.socket.exists():
        stats.fail("the socket file is still there after the exit")
    lines.append(f"socket file after the exit: {'still there' if runtime.socket.exists() else 'gone'}")
    return lines


async def start_traffic(runtime, args, world, stats, stop):
    """The extensions, the idle connections and the traffic's tasks; returns the tasks and what to
    close at the end."""
    path = str(runtime.socket)
    deadline = time.monotonic() + args.seconds
    workers, _answering = await extensions.start_workers(path, stats, args.seed)
    sink = await extensions.start_slow_consumer(path)
    held = await vandal.hold_idle(path, 6)
    key = runtime.admin_key
    tasks = [asyncio.create_task(traffic.client(i, path, key, world, stats, stop, args.seed))
             for i in range(args.clients)]
    tasks += [asyncio.create_task(vandal.vandal(path, key, stats, stop, args.seed * 100 + i)) for i in range(2)]
    tasks.append(asyncio.create_task(vandal.wrong_key_bursts(path, key, stats, stop)))
    tasks.append(asyncio.create_task(extensions.publish_events(path, stats, stop, deadline)))
    tasks.append(asyncio.create_task(extensions.chatter(workers[-1], random.Random(args.seed), stats, stop)))
    tasks.append(asyncio.create_task(watch_runtime(runtime, stats, stop)))
    closers = [peer.abort for peer in workers + [sink]] + [writer.transport.abort for writer in held]
    return tasks, closers, deadline


async def shut_down_under_load(runtime, args, world, stats):
    """Puts runs in flight, sends SIGTERM while the traffic goes on and checks the exit; returns the
    finale's tasks and the summary lines of the shutdown."""
    try:
        _finale, tasks, active = await in_flight_at_the_end(str(runtime.socket), world, stats)
    except (Refused, OSError, TimeoutError, ConnectionResetError) as error:
        stats.fail(f"the runs to have in flight at SIGTERM could not be started: {error!r}")
        tasks, active = [], None
    lines = [f"runs in flight at SIGTERM: {active}"]
    if not active:
        stats.fail("no run was in flight at SIGTERM")
    return tasks, lines + await stop_runtime(runtime, args.exit_bound, stats)


async def soak(runtime, args, stats):
    """The traffic with the probes, then the shutdown; returns the summary lines of the shutdown."""
    stop = asyncio.Event()
    world = traffic.World()
    tasks, closers, deadline = await start_traffic(runtime, args, world, stats, stop)
    prober = Prober(str(runtime.socket), runtime.admin_key, stats)
    prober.start()
    try:
        await asyncio.wait_for(stop.wait(), timeout=max(0.0, deadline - time.monotonic()))
    except (TimeoutError, asyncio.TimeoutError):
        pass
    await asyncio.to_thread(prober.stop)
    if runtime.alive():
        finale, lines = await shut_down_under_load(runtime, args, world, stats)
        tasks += finale
    else:
        lines = [f"exit: {describe_status(runtime.process.returncode)} during the soak, before SIGTERM"]
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for close in closers:
        close()
    return lines


def sanitizer_lines(runtime, stats):
    reports = runtime.sanitizer_reports()
    lines = [f"sanitizer reports: {len(reports)}"]
    for where, excerpt in reports:
        stats.fail(f"sanitizer report in {where}")
        lines.append(f"---- {where}")
        lines += ["    " + line[:300] for line in excerpt]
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
    except (Refused, OSError, TimeoutError) as error:
        stats.fail(f"the soak could not set up its peers: {error!r}")
        shutdown = []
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
