"""The container image, built from the Dockerfile as it stands by buildah
and run from there, without a container engine or an image registry.

buildah runs with chroot isolation (no daemon, no user namespaces; the
processes share the host's network, so servers on 127.0.0.1 are reachable)
and vfs storage in a storage root of its own. The Dockerfile's two bases,
debian:12 and debian:12-slim, are one Debian 12 minbase root made by
mmdebstrap (scripts/debian_base.sh), imported once and kept in that root
together with the cached layers of the latest build, so a later session
rebuilds only what changed. A lock on the root keeps two sessions from
using it at the same time.

Failures are raised as AssertionError with buildah's own output."""

import fcntl
import json
import os
import re
import signal
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

BASE_TAGS = ("docker.io/library/debian:12", "docker.io/library/debian:12-slim")
# Which tarball a base image was imported from, so that a new one is imported anew.
BASE_LABEL = "dbstress.test.base-tarball"


class Buildah:
    def __init__(self, store):
        self.store = Path(store)
        self.store.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ, STORAGE_DRIVER="vfs", BUILDAH_ISOLATION="chroot")
        self._names = 0

    def argv(self, *args):
        return ["buildah", "--root", str(self.store / "root"), "--runroot", str(self.store / "run"),
                "--storage-driver", "vfs", *map(str, args)]

    def __call__(self, *args, timeout=600, check=True, **kw):
        run = subprocess.run(self.argv(*args), env=self.env, capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL, **kw)
        if check:
            assert run.returncode == 0, f"buildah {' '.join(map(str, args))}: {run.returncode}\n" \
                                        f"{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
        return run

    @contextmanager
    def locked(self):
        with open(self.store / "lock", "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield self
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    def image_exists(self, name):
        return self("inspect", "--type", "image", name, check=False).returncode == 0

    def inspect(self, name):
        return json.loads(self("inspect", "--type", "image", name).stdout)

    def import_base(self, tarball):
        """Makes debian:12 and debian:12-slim from the root in `tarball`,
        unless both already came from this very file."""
        st = Path(tarball).stat()
        stamp = f"{st.st_size}-{st.st_mtime_ns}"
        if all(self.image_exists(t) and
               (self.inspect(t)["OCIv1"]["config"].get("Labels") or {}).get(BASE_LABEL) == stamp
               for t in BASE_TAGS):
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

    def build(self, context, tag, timeout=2400):
        """Builds context/Dockerfile as `tag`; returns the seconds it took.

        Layers are cached; afterwards only those of this build (made or
        reused) stay."""
        t0 = time.monotonic()
        run = self("build", "--layers", "--pull-never", "--isolation", "chroot", "-f",
                   Path(context) / "Dockerfile", "-t", tag, context, timeout=timeout, check=False)
        elapsed = time.monotonic() - t0
        assert run.returncode == 0, f"the image does not build ({run.returncode}):\n" \
                                    f"{run.stdout[-6000:]}\n{run.stderr[-3000:]}"
        self._drop_other_layers(run.stdout)
        return elapsed

    def _drop_other_layers(self, build_output):
        kept = re.findall(r"^--> ([0-9a-f]{6,})$", build_output, re.M)
        kept += [full[:12] for full in re.findall(r"Using cache ([0-9a-f]{64})", build_output)]
        listed = self("images", "--all", "--noheading", "--format", "{{.ID}} {{.Name}}").stdout
        stale = [i for i, name in (l.split(maxsplit=1) for l in listed.splitlines())
                 if name == "<none>" and not any(i.startswith(k[:12]) or k.startswith(i) for k in kept)]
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
        return subprocess.run(self.run_argv(ctr, argv, user, workdir, env, mounts), env=self.env,
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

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
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while not rx.search(self.stderr):
            assert self.proc.poll() is None, f"ended ({self.proc.returncode}) before {pattern!r}:\n" \
                                             f"{self.stdout[-2000:]}\n{self.stderr[-4000:]}"
            assert time.monotonic() < deadline, f"no {pattern!r} in {timeout} s:\n{self.stderr[-4000:]}"
            time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
