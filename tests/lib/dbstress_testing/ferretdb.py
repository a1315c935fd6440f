"""FerretDB, built into .tools by scripts/setup.sh: a server on 127.0.0.1
at a free port, with its data in a temporary directory, optionally with
authentication and TLS, or on a PostgreSQL backend. The test or benchmark
that starts one stops it (close)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from dbstress_testing.paths import TOOLS_BIN
from dbstress_testing.ports import free_port
from dbstress_testing.processes import stop_process
from dbstress_testing.waiting import wait_until

FERRETDB = Path(os.environ.get("FERRETDB_BIN", TOOLS_BIN / "ferretdb"))

# Where FerretDB keeps its SQLite data: in memory (tmpfs) where the machine
# has it. On disk, SQLite's commits wait for the disk, and while another
# test writes gigabytes (the image build) a burst of upserts can take so
# long that FerretDB gives up on its database lock and fails them, which the
# tests would read as dbstress's doing. The data still outlives FerretDB's
# process, killed or not.
FERRETDB_DATA_PARENT = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def need_ferretdb():
    if not FERRETDB.exists():
        pytest.fail(f"{FERRETDB} is missing: run scripts/setup.sh")


class FerretDB:
    """A FerretDB server on 127.0.0.1 with its SQLite data in a temporary
    directory. Optionally with authentication (a set-up user) and TLS."""

    def __init__(self, user=None, password=None, tls_dir=None, postgresql_url=None):
        self.dir = Path(tempfile.mkdtemp(prefix="ferretdb-", dir=FERRETDB_DATA_PARENT))
        self.postgresql_url = postgresql_url
        self.port = free_port()
        self.user, self.password = user, password
        self.tls_dir = tls_dir
        self.tls_port = free_port() if tls_dir else None
        self.proc = None
        self.log = None

    def argv(self):
        backend = (
            ["--handler=postgresql", f"--postgresql-url={self.postgresql_url}"]
            if self.postgresql_url
            else ["--handler=sqlite", f"--sqlite-url=file:{self.dir}/"]
        )
        args = [
            str(FERRETDB),
            *backend,
            f"--state-dir={self.dir}",
            f"--listen-addr=127.0.0.1:{self.port}",
            "--telemetry=disable",
            "--debug-addr=-",
            "--log-level=ERROR",
        ]
        if self.user:
            args += [
                "--test-enable-new-auth",
                "--setup-database=admin",
                f"--setup-username={self.user}",
                f"--setup-password={self.password}",
            ]
        if self.tls_dir:
            args += [
                f"--listen-tls=127.0.0.1:{self.tls_port}",
                f"--listen-tls-cert-file={self.tls_dir}/server.pem",
                f"--listen-tls-key-file={self.tls_dir}/server.key",
            ]
        return args

    def start(self):
        self.log = open(self.dir / "ferretdb.log", "ab")
        self.proc = subprocess.Popen(self.argv(), stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"ferretdb exited: {(self.dir / 'ferretdb.log').read_text()[-2000:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False

        wait_until(listening, 30, f"ferretdb listening on 127.0.0.1:{self.port}", every=0.05)
        # The set-up user exists only once the backend has been initialised.
        with self.client() as c:
            c.admin.command("ping")
        return self

    def stop(self):
        if self.proc:
            stop_process(self.proc)
        if self.log:
            self.log.close()
            self.log = None

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def log_tail(self, size=3000):
        """The end of the server's own log, for a failure's message."""
        try:
            return (self.dir / "ferretdb.log").read_bytes()[-size:].decode(errors="replace")
        except OSError as e:
            return f"(no log: {e})"

    def uri(self, user=None, password=None, options=""):
        cred = f"{user}:{password}@" if user else ""
        q = f"/?{options}" if options else "/"
        return f"mongodb://{cred}127.0.0.1:{self.port}{q}"

    def client(self):
        import pymongo

        kw = {}
        if self.user:
            kw = dict(username=self.user, password=self.password, authSource="admin", authMechanism="SCRAM-SHA-256")
        return pymongo.MongoClient("127.0.0.1", self.port, serverSelectionTimeoutMS=10000, **kw)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a paused server cannot stop
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
