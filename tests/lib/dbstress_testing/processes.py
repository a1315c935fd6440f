"""dbstress as a user runs it: to the end (a start-up that fails) or in the
background with its output collected as it comes; what its log lines say,
and the failed start-up it ends with. A Dbstress and its processes belong
to the test that made them; LiveProcess's output may be read from any
thread."""

import contextlib
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

from dbstress_testing.paths import BINARY, PROBE
from dbstress_testing.waiting import wait_until

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# The end of a failed start-up: the termination message, then a trace.
PANIC_TAIL = re.compile(r"panic: db init fail\n\n(.+\n)+\Z", re.S)
# The first log line of every start-up that read its settings.
DBCONF = re.compile(r"^dbConf: dbConf &\{(0x[0-9a-f]+|<nil>)\}$")


def log_bodies(stderr):
    """The log lines of stderr without their date prefix, up to a "panic:"
    line; asserts that each has the prefix."""
    bodies = []
    for line in stderr.splitlines():
        if line.startswith("panic: "):
            break
        assert LOG_PREFIX.match(line), f"log line without date prefix: {line!r}"
        bodies.append(line[20:])
    return bodies


def assert_init_fail(run, want_lines):
    """Exit status 2, empty stdout, the log lines (patterns) in order, then
    the termination message and a trace. `run` has returncode, and stdout
    and stderr as text."""
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert PANIC_TAIL.search(run.stderr), run.stderr
    lines = log_bodies(run.stderr)
    assert len(lines) == len(want_lines), lines
    for got, want in zip(lines, want_lines):
        assert re.fullmatch(want, got), (got, want)


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL if it has not ended within `timeout`; waits."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class Run:
    def __init__(self, proc, stdout, stderr, elapsed):
        self.returncode = proc.returncode
        self.stdout = stdout
        self.stderr = stderr
        self.elapsed = elapsed

    @property
    def lines(self):
        return log_bodies(self.stderr)


class Dbstress:
    """The binary, run in a working directory of its own."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.procs = []

    def write_config(self, text):
        (self.workdir / "db.json").write_text(text) if isinstance(text, str) else (
            self.workdir / "db.json"
        ).write_bytes(text)

    def run(self, *args, timeout=60, **popen):
        """Runs to the end; for start-ups that fail. `popen` goes to
        subprocess.run (as_nobody_if_root's arguments, say)."""
        t0 = time.monotonic()
        proc = subprocess.run(
            [str(BINARY), *args],
            cwd=self.workdir,
            capture_output=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
            **popen,
        )
        return Run(
            proc, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"), time.monotonic() - t0
        )

    def probe(self, instances, payload=18000, rounds=1, pause_ms=0, timeout=60, open_files=None):
        """Init and the given record writes through the library, in this
        working directory; `open_files` lowers the probe's open-files limit."""
        t0 = time.monotonic()
        argv = [str(PROBE), ",".join(str(i) for i in instances), str(payload), str(rounds), str(pause_ms)]
        limit = None
        if open_files is not None:
            import resource

            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        proc = subprocess.run(
            argv, cwd=self.workdir, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, preexec_fn=limit
        )
        return Run(
            proc, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"), time.monotonic() - t0
        )

    def start(self, *args):
        """Starts it in the background; stopped by the fixture at the latest."""
        proc = LiveProcess([str(BINARY), *args], self.workdir)
        self.procs.append(proc)
        return proc

    def close(self):
        for p in self.procs:
            p.kill()


class LiveProcess:
    """A running dbstress whose stdout and stderr are collected as they come."""

    def __init__(self, argv, cwd):
        self.proc = subprocess.Popen(
            argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, buf):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                buf.extend(chunk)

    @property
    def stdout(self):
        with self._lock:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._lock:
            return self._err.decode(errors="replace")

    def wait_for(self, pattern, stream="stderr", timeout=30.0, count=1):
        """Waits until `pattern` (a regex) matches `count` times; returns the matches."""
        rx = re.compile(pattern, re.M)

        def matched():
            found = rx.findall(getattr(self, stream))
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the pumps catch up
                found = rx.findall(getattr(self, stream))
                if len(found) >= count:
                    return found
                raise AssertionError(
                    f"process ended ({self.proc.returncode}) before {pattern!r}:\n"
                    f"stdout:\n{self.stdout}\nstderr:\n{self.stderr[-4000:]}"
                )
            return None

        return wait_until(
            matched,
            timeout,
            lambda: f"{pattern!r}:\nstdout:\n{self.stdout[-2000:]}\nstderr:\n{self.stderr[-4000:]}",
            every=0.05,
        )

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for t in self._threads:
            t.join(timeout=5)


@contextlib.contextmanager
def as_nobody_if_root(binary):
    """The arguments of subprocess.run that run `binary` as nobody when the
    tests run as root, whom no file mode refuses. nobody may not reach the
    binary's path (a clone under a private directory, as root's home is), so
    it runs from a descriptor opened here, which needs no path; the working
    directory is entered before the user changes."""
    if os.geteuid() != 0:
        yield {}
        return
    fd = os.open(binary, os.O_RDONLY | os.O_CLOEXEC)
    try:
        yield {
            "executable": f"/proc/self/fd/{fd}",
            "pass_fds": (fd,),
            "user": 65534,
            "group": 65534,
            "extra_groups": [],
        }
    finally:
        os.close(fd)
