#!/usr/bin/env python3
"""CPU per write of dbstress against a plain libmongoc program doing the same
upsert from paced threads (bench/min_upsert.c), both run at the same time
against one fast scripted server (bench/fast_server.py), so that both see
the same machine. Prints each one's CPU per write, their ratio, and the
server's own CPU per update (it must stay well below either).

dbstress runs its launcher and workers through the library with a smaller
plan (build/write_probe --stress); the default of 400 workers writing every
3 s is about the 133 writes a second of full strength.

The plain program logs a line per write as dbstress does (the plain way:
localtime_r and snprintf each time) unless --min-quiet. --baseline runs a
second write_probe build (an older one, say) in the same rounds.

Usage: bench/cpu_per_write.py [--workers N] [--sleep-ms MS] [--seconds S] [--rounds R]
                              [--min-quiet] [--baseline PATH]
Not part of the tests. Run with Debian's /usr/bin/python3 after a build in
build/ (the write_probe target); it compiles min_upsert.c itself.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import PROBE, ROOT
from fast_server import FastServer


def build_min_upsert(out_dir):
    exe = Path(out_dir) / "min_upsert"
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "libmongoc-1.0"], check=True, capture_output=True, text=True
    ).stdout.split()
    subprocess.run(
        ["cc", "-O2", "-g", "-o", str(exe), str(ROOT / "bench" / "min_upsert.c"), *flags, "-lpthread"], check=True
    )
    return exe


def cpu_of(rusage):
    return rusage.ru_utime + rusage.ru_stime


def start_probe(probe, name, workdir, plan):
    dirs = workdir / name
    dirs.mkdir(exist_ok=True)
    (dirs / "db.json").write_text((workdir / "db.json").read_text())
    out, err = open(dirs / "out", "wb"), open(dirs / "err", "wb")
    proc = subprocess.Popen([str(probe), "--stress", *plan], cwd=dirs, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    out.close()
    err.close()
    return proc


def probe_result(workdir, name, ru):
    err = (workdir / name / "err").read_text(errors="replace")
    writes = len(re.findall(r"\[DBSet\] instance: \d+$", err, re.M))
    failed = len((workdir / name / "out").read_text().splitlines())
    return cpu_of(ru), writes - failed, failed


def one_round(server, exe, workdir, args):
    plan = [str(args.workers), "1", str(args.sleep_ms), str(args.seconds)]
    cpu0, n0 = server.cpu_seconds(), server.updates
    procs = {"dbstress": start_probe(PROBE, "dbstress", workdir, plan)}
    if args.baseline:
        procs["baseline"] = start_probe(args.baseline, "baseline", workdir, plan)
    with open(workdir / "min.err", "wb") as merr, open(workdir / "min.out", "wb") as mout:
        procs["min_upsert"] = subprocess.Popen(
            [str(exe), server.uri, *plan, "0" if args.min_quiet else "1"],
            stdout=mout,
            stderr=merr,
            stdin=subprocess.DEVNULL,
        )
    usage = {}
    while len(usage) < len(procs):
        pid, status, ru = os.wait4(-1, 0)
        usage[pid] = ru
    server_cpu, server_updates = server.cpu_seconds() - cpu0, server.updates - n0
    res = {name: probe_result(workdir, name, usage[p.pid]) for name, p in procs.items() if name != "min_upsert"}
    m = re.search(r"writes (\d+) failures (\d+)", (workdir / "min.out").read_text())
    theirs_writes, theirs_failed = (int(m.group(1)), int(m.group(2))) if m else (0, -1)
    res["min_upsert"] = (cpu_of(usage[procs["min_upsert"].pid]), theirs_writes, theirs_failed)
    res["server"] = (server_cpu, server_updates)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=400)
    ap.add_argument("--sleep-ms", type=int, default=3000)
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--min-quiet", action="store_true", help="min_upsert logs no line per write")
    ap.add_argument("--baseline", type=Path, help="another write_probe build, run in the same rounds")
    args = ap.parse_args()
    if not PROBE.exists():
        sys.exit(f"{PROBE} is not built")
    server = FastServer().start()
    with tempfile.TemporaryDirectory(prefix="cpu-per-write-") as tmp:
        workdir = Path(tmp)
        exe = build_min_upsert(workdir)
        (workdir / "db.json").write_text(
            mongo_config(server.uri, max_pool_size=0, socket_timeout=-1, connect_timeout=0, server_selection_timeout=0)
        )
        print(
            f"plan: {args.workers} workers, a write every {args.sleep_ms} ms each, {args.seconds} s; "
            f"both programs at once against {server.uri}"
        )
        ratios = {}
        for r in range(args.rounds):
            res = one_round(server, exe, workdir, args)
            tc, tw, tf = res["min_upsert"]
            theirs_us = tc * 1e6 / max(tw, 1)
            sc, sn = res["server"]
            print(
                f"round {r + 1}: min_upsert {tw} writes ({tf} failed), {theirs_us:.1f} us CPU per write; "
                f"server {sc * 1e6 / max(sn, 1):.1f} us CPU per update"
            )
            for name in ("dbstress", "baseline"):
                if name not in res:
                    continue
                oc, ow, of = res[name]
                ours_us = oc * 1e6 / max(ow, 1)
                ratios.setdefault(name, []).append(ours_us / theirs_us)
                print(
                    f"  {name} {ow} writes ({of} failed), {ours_us:.1f} us CPU per write, "
                    f"ratio to min_upsert {ours_us / theirs_us:.2f}"
                )
        if args.rounds > 1:
            for name, rs in ratios.items():
                print(f"{name}: ratio over the rounds min {min(rs):.2f}, max {max(rs):.2f}")
    server.stop()


if __name__ == "__main__":
    main()
