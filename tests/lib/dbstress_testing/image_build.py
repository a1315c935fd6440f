"""The container image, built from the Dockerfile as it stands by buildah
and run from there, without a container engine or an image registry.

The build stage is not compiled again: the binary is the test run's own
build (build/, from the same tree on this Debian 12), installed by the
build stage's own `cmake --install` commands into a directory that
replaces the stage (buildah's --build-context, as BuildKit's does), so the
runtime stage is built as the Dockerfile says with what the build stage
would hand it. A plain `docker build` or `buildah build` still compiles it.

buildah runs with chroot isolation (no daemon, no user namespaces; the
processes share the host's network, so servers on 127.0.0.1 are reachable)
and vfs storage in a storage root of its own. The Dockerfile's two bases,
debian:12 and debian:12-slim, are one Debian 12 minbase root made by
mmdebstrap (scripts/debian_base.sh), imported once and kept in that root
together with the cached layers of the latest build, so a later session
rebuilds only what changed.

built_image() builds the image once per test run (all the pytest-xdist
workers of one run share it) and holds the store for its caller: shared
among the users of that one build, while another run (or a benchmark)
waits for them to finish before it removes what killed sessions left
behind and builds anew. podman runs its pods from the same store (podman.py).

Failures are raised as AssertionError with buildah's own output."""

import fcntl
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import contextmanager
from pathlib import Path

import pytest

from dbstress_testing.paths import BINARY, ROOT
from dbstress_testing.waiting import wait_until

# The test run's build tree, whose dbstress the other tests run.
BUILD_TREE = BINARY.parent
TAG = "localhost/dbstress:test"
STORE = Path(os.environ.get("DBSTRESS_IMAGE_STORE", ROOT / ".tools" / "image-store"))
BASE_TAGS = ("docker.io/library/debian:12", "docker.io/library/debian:12-slim")
# Which tarball a base image was imported from, so that a new one is imported anew.
BASE_LABEL = "dbstress.test.base-tarball"
# One test run: its pytest-xdist workers share the id; otherwise this process.
RUN_ID = os.environ.get("PYTEST_XDIST_TESTRUNUID") or f"{os.getpid()}-{uuid.uuid4().hex}"


@contextmanager
def _flock(path, mode):
    with open(path, "a") as f:
        fcntl.flock(f, mode)
        try:
            yield f
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def need_image_tools():
    for tool in ("buildah", "mmdebstrap"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed: run scripts/setup.sh")


def report_build(request):
    """What built_image calls when a test module made the build: one line in
    pytest's output, whatever the capture setting."""

    def on_built(buildah, seconds):
        line = (
            f"\nimage {TAG}: {buildah.size(TAG)} (its debian:12-slim base, the mmdebstrap minbase root: "
            f"{buildah.size(BASE_TAGS[1])}); built in {seconds:.0f} s, its build stage from the test build's tree"
        )
        capture = request.config.pluginmanager.getplugin("capturemanager")
        terminal = request.config.pluginmanager.getplugin("terminalreporter")
        with capture.global_and_fixture_disabled():
            if terminal:
                terminal.write_line(line)
            else:
                print(line, file=sys.stderr)

    return on_built


def build_stage(dockerfile):
    """The Dockerfile's build stage: (its name, its `cmake --install`
    commands as argv lists, each with its environment)."""
    text = re.sub(r"\\\n", " ", Path(dockerfile).read_text())
    stages = re.split(r"(?m)^FROM ", text)[1:]
    m = re.match(r"\S+ AS (\S+)", stages[0])
    assert m, "the Dockerfile's first stage has no name"
    installs = []
    for run in re.findall(r"(?m)^RUN (.*)$", stages[0]):
        for cmd in run.split("&&"):
            argv = shlex.split(cmd)
            env = {}
            while argv and "=" in argv[0]:
                key, _, value = argv.pop(0).partition("=")
                env[key] = value
            if argv[:2] == ["cmake", "--install"]:
                installs.append((env, argv))
    assert installs, "the build stage installs nothing"
    return m.group(1), installs


def stage_from_build_tree(context, tree, out):
    """Runs the build stage's install commands on `tree` in place of its
    /build, into `out` in place of its DESTDIR=/stage; returns the stage's
    name, for --build-context NAME=out."""
    assert (Path(tree) / "cmake_install.cmake").exists(), f"{tree} is not a build tree: build it first"
    name, installs = build_stage(Path(context) / "Dockerfile")
    shutil.rmtree(out, ignore_errors=True)
    for env, argv in installs:
        assert env == {"DESTDIR": "/stage"} and argv[2] == "/build", (env, argv)
        run = subprocess.run(
            [*argv[:2], str(tree), *argv[3:]],
            env=dict(os.environ, DESTDIR=f"{out}/stage"),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, f"{' '.join(argv)}: {run.stdout}{run.stderr}"
    return name


@contextmanager
def built_image(store=STORE, context=ROOT, on_built=None):
    """Yields a Buildah on `store` holding TAG built from `context`'s
    Dockerfile in this run, with the store held (shared) until the end.

    Two locks: "build" is taken alone by whoever checks or makes the
    image; "use" is held shared by every user of a build and taken alone
    to clear the store and build. The first caller of a run clears what
    earlier sessions left (buildah's containers, podman's pods, containers,
    volumes and secrets: no one else holds the store then), imports the
    bases, builds, and calls on_built(buildah, seconds); later callers of
    the same run find the build recorded and use it as it is (or that it
    failed, and fail at once)."""
    b = Buildah(store)
    marker = b.store / "built-for-run"
    with _flock(b.store / "lock", fcntl.LOCK_EX):
        use = open(b.store / "use.lock", "a")
        try:
            built = marker.read_text() if marker.exists() else ""
            assert built != f"{RUN_ID} failed", "the image did not build in this run: see the first test that built it"
            if not (built == RUN_ID and b.image_exists(TAG)):
                marker.write_text(f"{RUN_ID} failed")  # until it has built
                fcntl.flock(use, fcntl.LOCK_EX)
                b.remove_containers()
                if shutil.which("podman"):
                    from dbstress_testing.podman import Podman

                    Podman(b.store).remove_all()
                base = subprocess.run(
                    ["bash", str(ROOT / "scripts" / "debian_base.sh")], capture_output=True, text=True, timeout=1800
                )
                assert base.returncode == 0, base.stderr
                b.import_base(base.stdout.strip())
                stage = b.store / "build-stage"
                name = stage_from_build_tree(context, BUILD_TREE, stage)
                seconds = b.build(context, TAG, {name: stage})
                marker.write_text(RUN_ID)
                if on_built:
                    on_built(b, seconds)
            # From exclusive to shared (not atomic, but every other taker
            # of "use" waits for "build", which this one holds).
            fcntl.flock(use, fcntl.LOCK_SH)
        except BaseException:
            use.close()
            raise
    try:
        yield b
    finally:
        use.close()  # releases the lock


def run_root(store):
    """The run root of `store` (its locks and the containers' run-time
    state), shared by buildah and podman: a short path of its own in the
    temporary directory rather than inside the store, since podman refuses
    a run root longer than 50 characters and a clone may live deep down."""
    digest = hashlib.sha256(str(Path(store).resolve()).encode()).hexdigest()[:12]
    path = Path(tempfile.gettempdir()) / f"dbstress-run-{digest}"
    path.mkdir(mode=0o700, exist_ok=True)
    return path


class StoreTool:
    """A command of `tool` (buildah, podman) on the store: its storage
    root, run root and vfs driver, run with the environment `env`."""

    tool = None

    def __init__(self, store, env):
        self.store = Path(store)
        self.run_root = run_root(self.store)
        self.env = env

    def argv(self, *args):
        return [
            self.tool,
            "--root",
            str(self.store / "root"),
            "--runroot",
            str(self.run_root),
            "--storage-driver",
            "vfs",
            *map(str, args),
        ]

    def __call__(self, *args, timeout, check=True, **kw):
        """Runs the command to its end (nothing on its stdin); with `check`,
        a failure is an AssertionError that holds the command's output."""
        run = subprocess.run(
            self.argv(*args),
            env=self.env,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
            **kw,
        )
        if check:
            assert run.returncode == 0, (
                f"{self.tool} {' '.join(map(str, args))}: {run.returncode}\n"
                f"{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
            )
        return run


class Buildah(StoreTool):
    tool = "buildah"

    def __init__(self, store):
        Path(store).mkdir(parents=True, exist_ok=True)
        super().__init__(store, dict(os.environ, STORAGE_DRIVER="vfs", BUILDAH_ISOLATION="chroot"))
        self._names = 0

    def __call__(self, *args, timeout=600, check=True, **kw):
        return super().__call__(*args, timeout=timeout, check=check, **kw)

    def image_exists(self, name):
        return self("inspect", "--type", "image", name, check=False).returncode == 0

    def inspect(self, name):
        return json.loads(self("inspect", "--type", "image", name).stdout)

    def import_base(self, tarball):
        """Makes debian:12 and debian:12-slim from the root in `tarball`,
        unless both already came from this very file."""
        st = Path(tarball).stat()
        stamp = f"{st.st_size}-{st.st_mtime_ns}"
        if all(
            self.image_exists(t) and (self.inspect(t)["OCIv1"]["config"].get("Labels") or {}).get(BASE_LABEL) == stamp
            for t in BASE_TAGS
        ):
            return
        ctr = self("from", "--name", f"dbstress-base-{os.getpid()}", "scratch").stdout.strip()
        try:
            self("add", ctr, tarball, "/")  # a local tar archive is unpacked
            self("config", "--label", f"{BASE_LABEL}={stamp}", "--cmd", "/bin/bash", ctr)
            self("commit", "--quiet", ctr, BASE_TAGS[0])
        finally:
            self("rm", ctr, check=False)
        for t in BASE_TAGS[1:]:
            self("tag", BASE_TAGS[0], t)

    def build(self, context, tag, stages=None, timeout=2400):
        """Builds context/Dockerfile as `tag`, each stage named in `stages`
        replaced by the directory given for it; returns the seconds it took.

        Layers are cached; afterwards only those of this build (made or
        reused) stay."""
        t0 = time.monotonic()
        replaced = [f"--build-context={name}={path}" for name, path in (stages or {}).items()]
        run = self(
            "build",
            "--layers",
            "--pull-never",
            "--isolation",
            "chroot",
            *replaced,
            "-f",
            Path(context) / "Dockerfile",
            "-t",
            tag,
            context,
            timeout=timeout,
            check=False,
        )
        elapsed = time.monotonic() - t0
        assert (
            run.returncode == 0
        ), f"the image does not build ({run.returncode}):\n{run.stdout[-6000:]}\n{run.stderr[-3000:]}"
        self._drop_other_layers(run.stdout)
        return elapsed

    def _drop_other_layers(self, build_output):
        kept = re.findall(r"^--> ([0-9a-f]{6,})$", build_output, re.M)
        kept += [full[:12] for full in re.findall(r"Using cache ([0-9a-f]{64})", build_output)]
        listed = self("images", "--all", "--noheading", "--format", "{{.ID}} {{.Name}}").stdout
        stale = [
            i
            for i, name in (l.split(maxsplit=1) for l in listed.splitlines())
            if name == "<none>" and not any(i.startswith(k[:12]) or k.startswith(i) for k in kept)
        ]
        if stale:
            self("rmi", *stale, check=False)

    def size(self, name):
        """The image's size as buildah lists it (e.g. "361 MB")."""
        # An image with two tags is listed once for each.
        return self("images", "--noheading", "--format", "{{.Size}}", name).stdout.splitlines()[0].strip()

    def config(self, name):
        """The image's own configuration: Entrypoint, Cmd, User, WorkingDir, Env."""
        return self.inspect(name)["OCIv1"]["config"]

    def remove_containers(self):
        self("rm", "--all", check=False)

    @contextmanager
    def container(self, image):
        """A working container from `image`, removed afterwards."""
        self._names += 1
        name = f"dbstress-test-{os.getpid()}-{self._names}"
        self("from", "--pull-never", "--name", name, image)
        try:
            yield name
        finally:
            self("rm", name, check=False)

    def run_argv(self, ctr, argv, user, workdir, env=(), mounts=()):
        """The command line that runs argv in the container; mounts are
        (host path, container path, read-only) triples."""
        args = ["run", "--isolation", "chroot", "--user", user, "--workingdir", workdir]
        for k, v in env:
            args += ["--env", f"{k}={v}"]
        for host, inside, ro in mounts:
            args += ["--volume", f"{host}:{inside}" + (":ro" if ro else "")]
        return self.argv(*args, ctr, "--", *argv)

    def run(self, ctr, argv, user, workdir, env=(), mounts=(), timeout=120):
        return subprocess.run(
            self.run_argv(ctr, argv, user, workdir, env, mounts),
            env=self.env,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )

    def start(self, ctr, argv, user, workdir, logdir, env=(), mounts=()):
        """Starts argv in the container in the background, in a session of
        its own so that stopping it reaches every process under buildah."""
        return Running(self.run_argv(ctr, argv, user, workdir, env, mounts), self.env, Path(logdir))


class Running:
    """A command running in a container, its output collected in files."""

    def __init__(self, argv, env, logdir):
        logdir.mkdir(parents=True, exist_ok=True)
        self.out_path, self.err_path = logdir / "stdout", logdir / "stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True
            )

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern, re.M)

        def found():
            if rx.search(self.stderr):
                return True
            assert (
                self.proc.poll() is None
            ), f"ended ({self.proc.returncode}) before {pattern!r}:\n{self.stdout[-2000:]}\n{self.stderr[-4000:]}"
            return False

        wait_until(found, timeout, lambda: f"{pattern!r}:\n{self.stderr[-4000:]}", every=0.2)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
