"""Fixtures for the end-to-end tests: the built binary, a FerretDB server,
mongo-java-server and a scripted MongoDB server, each started by the test
and stopped after it."""

import itertools
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("DBSTRESS_BIN", ROOT / "build" / "dbstress"))
PROBE = Path(os.environ.get("WRITE_PROBE_BIN", ROOT / "build" / "write_probe"))
FERRETDB = Path(os.environ.get("FERRETDB_BIN", ROOT / ".tools" / "bin" / "ferretdb"))

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


# The ports free_port hands out. The tests run several files at once
# (pytest-xdist), and many take a port for a server they start later, or for
# a "no server there" case, and leave it closed meanwhile. Port 0 would let
# the kernel give that port to another test's server in the meantime, so
# each worker walks a range of its own instead, below the kernel's ephemeral
# ports (which port 0 and outgoing connections take), from a random start
# (another test run on the machine walks elsewhere), and gives no port twice
# in a span's worth of calls.
_PORT_SPAN = 1500
_PORT_FIRST = 15000


def _worker_index():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    return int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0


_port_base = _PORT_FIRST + (_worker_index() % 8) * _PORT_SPAN
_port_next = itertools.count(random.randrange(_PORT_SPAN))
_port_lock = threading.Lock()


def free_port():
    for _ in range(_PORT_SPAN):
        with _port_lock:
            port = _port_base + next(_port_next) % _PORT_SPAN
        with socket.socket() as s:
            # No SO_REUSEADDR: a port with connections still in TIME_WAIT
            # is passed over too.
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {_port_base}-{_port_base + _PORT_SPAN - 1}")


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
            self.workdir / "db.json").write_bytes(text)

    def run(self, *args, timeout=60):
        """Runs to the end; for start-ups that fail."""
        t0 = time.monotonic()
        proc = subprocess.run([str(BINARY), *args], cwd=self.workdir, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        return Run(proc, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"),
                   time.monotonic() - t0)

    def probe(self, instances, payload=18000, rounds=1, pause_ms=0, timeout=60, open_files=None):
        """Init and the given record writes through the library, in this
        working directory; `open_files` lowers the probe's open-files limit."""
        t0 = time.monotonic()
        argv = [str(PROBE), ",".join(str(i) for i in instances), str(payload), str(rounds), str(pause_ms)]
        limit = None
        if open_files is not None:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        proc = subprocess.run(argv, cwd=self.workdir, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, preexec_fn=limit)
        return Run(proc, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"),
                   time.monotonic() - t0)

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
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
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
        deadline = time.monotonic() + timeout
        while True:
            text = getattr(self, stream)
            found = rx.findall(text)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the pumps catch up
                text = getattr(self, stream)
                if len(rx.findall(text)) >= count:
                    return rx.findall(text)
                raise AssertionError(f"process ended ({self.proc.returncode}) before {pattern!r}:\n"
                                     f"stdout:\n{self.stdout}\nstderr:\n{self.stderr[-4000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {pattern!r}:\nstdout:\n{self.stdout[-2000:]}"
                                     f"\nstderr:\n{self.stderr[-4000:]}")
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for t in self._threads:
            t.join(timeout=5)


@pytest.fixture
def dbstress(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    d = Dbstress(tmp_path)
    yield d
    d.close()


# Where FerretDB keeps its SQLite data: in memory (tmpfs) where the machine
# has it. On disk, SQLite's commits wait for the disk, and while another
# test writes gigabytes (the image build) a burst of upserts can take so
# long that FerretDB gives up on its database lock and fails them, which the
# tests would read as dbstress's doing. The data still outlives FerretDB's
# process, killed or not.
FERRETDB_DATA_PARENT = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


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
        backend = ([f"--handler=postgresql", f"--postgresql-url={self.postgresql_url}"]
                   if self.postgresql_url else ["--handler=sqlite", f"--sqlite-url=file:{self.dir}/"])
        args = [str(FERRETDB), *backend, f"--state-dir={self.dir}", f"--listen-addr=127.0.0.1:{self.port}",
                "--telemetry=disable", "--debug-addr=-", "--log-level=ERROR"]
        if self.user:
            args += ["--test-enable-new-auth", "--setup-database=admin",
                     f"--setup-username={self.user}", f"--setup-password={self.password}"]
        if self.tls_dir:
            args += [f"--listen-tls=127.0.0.1:{self.tls_port}",
                     f"--listen-tls-cert-file={self.tls_dir}/server.pem",
                     f"--listen-tls-key-file={self.tls_dir}/server.key"]
        return args

    def start(self):
        self.log = open(self.dir / "ferretdb.log", "ab")
        self.proc = subprocess.Popen(self.argv(), stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"ferretdb exited: {(self.dir / 'ferretdb.log').read_text()[-2000:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("ferretdb did not start listening")
        # The set-up user exists only once the backend has been initialised.
        with self.client() as c:
            c.admin.command("ping")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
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
            kw = dict(username=self.user, password=self.password, authSource="admin",
                      authMechanism="SCRAM-SHA-256")
        return pymongo.MongoClient("127.0.0.1", self.port, serverSelectionTimeoutMS=10000, **kw)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a paused server cannot stop
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _need_ferretdb():
    if not FERRETDB.exists():
        pytest.fail(f"{FERRETDB} is missing: run scripts/setup.sh")


@pytest.fixture
def ferretdb():
    _need_ferretdb()
    server = FerretDB().start()
    yield server
    server.close()


@pytest.fixture
def ferretdb_auth():
    _need_ferretdb()
    server = FerretDB(user="stress_user", password="Pw-Zq8#kX!r2").start()
    yield server
    server.close()


def need_mongo_java_server():
    from mongo_java_server import LAUNCHER
    if not LAUNCHER.exists():
        pytest.fail(f"{LAUNCHER} is missing: run scripts/setup.sh")


@pytest.fixture
def mongo_java_server():
    """mongo-java-server in memory on 127.0.0.1, at a free port."""
    from mongo_java_server import MongoJavaServer
    need_mongo_java_server()
    server = MongoJavaServer().start()
    yield server
    server.close()


@pytest.fixture
def tls_dir(tmp_path):
    d = tmp_path / "tls"
    d.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(d / "server.key"), "-out", str(d / "server.pem")],
                   check=True, capture_output=True)
    return d


@pytest.fixture
def ferretdb_tls(tls_dir):
    _need_ferretdb()
    server = FerretDB(tls_dir=tls_dir).start()
    yield server
    server.close()


@pytest.fixture
def mockup():
    """A scripted MongoDB server: a standalone of wire version 13 that
    answers the handshake and ping by itself; the test answers the rest."""
    from mockupdb import MockupDB
    server = MockupDB(auto_ismaster={"ismaster": True, "minWireVersion": 0, "maxWireVersion": 13,
                                     "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
                                     "maxWriteBatchSize": 100000})
    server.autoresponds("ping")
    server.autoresponds("endSessions")
    server.run()
    yield server
    server.stop()


def make_replica_set_primary(server):
    """Makes the scripted server answer the handshake as the primary of the
    replica set "rs0", with sessions; returns its connection string."""
    from mockupdb import CommandBase
    host = f"127.0.0.1:{server.port}"
    server.autoresponds(CommandBase("ismaster"), {
        "ismaster": True, "isWritablePrimary": True, "secondary": False, "setName": "rs0", "setVersion": 1,
        "hosts": [host], "primary": host, "me": host, "logicalSessionTimeoutMinutes": 30,
        "minWireVersion": 0, "maxWireVersion": 13, "maxBsonObjectSize": 16777216,
        "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000})
    return f"mongodb://{host}/?replicaSet=rs0"


def scrape_metrics(port, timeout=3):
    """The samples of the endpoint at 127.0.0.1:port as {"name{label=\"value\"}":
    float}, labels sorted, read by the companion tools' parser (the
    Prometheus client library's)."""
    import sys
    import urllib.request
    sys.path.insert(0, str(ROOT / "tools"))
    from dbstress_watch.scrape import read_exposition
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
        values, _ = read_exposition(r.read().decode())
    return {name + ("{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}" if labels else ""): v
            for (name, labels), v in values.items()}


def established_connections(port, pid=None):
    """How many TCP connections to 127.0.0.1:port are established (client
    side), from /proc/net/tcp; with pid, only those of that process's
    sockets."""
    inodes = None
    if pid is not None:
        inodes = set()
        fd_dir = Path(f"/proc/{pid}/fd")
        for fd in fd_dir.iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            remote, state, inode = cols[2], cols[3], cols[9]
            if state == "01" and remote == f"0100007F:{port:04X}" and (inodes is None or inode in inodes):
                count += 1
    return count


def mongo_config(url, **fields):
    """A db.json text with url and the given fields of mongo_db_cfg. The
    heartbeat is left to the client unless given: an absent key means 0,
    which is refused."""
    import json
    cfg = {"url": url, "data_base": "stress", "heart_beat_interval": -1}
    cfg.update(fields)
    return json.dumps({"mongo_db_cfg": cfg})


# ---- Toxiproxy: network faults between dbstress and a server ----

TOXIPROXY = Path(os.environ.get("TOXIPROXY_BIN", ROOT / ".tools" / "bin" / "toxiproxy-server"))


class Toxiproxy:
    """A Toxiproxy server on 127.0.0.1 with one proxy, "mongo", from a port of
    its own to `upstream_port`; faults are set through its HTTP API."""

    def __init__(self, upstream_port):
        self.api_port = free_port()
        self.port = free_port()
        self.upstream_port = upstream_port
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([str(TOXIPROXY), "-host", "127.0.0.1", "-port", str(self.api_port)],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError(f"toxiproxy exited: {self.log.read()[-2000:]!r}")
            try:
                self._call("GET", "/version")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self._call("POST", "/proxies", {"name": "mongo", "listen": f"127.0.0.1:{self.port}",
                                        "upstream": f"127.0.0.1:{upstream_port}", "enabled": True})

    def _call(self, method, path, body=None):
        import http.client
        import json
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=5)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            data = reply.read()
        finally:
            conn.close()
        if reply.status >= 300:
            raise RuntimeError(f"toxiproxy {method} {path}: {reply.status} {data!r}")
        return json.loads(data) if data else None

    def uri(self, options=""):
        return f"mongodb://127.0.0.1:{self.port}/" + (f"?{options}" if options else "")

    def add(self, name, kind, stream="downstream", toxicity=1.0, **attributes):
        """Adds the toxic `kind` (latency, bandwidth, timeout, reset_peer,
        slicer, limit_data, ...) under `name`."""
        self._call("POST", "/proxies/mongo/toxics", {"name": name, "type": kind, "stream": stream,
                                                     "toxicity": toxicity, "attributes": attributes})

    def remove(self, name):
        self._call("DELETE", f"/proxies/mongo/toxics/{name}")

    def toxics(self):
        return self._call("GET", "/proxies/mongo/toxics")

    def enable(self, enabled):
        """Disabled, the proxy closes its connections and refuses new ones."""
        self._call("POST", "/proxies/mongo", {"enabled": enabled})

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture
def toxiproxy(mockup):
    """Toxiproxy in front of the scripted server (`mockup`)."""
    if not TOXIPROXY.exists():
        pytest.fail(f"{TOXIPROXY} is missing: run scripts/setup.sh")
    proxy = Toxiproxy(mockup.port)
    yield proxy
    proxy.close()
