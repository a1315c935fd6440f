"""mongo-java-server, started through the launcher that scripts/setup.sh
builds (.tools/bin/mongo-java-server HOST PORT memory | h2 FILE): on
127.0.0.1 at a free port, ready once it has printed its listening line."""

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from dbstress_testing.paths import TOOLS_BIN

LAUNCHER = Path(os.environ.get("MONGO_JAVA_SERVER_BIN", TOOLS_BIN / "mongo-java-server"))
LISTENING = re.compile(rb"^mongo-java-server: listening on (\S+):(\d+) \((\w+)\)\n$")


def need_mongo_java_server():
    if not LAUNCHER.exists():
        pytest.fail(f"{LAUNCHER} is missing: run scripts/setup.sh")


class MongoJavaServer:
    """One launcher process. `backend` is "memory" or "h2" (then `file` is
    the H2 store). The port is the one the launcher reports."""

    def __init__(self, backend="memory", file=None, host="127.0.0.1"):
        self.backend, self.file, self.host = backend, file, host
        self.proc = None
        self.port = None
        self.stdout = b""  # what it printed on stdout up to its listening line

    def argv(self):
        return [str(LAUNCHER), self.host, "0", self.backend, *([str(self.file)] if self.file else [])]

    def start(self, timeout=30.0):
        self.proc = subprocess.Popen(
            self.argv(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
        line = self._read_line(timeout)
        m = LISTENING.match(line)
        if not m:
            self.kill()
            raise RuntimeError(
                f"mongo-java-server printed {line!r} instead of its listening line; "
                f"stderr: {self.proc.stderr.read().decode(errors='replace')[-2000:]}"
            )
        self.port = int(m.group(2))
        return self

    def _read_line(self, timeout):
        """The first line on stdout, or what came before the process ended
        or the time ran out."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not self.stdout.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.stdout += chunk
        return self.stdout

    def uri(self):
        return f"mongodb://{self.host}:{self.port}/"

    def client(self):
        import pymongo

        return pymongo.MongoClient(self.host, self.port, serverSelectionTimeoutMS=10000)

    def pause(self):
        """Stops the server's process (SIGSTOP): connections stay open and
        unanswered, as with a stalled server."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def terminate(self, timeout=20.0):
        """SIGTERM and the wait for the exit; its status and what it still
        wrote on stdout and stderr."""
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.communicate(timeout=10)

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.terminate()
            except subprocess.TimeoutExpired:
                self.kill()
