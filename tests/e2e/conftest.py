"""Fixtures for the end-to-end tests: the built binary, a FerretDB server,
mongo-java-server, a scripted MongoDB server, Toxiproxy and Prometheus, each
started by the test and stopped after it, and the one-node Kubernetes
cluster, once a session. What they are made of, and what
the tests share besides, is the package in tests/lib/dbstress_testing."""

import os
import shutil
import subprocess
import sys

import pytest

from dbstress_testing.cluster import Cluster, ClusterError, missing_tools
from dbstress_testing.cluster_image import load_test_image
from dbstress_testing.ferretdb import FerretDB, need_ferretdb
from dbstress_testing.image_build import built_image, need_image_tools, report_build
from dbstress_testing.mongo_java_server import MongoJavaServer, need_mongo_java_server
from dbstress_testing.paths import BINARY
from dbstress_testing.podman import Podman
from dbstress_testing.pods import PlayedPods
from dbstress_testing.processes import Dbstress, LiveProcess
from dbstress_testing.prometheus import Prometheus
from dbstress_testing.scripted_server import standalone
from dbstress_testing.tmux import Tmux
from dbstress_testing.toxiproxy import Toxiproxy, need_toxiproxy
from dbstress_testing.watch import WATCH


def _closing(thing):
    """Yields `thing` and closes it after the test."""
    yield thing
    thing.close()


def _running(server):
    """Starts `server`, yields it, and closes it after the test."""
    server.start()
    yield from _closing(server)


@pytest.fixture
def dbstress(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    yield from _closing(Dbstress(tmp_path))


@pytest.fixture
def ferretdb():
    need_ferretdb()
    yield from _running(FerretDB())


@pytest.fixture
def ferretdb_auth():
    need_ferretdb()
    yield from _running(FerretDB(user="stress_user", password="Pw-Zq8#kX!r2"))


@pytest.fixture
def mongo_java_server():
    """mongo-java-server in memory on 127.0.0.1, at a free port."""
    need_mongo_java_server()
    yield from _running(MongoJavaServer())


@pytest.fixture
def tls_dir(tmp_path):
    d = tmp_path / "tls"
    d.mkdir()
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-days",
            "2",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
            "-keyout",
            str(d / "server.key"),
            "-out",
            str(d / "server.pem"),
        ],
        check=True,
        capture_output=True,
    )
    return d


@pytest.fixture
def ferretdb_tls(tls_dir):
    need_ferretdb()
    yield from _running(FerretDB(tls_dir=tls_dir))


@pytest.fixture
def mockup():
    """A scripted MongoDB server: a standalone of wire version 13 that
    answers the handshake and ping by itself; the test answers the rest."""
    server = standalone()
    yield server
    server.stop()


@pytest.fixture
def toxiproxy(mockup):
    """Toxiproxy in front of the scripted server (`mockup`)."""
    need_toxiproxy()
    yield from _closing(Toxiproxy(mockup.port))


@pytest.fixture
def prometheus(tmp_path):
    """Starts Prometheus servers: prometheus(target) or prometheus(config=...)
    (see Prometheus); each is stopped after the test."""
    started = []

    def start(target=None, config=None):
        p = Prometheus(tmp_path, target, config)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


@pytest.fixture
def tmux(tmp_path):
    """A tmux server of this test's own: tmux(*args) runs a tmux command
    against it; it ends after the test."""
    if not shutil.which("tmux"):
        pytest.fail("tmux is missing: run scripts/setup.sh")
    server = Tmux(f"dbstress-test-{os.getpid()}-{tmp_path.name}")
    yield server
    server.kill_server()


@pytest.fixture(scope="module")
def podman(request):
    """podman on the store that holds the image of this test run (built
    by the first module that asks, image_build.built_image)."""
    for tool in ("podman", "runc"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed: run scripts/setup.sh")
    need_image_tools()
    with built_image(on_built=report_build(request)) as b:
        yield Podman(b.store)


@pytest.fixture(scope="module")
def pods_server():
    """mongo-java-server in memory for a module's pods."""
    need_mongo_java_server()
    yield from _running(MongoJavaServer())


@pytest.fixture
def pods(podman, pods_server, tmp_path):
    """The Job's pods a test plays (pods.PlayedPods), against pods_server;
    removed after it."""
    yield from _closing(PlayedPods(podman, pods_server, tmp_path, "pods-test-password"))


@pytest.fixture
def watch_many(tmp_path):
    """Starts dbstress-watch on {name: port} through an endpoints file (as
    for the Job's pods), plain, every `interval` seconds; each is stopped
    after the test at the latest."""
    started = []

    def start(endpoints, interval):
        listing = tmp_path / "endpoints.txt"
        listing.write_text("".join(f"127.0.0.1:{port} {name}\n" for name, port in endpoints.items()))
        started.append(
            LiveProcess([str(WATCH), "--endpoints", str(listing), "--plain", "--interval", str(interval)], tmp_path)
        )
        return started[-1]

    yield start
    for p in started:
        p.kill()


@pytest.fixture(scope="session")
def cluster(request, tmp_path_factory):
    """The one-node Kubernetes cluster (cluster.Cluster) with the image of
    this run on its node, brought up once in the session of the worker that
    asks (the cluster's tests are in one file, which one worker runs) and
    taken down at its end; the teardown fails if anything of it remains on
    the machine (processes, mounts, cgroups, nft tables, kernel settings,
    files outside its directory)."""
    missing = missing_tools()
    if missing:
        pytest.fail("the cluster needs (run scripts/setup.sh): " + " ".join(missing))
    need_image_tools()
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        seconds = c.up()
        image_seconds = load_test_image(c, on_built=report_build(request))
    except BaseException as e:
        remains = c.down()
        if isinstance(e, ClusterError):
            pytest.fail(f"the cluster did not come up: {e}" + "".join(f"\nleft behind: {r}" for r in remains))
        raise
    terminal = request.config.pluginmanager.getplugin("terminalreporter")
    with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        line = f"\ncluster: node Ready in {seconds:.1f} s, the image loaded in {image_seconds:.1f} s"
        terminal.write_line(line) if terminal else print(line, file=sys.stderr)
    yield c
    remains = c.down()
    assert not remains, "the cluster left behind:\n" + "\n".join(remains)
