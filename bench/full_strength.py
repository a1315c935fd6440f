#!/usr/bin/env python3
"""Runs the real dbstress binary at full strength (all 8000 workers) against
a scripted server, mongo-java-server or a local FerretDB and prints what it
measured:

  - resident memory of dbstress: peak, and steady (at full strength and at
    the end of the run);
  - its threads in steady state;
  - CPU seconds per successful write;
  - the launcher's drift: each document's first insert_time against worker
    0's, minus i x 100 ms;
  - each worker's period beyond 60 s, from successive update_time values
    (p50, p99, max);
  - failed writes ("set fail:" lines);
  - the log's volume: bytes on standard error per write, and per second and
    per day at full strength;
  - with a scripted server or mongo-java-server, the server's own CPU per
    update.

The server, --server:
  scripted  (default) bench/fast_server.py on 127.0.0.1, on asyncio, which
            acknowledges every update at once and stores nothing; it reads
            each update's _id and update_time straight from the message
            bytes, so it stays far from being the bottleneck and the
            figures are dbstress's own. Drift and periods come from the
            update_time values the server receives.
  mockupdb  the same script on mockupdb, which decodes every message in
            full on a thread per connection, for comparison with runs
            before the fast server. Its CPU per update is that of the whole
            benchmark process.
  mongo-java-server
            mongo-java-server in memory, through the launcher that
            scripts/setup.sh builds: a real server that stores every
            document. Its CPU per update is that of its JVM (from
            /proc/PID/stat) over dbstress's successful writes, and includes
            the benchmark's own reads of the documents every 20 s; its peak
            resident memory is printed too. Drift and periods come from the
            stored documents.
  ferretdb  FerretDB on a throw-away PostgreSQL 15 cluster of its own
            (Debian's postgresql package; fsync off). On a 2-core machine it
            saturates at roughly 50-70 writes of 18000 bytes a second, half
            of full strength, and the writes then pile up; the run stops
            when more than 1000 threads wait in writes. (FerretDB's SQLite
            backend is slower still: about 100 ms per upsert at 1000
            documents.) Drift and periods come from the stored documents.

The record of acknowledged writes, --acks:
  off       (default) no acks_cfg: the binary as shipped.
  on        acks_cfg.path set: every acknowledged write goes into the record.
  both      two dbstress processes side by side against the same server, one
            with the record and one without (databases bench and bench_acks),
            and the figures of each: the record's cost in resident memory and
            CPU per write under the same load and the same noise. Drift and
            periods are then those of the one without (from the documents),
            or left out with the scripted servers, which see both mixed.

Usage: bench/full_strength.py [--server S] [--seconds N] [--acks A]   (default
       980: the ramp of 800 s, the last worker's first write at ~860 s, and
       two more minutes; 900 is the shortest that measures full strength)
       bench/full_strength.py [--server S] --soak   (full strength held 30 min)
Not part of the tests. Run with Debian's /usr/bin/python3 after
scripts/setup.sh and a build in build/.
"""

import argparse
import json
import resource
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.ferretdb import FerretDB
from dbstress_testing.mongo_java_server import MongoJavaServer
from dbstress_testing.paths import BINARY
from dbstress_testing.ports import free_port
from dbstress_testing.procfs import cpu_seconds, kib, proc_status
from dbstress_testing.scripted_server import standalone
from fast_server import FastServer

FULL_STRENGTH_AT = 860.0  # the last worker's first write, seconds after start


class Fast:
    """bench/fast_server.py, recording the update_time values it receives
    on its own thread."""

    def __init__(self, updates, inserts, lock):
        def record(_id, ut):
            if _id is None or ut is None:
                return
            with lock:
                updates.setdefault(_id, []).append(ut)
                inserts.setdefault(_id, ut)

        self.server = FastServer(record=record).start()
        self.uri = self.server.uri

    def updates(self):
        return self.server.updates

    def cpu_seconds(self):
        return self.server.cpu_seconds()

    def close(self):
        self.server.stop()


class Mockup:
    """A scripted standalone MongoDB server on mockupdb that acknowledges
    every update at once and records the update_time values it receives."""

    def __init__(self, updates, inserts, lock):
        self.count = 0
        self.server = standalone()

        def on_update(req):
            if req.command_name != "update":
                return False
            stmt = req.doc["updates"][0]
            _id = stmt["q"]["_id"]
            ut = int(stmt["u"]["$set"]["update_time"].timestamp() * 1000)
            with lock:
                updates.setdefault(_id, []).append(ut)
                inserts.setdefault(_id, ut)
                self.count += 1
            req.ok(n=1, nModified=1)
            return True

        self.server.autoresponds(on_update)
        self.uri = self.server.uri

    def updates(self):
        return self.count

    def cpu_seconds(self):
        # mockupdb's threads are this process's: all of its CPU time.
        ru = resource.getrusage(resource.RUSAGE_SELF)
        return ru.ru_utime + ru.ru_stime

    def close(self):
        self.server.stop()


class Postgres:
    """A PostgreSQL cluster in a temporary directory, run as the postgres
    user, listening on 127.0.0.1 only."""

    BIN = Path("/usr/lib/postgresql/15/bin")

    def __init__(self):
        if not (self.BIN / "initdb").exists():
            raise SystemExit("PostgreSQL 15 is needed: apt-get install postgresql")
        self.dir = Path(tempfile.mkdtemp(prefix="dbstress-pg-"))
        self.port = free_port()
        self.url = f"postgres://postgres@127.0.0.1:{self.port}/ferretdb"

    def _as_postgres(self, *argv):
        subprocess.run(["su", "postgres", "-c", " ".join(argv)], check=True, capture_output=True)

    def start(self):
        shutil.chown(self.dir, "postgres")
        data = self.dir / "data"
        self._as_postgres(str(self.BIN / "initdb"), "-D", str(data), "-A", "trust", "-U", "postgres")
        opts = (
            f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off "
            f"-c synchronous_commit=off -c max_connections=200"
        )
        self._as_postgres(
            str(self.BIN / "pg_ctl"), "-D", str(data), "-o", f"'{opts}'", "-w", "-l", str(self.dir / "log"), "start"
        )
        subprocess.run(
            ["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-c", "create database ferretdb"],
            check=True,
            capture_output=True,
        )
        return self

    def stop(self):
        try:
            self._as_postgres(str(self.BIN / "pg_ctl"), "-D", str(self.dir / "data"), "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


# The servers that store the documents: drift and periods come from them.
STORED = ("ferretdb", "mongo-java-server")


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=980.0)
    ap.add_argument("--server", choices=["scripted", "mockupdb", "mongo-java-server", "ferretdb"], default="scripted")
    ap.add_argument("--soak", action="store_true", help="hold full strength for 30 minutes")
    ap.add_argument(
        "--acks",
        choices=["off", "on", "both"],
        default="off",
        help="the record of acknowledged writes: without, with, or both side by side",
    )
    return ap.parse_args()


def start_server(kind, updates, inserts, lock):
    """The server `kind` (--server) started: (server, its PostgreSQL
    cluster or None, its url). The scripted ones record into `updates` and
    `inserts` under `lock` as the writes arrive."""
    if kind == "ferretdb":
        pg = Postgres().start()
        server = FerretDB(postgresql_url=pg.url).start()
        return server, pg, server.uri()
    if kind == "mongo-java-server":
        server = MongoJavaServer().start()
        return server, None, server.uri()
    server = (Fast if kind == "scripted" else Mockup)(updates, inserts, lock)
    return server, None, server.uri


def poll_documents(server, updates, inserts, stop):
    """Reads the stored documents every 20 s, and once more when `stop` is
    set: each one's update_time values as they change, and its
    insert_time."""
    client = server.client()
    col = client.bench.stress_table_test
    while True:
        stopping = stop.wait(20)  # and once more at the end
        # One batch: no cursor is left open on the server between polls.
        for d in col.find({}, {"update_time": 1, "insert_time": 1}, batch_size=10000):
            ut = int(d["update_time"].timestamp() * 1000)
            seen = updates.setdefault(d["_id"], [])
            if not seen or seen[-1] != ut:
                seen.append(ut)
            inserts[d["_id"]] = int(d["insert_time"].timestamp() * 1000)
        if stopping:
            break
    client.close()


def hold(arms, t0, duration):
    """Samples every arm once a second until `duration` seconds after t0."""
    while (t := time.monotonic() - t0) < duration:
        for arm in arms:
            arm.sample(t)
        time.sleep(1)
    for arm in arms:
        arm.finish()


def server_figures(kind, server, cpu0):
    """What the server cost: {"cpu": s, "updates": n or None, "hwm": KiB or
    None}, or None for FerretDB (its CPU is PostgreSQL's too)."""
    if kind == "mongo-java-server":
        # Its updates are dbstress's successful writes (figures()).
        return {
            "cpu": cpu_seconds(server.proc.pid) - cpu0,
            "updates": None,
            "hwm": kib(proc_status(server.proc.pid)["VmHWM"]),
        }
    if kind == "ferretdb":
        return None
    return {"cpu": server.cpu_seconds(), "updates": server.updates(), "hwm": None}


def drift_and_periods(inserts, updates):
    """The launcher's drift (each worker's first write against worker 0's,
    minus i x 100 ms) and each worker's period beyond 60 s, in ms."""
    drift = []
    if 0 in inserts:
        base = inserts[0]
        for i, ins in inserts.items():
            # insert_time is the first write: 60 s + i*100 ms after worker 0's,
            # plus the launcher's lateness.
            drift.append(ins - base - i * 100)
    excess = []
    for vals in updates.values():
        for a, b in zip(vals, vals[1:]):
            if b - a < 120000:  # successive writes only, not ones the poller missed
                excess.append(b - a - 60000)
    return drift, excess


def mb(k):
    return "n/a" if k is None else f"{k * 1024 / 1e6:.1f} MB"


def print_log_volume(arm, writes):
    """The log: what a run writes to standard error, per write and at full
    strength's pace (8000 writes each 60 s), for the sizing of where it goes."""
    stderr_text = arm.err_path.read_text(errors="replace")
    log_bytes = len(stderr_text.encode())
    set_lines = [ln for ln in stderr_text.splitlines() if "[DBSet] instance:" in ln]
    if writes and set_lines:
        per = log_bytes / writes
        line_len = sum(len(ln.encode()) + 1 for ln in set_lines) / len(set_lines)
        full_rate = per * 8000 / 60
        print(
            f"log: {log_bytes} bytes, {len(stderr_text.splitlines())} lines on standard error; "
            f"{per:.1f} bytes a write (a write's line {line_len:.1f} bytes); at full strength "
            f"{full_rate / 1e3:.2f} kB/s, {full_rate * 86400 / 1e6:.0f} MB a day"
        )


def print_run(args, arm, figures, documents, drift, excess, server, elapsed):
    """The figures of the first arm, and the server's."""
    payload_mb = 8000 * 18000 / 1e6
    steady = arm.steady()
    threads = [s[2] for s in steady] or [arm.samples[-1][2]]
    ok, cpu = figures["ok"], figures["cpu"]
    print(f"run: {elapsed:.0f} s, documents: {documents}")
    if args.acks == "both":
        print("the first figures below are those of the run without the record (acks off)")
    elif args.acks == "on":
        print("with the record of acknowledged writes (acks on)")
    print(
        f"resident memory: peak {mb(figures['peak'])}, 30 s into full strength {mb(figures['full'])}, "
        f"at the end {mb(figures['end'])} (payloads {payload_mb:.0f} MB; target <= {1.15 * payload_mb:.1f} MB)"
    )
    print(f"threads: {'steady state' if steady else 'last sample'} min {min(threads)}, max {max(threads)}")
    per_write = f"{cpu / ok * 1e6:.0f} us" if ok else "n/a"
    print(
        f"writes: {figures['writes']}, failed: {figures['failures']}, CPU {cpu:.1f} s, "
        f"{per_write} CPU per successful write"
    )
    if drift:
        print(
            f"launcher drift (ms, {len(drift)} workers): p50 {pct(drift, 50)}, p99 {pct(drift, 99)}, "
            f"max {max(drift)}, min {min(drift)}"
        )
    if excess:
        print(
            f"period beyond 60 s (ms, {len(excess)} periods): p50 {pct(excess, 50)}, "
            f"p99 {pct(excess, 99)}, max {max(excess)}"
        )
    print_log_volume(arm, figures["writes"])
    if server is not None:
        updates = ok if server["updates"] is None else server["updates"]
        per_update = f"{server['cpu'] / updates * 1e6:.0f} us" if updates else "n/a"
        whose = {
            "scripted": "",
            "mockupdb": ", whole benchmark process",
            "mongo-java-server": ", its JVM after start-up; updates = successful writes",
        }[args.server]
        print(
            f"server ({args.server}{whose}): "
            f"{updates} updates, CPU {server['cpu']:.1f} s, {per_update} CPU per update"
        )
        if server["hwm"] is not None:
            print(f"server resident memory: peak {mb(server['hwm'])}")
    if steady:
        print_full_strength(steady)


def print_full_strength(steady):
    """Resident memory over full strength: first, last and most, and every
    5 minutes."""
    print(
        f"steady resident memory over {steady[-1][0] - steady[0][0]:.0f} s: first {mb(steady[0][1])}, "
        f"last {mb(steady[-1][1])}, max {mb(max(s[1] for s in steady))}"
    )
    # Every 5 minutes of full strength: resident memory, and the most
    # threads seen up to then (each new pool thread may bring its own
    # stack pages and malloc arena).
    line, most, next_t = [], 0, steady[0][0]
    for t, rss, nthreads, _ in steady:
        most = max(most, nthreads)
        if t >= next_t:
            line.append(f"{t - FULL_STRENGTH_AT:.0f} s {mb(rss)} ({most} threads)")
            next_t += 300
    line.append(f"{steady[-1][0] - FULL_STRENGTH_AT:.0f} s {mb(steady[-1][1])} ({most} threads)")
    print("resident memory at full strength, every 5 min: " + ", ".join(line))


def print_record_cost(off, on):
    """The two arms side by side, and what the record costs."""
    for name, f in (("acks off", off), ("acks on", on)):
        per = f"{f['cpu'] / f['ok'] * 1e6:.0f} us" if f["ok"] else "n/a"
        print(
            f"{name}: resident peak {mb(f['peak'])}, 30 s into full strength {mb(f['full'])}, "
            f"steady max {mb(f['steady_max'])}, end {mb(f['end'])}; {f['ok']} successful writes, "
            f"CPU {f['cpu']:.1f} s, {per} per write"
        )

    def delta(k):
        return "n/a" if on[k] is None or off[k] is None else f"{(on[k] - off[k]) / 1024:+.2f} MiB"

    print(
        f"record's cost: resident peak {delta('peak')}, 30 s into full strength {delta('full')}, "
        f"steady max {delta('steady_max')}, end {delta('end')}; CPU per write "
        + (f"{(on['cpu'] / on['ok'] - off['cpu'] / off['ok']) * 1e6:+.0f} us" if on["ok"] and off["ok"] else "n/a")
    )


def main():
    args = parse_args()
    duration = FULL_STRENGTH_AT + 1800 + 60 if args.soak else args.seconds
    updates = {}  # _id -> list of distinct update_time values (ms)
    inserts = {}
    lock = threading.Lock()
    stored = args.server in STORED
    server, pg, url = start_server(args.server, updates, inserts, lock)
    # The JVM's start-up (class loading, the first compilations) is not the
    # updates' cost.
    server_cpu0 = cpu_seconds(server.proc.pid) if args.server == "mongo-java-server" else 0.0
    names = {"off": ["off"], "on": ["on"], "both": ["off", "on"]}[args.acks]
    arms = [Arm(name, url, "bench_acks" if len(names) > 1 and name == "on" else "bench") for name in names]
    mixed = len(arms) > 1 and not stored  # the scripted servers see both arms' updates
    t0 = time.monotonic()
    stop = threading.Event()
    poller = threading.Thread(target=poll_documents, args=(server, updates, inserts, stop), daemon=True)
    if stored:
        poller.start()
    try:
        hold(arms, t0, duration)
        spent = server_figures(args.server, server, server_cpu0)
    finally:
        stop.set()
        for arm in arms:
            arm.proc.kill()
            arm.proc.wait()
        if stored:
            poller.join(30)
        server.close()
        if pg:
            pg.stop()
    drift, excess = ([], []) if mixed else drift_and_periods(inserts, updates)
    figures = [arm.figures() for arm in arms]
    print_run(args, arms[0], figures[0], len(inserts), drift, excess, spent, time.monotonic() - t0)
    if len(arms) > 1:
        print_record_cost(*figures)


class Arm:
    """One dbstress process of the run, in a working directory of its own;
    "on" with the record of acknowledged writes (database bench_acks when
    it runs beside one without)."""

    def __init__(self, name, url, database):
        self.name = name
        self.work = Path(tempfile.mkdtemp(prefix=f"dbstress-bench-{name}-"))
        cfg = json.loads(
            mongo_config(
                url,
                data_base=database,
                server_selection_timeout=-1,
                socket_timeout=-1,
                connect_timeout=-1,
                heart_beat_interval=-1,
            )
        )
        if name == "on":
            cfg["acks_cfg"] = {"path": "bench.acks"}
        (self.work / "db.json").write_text(json.dumps(cfg))
        self.out_path, self.err_path = self.work / "stdout", self.work / "stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(BINARY)], cwd=self.work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.samples = []  # (t, rss KiB, threads, cpu s)
        self.full_rss = None
        self.peak = self.cpu = None

    def sample(self, t):
        if self.proc.poll() is not None:
            raise SystemExit(
                f"dbstress ({self.name}) ended with {self.proc.returncode}: {self.err_path.read_text()[-2000:]}"
            )
        st = proc_status(self.proc.pid)
        self.samples.append((t, kib(st["VmRSS"]), int(st["Threads"]), cpu_seconds(self.proc.pid)))
        if int(st["Threads"]) > 1000:
            # Thousands of writes are waiting at once: the server has
            # stopped answering, and what follows would measure that.
            raise SystemExit(
                f"server stalled at {t:.0f} s: {st['Threads']} threads waiting in writes, "
                f"resident {kib(st['VmRSS']) * 1024 / 1e6:.0f} MB"
            )
        if self.full_rss is None and t >= FULL_STRENGTH_AT + 30:
            self.full_rss = self.samples[-1][1]

    def finish(self):
        self.peak = kib(proc_status(self.proc.pid)["VmHWM"])
        self.cpu = cpu_seconds(self.proc.pid)

    def steady(self):
        """The samples from 30 s into full strength."""
        return [s for s in self.samples if s[0] >= FULL_STRENGTH_AT + 30]

    def figures(self):
        writes = self.err_path.read_text(errors="replace").count("[DBSet] instance:")
        failures = self.out_path.read_text().count("set fail:")
        return {
            "peak": self.peak,
            "full": self.full_rss,
            "end": self.samples[-1][1] if self.samples else None,
            "cpu": self.cpu,
            "writes": writes,
            "failures": failures,
            "ok": writes - failures,
            "steady_max": max((s[1] for s in self.steady()), default=None),
        }


if __name__ == "__main__":
    main()
