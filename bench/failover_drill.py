#!/usr/bin/env python3
"""The failover drill of docs/failover.md, reproduced: the real dbstress
binary (its plan as shipped) with the record of acknowledged writes, against
mongo-java-server in memory on a fixed port of 127.0.0.1 with w=majority;
--kill-at seconds in, the server is killed with SIGKILL and started again
empty on the same port, and --stop-after seconds later dbstress is killed.
Then dbstress-verify checks the record against the new server, and its
output is printed as the page shows it, followed by how its figures add up,
from the record itself: the workers that had an acknowledged write before
the kill (lost or recreated), those whose first acknowledged write came
after it, and the ramp at the kill. Not a test: it prints figures.

  PYTHONPATH=tools:tests/lib /usr/bin/python3 bench/failover_drill.py [--kill-at 150] [--stop-after 20] [--show 3]

Run after scripts/setup.sh and a build in build/.
"""

import argparse
import json
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.mongo_java_server import LAUNCHER, MongoJavaServer
from dbstress_testing.paths import BINARY
from dbstress_testing.ports import free_port
from dbstress_verify import record as acks_record

ROOT = Path(__file__).resolve().parents[1]

RECORD = "drill.acks"
VERIFY = ROOT / "tools" / "dbstress-verify"


class FixedPortServer(MongoJavaServer):
    """mongo-java-server in memory on a port chosen here, so that it can be
    started again where dbstress looks for it."""

    def __init__(self, port):
        super().__init__()
        self.fixed = port

    def argv(self):
        return [str(LAUNCHER), self.host, str(self.fixed), "memory"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--kill-at",
        type=float,
        default=150.0,
        metavar="S",
        help="seconds after dbstress's start at which the server is killed (default 150)",
    )
    ap.add_argument(
        "--stop-after",
        type=float,
        default=20.0,
        metavar="S",
        help="seconds after the restart at which dbstress is killed (default 20)",
    )
    ap.add_argument("--show", type=int, default=3, help="dbstress-verify's --show (default 3)")
    args = ap.parse_args()
    if not BINARY.exists() or not LAUNCHER.exists():
        sys.exit(f"failover_drill: needs {BINARY} and {LAUNCHER}: build, and run scripts/setup.sh")

    port = free_port()
    work = Path(tempfile.mkdtemp(prefix="dbstress-drill-"))
    servers, proc = [], None
    try:
        servers.append(FixedPortServer(port).start(timeout=60))
        cfg = json.loads(
            mongo_config(
                f"mongodb://127.0.0.1:{port}/?w=majority",
                data_base="drill",
                server_selection_timeout=1000,
                connect_timeout=1000,
                socket_timeout=2000,
                max_pool_size=100,
            )
        )
        cfg["acks_cfg"] = {"path": RECORD}
        (work / "db.json").write_text(json.dumps(cfg))
        out, err = open(work / "stdout", "wb"), open(work / "stderr", "wb")
        started = time.monotonic()
        proc = subprocess.Popen([str(BINARY)], cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        time.sleep(max(0.0, started + args.kill_at - time.monotonic()))
        servers[-1].kill()  # SIGKILL: everything it held is gone
        killed_ms = int(time.time() * 1000)
        killed_s = time.monotonic() - started
        servers.append(FixedPortServer(port).start(timeout=60))
        time.sleep(max(0.0, started + killed_s + args.stop_after - time.monotonic()))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        stopped_s = time.monotonic() - started
        out.close()
        err.close()

        run = subprocess.run(
            [sys.executable, str(VERIFY), RECORD, "--show", str(args.show)],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
        print(f"$ tools/dbstress-verify {RECORD} --show {args.show}")
        print(run.stdout, end="")
        print(run.stderr, end="", file=sys.stderr)
        print(f"$ echo $?\n{run.returncode}\n")

        slots = acks_record.read(str(work / RECORD)).slots
        before = sum(1 for s in slots if s.count and s.first < killed_ms)
        after = sum(1 for s in slots if s.count and s.first >= killed_ms)
        told = dict(re.findall(r"^(lost|recreated): (\d+)$", run.stdout, re.M))
        lost, recreated = int(told.get("lost", 0)), int(told.get("recreated", 0))
        fails = (work / "stdout").read_text().count("set fail:")
        print(
            f"killed at {killed_s:.1f} s (the ramp, one worker every 100 ms, near worker "
            f"{int(killed_s * 10)}), dbstress stopped at {stopped_s:.1f} s"
        )
        print(
            f"workers with an acknowledged write before the kill: {before} "
            f"(lost {lost} + recreated {recreated} = {lost + recreated})"
        )
        print(f"workers whose first acknowledged write came after it: {after}")
        print(f"workers with an acknowledged write: {before + after}")
        print(f"failed writes (set fail:): {fails}")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        for s in servers:
            s.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
