#!/usr/bin/env python3
"""Memory per stuck write: dbstress runs a plan against the fast scripted
server (bench/fast_server.py) with no socket_timeout and max_pool_size 0;
once every worker has written, the server stops answering updates (it
reads them and keeps the connections open), so every due write waits inside
its call. Prints resident memory, threads and descriptors before and during
the stall, the growth per stuck write and how much of it is thread stacks
and malloc's heaps, and how deep the stuck threads' stacks reach. The plain
libmongoc program (bench/min_upsert.c) is run through the same stall
afterwards for comparison, unless --no-min.

Full strength (8000 workers) takes the 800 s ramp first; by default a
smaller plan: 2000 workers started 1 ms apart, writing every 2 s.

Usage: bench/stuck_write_memory.py [--workers N] [--sleep-ms MS] [--no-min]
Not part of the tests. Run with Debian's /usr/bin/python3 after a build in
build/ (the write_probe target).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import PROBE
from dbstress_testing.procfs import open_fds, threads
from dbstress_testing.waiting import wait_until

from cpu_per_write import build_min_upsert
from fast_server import FastServer

PAGE = os.sysconf("SC_PAGE_SIZE")


def sample(pid):
    with open(f"/proc/{pid}/statm") as f:
        rss = int(f.read().split()[1]) * PAGE
    return rss, threads(pid), open_fds(pid)


def mappings(pid):
    """The process's mappings from one pass over smaps, each as (start, end,
    kind, resident bytes): kind "stack" for a thread stack (an anonymous
    read-write mapping that begins right where a one-page guard mapping
    ends), "heap" for malloc's memory (the main heap and the other anonymous
    read-write mappings: its arenas), None for the rest."""
    out = []
    prev_end, prev_guard = None, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" not in parts[0]:
                start, end = (int(x, 16) for x in parts[0].split("-"))
                perms, inode, name = parts[1], parts[4], parts[5] if len(parts) > 5 else ""
                anon_rw = perms == "rw-p" and inode == "0" and not name
                if anon_rw and prev_guard and prev_end == start:
                    kind = "stack"
                elif anon_rw or name == "[heap]":
                    kind = "heap"
                else:
                    kind = None
                out.append([start, end, kind, 0])
                prev_guard = perms == "---p" and end - start == PAGE
                prev_end = end
            elif parts[0] == "Rss:" and out:
                out[-1][3] = int(parts[1]) * 1024
    return out


def resident_split(maps):
    """Resident bytes of thread stacks and of malloc's heaps."""
    return (sum(m[3] for m in maps if m[2] == "stack"), sum(m[3] for m in maps if m[2] == "heap"))


def stack_depths(pid, maps):
    """For each thread stack with few resident pages (the stuck writes'),
    how far below the top of its mapping the deepest byte written lies:
    fresh stack pages are zero, so the first nonzero byte of the lowest
    resident page marks the high-water mark."""
    depths = []
    with open(f"/proc/{pid}/pagemap", "rb") as pm, open(f"/proc/{pid}/mem", "rb") as mem:
        for start, end, kind, _ in maps:
            if kind != "stack":
                continue
            pages = (end - start) // PAGE
            pm.seek(start // PAGE * 8)
            entries = pm.read(pages * 8)
            present = [i for i in range(pages) if int.from_bytes(entries[i * 8 : i * 8 + 8], "little") >> 63]
            if not present or len(present) > 16:
                continue
            low = start + present[0] * PAGE
            mem.seek(low)
            page = mem.read(PAGE)
            first = next((i for i, c in enumerate(page) if c), PAGE)
            depths.append(end - (low + first))
    return sorted(depths)


def settle(pid, seconds):
    """The lowest resident memory over `seconds` (the steady state, without
    the transient buffers of writes in progress), with threads and fds."""
    best = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s = sample(pid)
        best = s if best is None or s[0] < best[0] else best
        time.sleep(0.2)
    return best


def run(name, argv, cwd, server, workers, sleep_ms, count_writes):
    server.stalled = False
    with open(Path(cwd) / f"{name}.err", "wb") as err:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    try:
        # Every worker has written at least twice: the pool and the buffers
        # are warm.
        wait_until(lambda: count_writes() >= 2 * workers, 120, every=0.2)
        before = settle(proc.pid, 2 * sleep_ms / 1000)
        before_stacks, before_heap = resident_split(mappings(proc.pid))
        at_stall = server.updates
        server.stall()
        # Every worker's next write is due within one sleep; wait until they
        # have all reached the server and stay there.
        wait_until(lambda: server.updates - at_stall >= workers, 60 + 2 * sleep_ms / 1000, every=0.2)
        time.sleep(2)
        stuck = server.updates - at_stall
        during = settle(proc.pid, 3)
        maps = mappings(proc.pid)
        stacks, heap = resident_split(maps)
        stacks, heap = stacks - before_stacks, heap - before_heap
        depths = stack_depths(proc.pid, maps)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    per = (during[0] - before[0]) / max(stuck, 1)
    print(
        f"{name}: before the stall {before[0] / 1e6:.1f} MB, {before[1]} threads, {before[2]} fds; "
        f"{stuck} writes stuck: {during[0] / 1e6:.1f} MB, {during[1]} threads, {during[2]} fds; "
        f"{per / 1e3:.1f} KB per stuck write, of which thread stacks {stacks / max(stuck, 1) / 1e3:.1f} KB "
        f"and malloc's heaps {heap / max(stuck, 1) / 1e3:.1f} KB"
    )
    if depths:
        print(
            f"{name}: deepest stack byte written, below the top of its mapping: median "
            f"{depths[len(depths) // 2] / 1e3:.1f} KB, max {depths[-1] / 1e3:.1f} KB over {len(depths)} stacks"
        )
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=2000)
    ap.add_argument("--sleep-ms", type=int, default=2000)
    ap.add_argument("--no-min", action="store_true")
    args = ap.parse_args()
    if not PROBE.exists():
        sys.exit(f"{PROBE} is not built")
    with tempfile.TemporaryDirectory(prefix="stall-memory-") as tmp:
        workdir = Path(tmp)
        print(f"plan: {args.workers} workers started 1 ms apart, a write every {args.sleep_ms} ms each")
        server = FastServer().start()
        (workdir / "db.json").write_text(
            mongo_config(server.uri, max_pool_size=0, socket_timeout=-1, connect_timeout=0, server_selection_timeout=0)
        )

        def dbstress_writes():
            text = (workdir / "dbstress.err").read_text(errors="replace")
            return len(re.findall(r"\[DBSet\] instance: \d+$", text, re.M))

        run(
            "dbstress",
            [str(PROBE), "--stress", str(args.workers), "1", str(args.sleep_ms), "100000"],
            workdir,
            server,
            args.workers,
            args.sleep_ms,
            dbstress_writes,
        )
        server.stop()
        if not args.no_min:
            exe = build_min_upsert(workdir)
            server = FastServer().start()

            def min_writes():
                return (workdir / "min_upsert.err").read_bytes().count(b"\n")

            run(
                "min_upsert",
                [str(exe), server.uri, str(args.workers), "1", str(args.sleep_ms), "100000"],
                workdir,
                server,
                args.workers,
                args.sleep_ms,
                min_writes,
            )
            server.stop()


if __name__ == "__main__":
    main()
