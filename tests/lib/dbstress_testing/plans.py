"""Smaller plans of the launcher and its workers through the library
(write_probe --stress WORKERS PAUSE_MS SLEEP_MS SECONDS [LINGER_S]), in a
Dbstress's working directory, against the db.json written there."""

import subprocess
import threading
import time

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import PROBE
from dbstress_testing.processes import LiveProcess
from dbstress_testing.procfs import open_fds, threads
from dbstress_testing.scripted_server import answer_updates


def start_probe(dbstress, *plan):
    """Starts the plan in the background; stopped with the Dbstress."""
    proc = LiveProcess([str(PROBE), "--stress", *map(str, plan)], dbstress.workdir)
    dbstress.procs.append(proc)
    return proc


def run_small_plan(dbstress, mockup, respond, max_pool_size, workers, sleep_ms, seconds, url=None, **fields):
    """Runs the launcher and workers through the library (1 ms between
    starts) for `seconds` against the scripted server (or `url`, with more
    settings in `fields`), its updates answered by respond(request, _id),
    sampling the process's open descriptors and threads; returns (exit
    status, stdout, stderr, peak fds, peak threads)."""
    stop = threading.Event()
    t = answer_updates(mockup, respond, stop)
    settings = dict(max_pool_size=max_pool_size, socket_timeout=-1, connect_timeout=0, server_selection_timeout=0)
    settings.update(fields)
    dbstress.write_config(mongo_config(url or mockup.uri, **settings))
    proc = subprocess.Popen(
        [str(PROBE), "--stress", str(workers), "1", str(sleep_ms), str(seconds)],
        cwd=dbstress.workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
    )
    peak_fds = peak_threads = 0
    try:
        deadline = time.monotonic() + seconds - 1
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                peak_fds = max(peak_fds, open_fds(proc.pid))
                peak_threads = max(peak_threads, threads(proc.pid))
            except FileNotFoundError:
                break
            time.sleep(0.1)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stop.set()
        t.join(5)
    return proc.returncode, out.decode(), err.decode(), peak_fds, peak_threads
