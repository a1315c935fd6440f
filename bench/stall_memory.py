#!/usr/bin/env python3
"""Runs the real dbstress binary at full strength against a server that
stops answering writes, with the settings of the Kubernetes template, and
prints what that costs: the memory limit of the Job has to cover it.

The server is a scripted MongoDB server on 127.0.0.1 (mockupdb) that answers
the handshake and ping but never an update, from the first write on. The
db.json is rendered by deploy/kubernetes/dbstress-instance from the template
in deploy/kubernetes/configmap.yaml, with only the url changed (and
authentication off), unless --socket-timeout or --max-pool-size say
otherwise. Every 10 s it reads the resident memory, threads and descriptors
of dbstress; at the end it prints the peak, the figures at full strength, the
writes logged and the failed ones.

Usage: bench/stall_memory.py [--seconds N] [--socket-timeout MS] [--max-pool-size P]
       (default 980 s: the ramp of 800 s, the last worker's first write at
       ~860 s, and two more minutes)
Not part of the tests. Run with Debian's /usr/bin/python3 after
scripts/setup.sh and a build in build/.
"""

import argparse
import json
import re
import subprocess
import tempfile
import time
from pathlib import Path

import yaml

from dbstress_testing.kubernetes import entry_argv
from dbstress_testing.paths import BINARY, ROOT
from dbstress_testing.procfs import open_fds, proc_status
from dbstress_testing.scripted_server import standalone

FULL_STRENGTH_AT = 860.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=980.0)
    ap.add_argument("--socket-timeout", type=int)
    ap.add_argument("--max-pool-size", type=int)
    args = ap.parse_args()

    server = standalone()
    # An update is taken and never answered; dropping it keeps the server's
    # own memory flat.
    server.autoresponds(lambda req: req.command_name == "update")

    docs = yaml.safe_load_all((ROOT / "deploy/kubernetes/configmap.yaml").read_text())
    tmpl = json.loads(next(d for d in docs if d["kind"] == "ConfigMap")["data"]["db.json"])
    cfg = tmpl["mongo_db_cfg"]
    cfg.update(url=server.uri, use_auth=False)
    if args.socket_timeout is not None:
        cfg["socket_timeout"] = args.socket_timeout
    if args.max_pool_size is not None:
        cfg["max_pool_size"] = args.max_pool_size
    tmpl.pop("metrics_cfg", None)

    work = Path(tempfile.mkdtemp(prefix="dbstress-stall-"))
    (work / "template.json").write_text(json.dumps(tmpl))
    (work / "password").write_text("unused")
    out = open(work / "stdout", "wb")
    err = open(work / "stderr", "wb")
    proc = subprocess.Popen(
        entry_argv(work / "template.json", work / "password", work, "--index", 0, "--dbstress", BINARY),
        stdout=out,
        stderr=err,
        stdin=subprocess.DEVNULL,
    )
    print(
        f"settings: socket_timeout {cfg['socket_timeout']} ms, max_pool_size {cfg['max_pool_size']}; "
        f"work in {work}",
        flush=True,
    )
    t0 = time.monotonic()
    samples = []
    try:
        while time.monotonic() - t0 < args.seconds:
            time.sleep(10)
            if proc.poll() is not None:
                raise SystemExit(f"dbstress ended with {proc.returncode}")
            st = proc_status(proc.pid)
            fds = open_fds(proc.pid)
            t = time.monotonic() - t0
            rss = int(st["VmRSS"].split()[0]) * 1024
            samples.append((t, rss, int(st["Threads"]), fds))
            if len(samples) % 6 == 0:
                print(f"{t:5.0f} s  resident {rss / 1e6:6.1f} MB  threads {st['Threads']:>4}  fds {fds}", flush=True)
    finally:
        proc.kill()
        proc.wait()
        out.close()
        err.close()
        server.stop()

    peak = max(samples, key=lambda s: s[1])
    full = [s for s in samples if s[0] >= FULL_STRENGTH_AT]
    stderr = (work / "stderr").read_text(errors="replace")
    writes = len(re.findall(r"\[DBSet\] instance: ", stderr))
    failed = len(re.findall(r"^set fail: ", (work / "stdout").read_text(errors="replace"), re.M))
    print(f"resident memory, peak: {peak[1] / 1e6:.1f} MB at {peak[0]:.0f} s")
    if full:
        print(
            f"resident memory at full strength: {min(s[1] for s in full) / 1e6:.1f} to "
            f"{max(s[1] for s in full) / 1e6:.1f} MB"
        )
    print(f"threads, most: {max(s[2] for s in samples)}; descriptors, most: {max(s[3] for s in samples)}")
    print(f"writes begun: {writes}; failed: {failed}")


if __name__ == "__main__":
    main()
