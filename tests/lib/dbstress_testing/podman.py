"""podman on the store image_build.Buildah built the image in: the same
storage root, run root and vfs driver, so nothing is built twice.

podman runs as root with runc (crun refuses this kernel's hybrid cgroups),
cgroupfs for the cgroups, the host's network (a server on 127.0.0.1 is
reached as it is), and a containers.conf of the store's own (CONTAINERS_CONF)
without default ulimits, which cannot be set here; nothing outside the store
is touched. Failures are raised as AssertionError with podman's own output."""

import json
import os
from pathlib import Path

import yaml

from dbstress_testing.image_build import StoreTool, run_root

CONTAINERS_CONF = """\
# Written by tests/lib/dbstress_testing/podman.py for podman on this store alone.
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
runtime = "runc"
events_logger = "file"
tmp_dir = "{tmp}"
"""


class Podman(StoreTool):
    tool = "podman"

    def __init__(self, store):
        store = Path(store)
        conf = store / "containers.conf"
        text = CONTAINERS_CONF.format(tmp=run_root(store) / "libpod")
        if not conf.exists() or conf.read_text() != text:
            part = conf.with_name(f".containers.conf.{os.getpid()}")
            part.write_text(text)
            os.replace(part, conf)
        super().__init__(store, dict(os.environ, CONTAINERS_CONF=str(conf)))

    def __call__(self, *args, timeout=180, check=True):
        # conmon, which podman starts beside each container, writes its
        # "oom" file in the working directory it inherits: the run root.
        return super().__call__(*args, timeout=timeout, check=check, cwd=self.run_root)

    def play(self, docs, path):
        """Writes the documents to `path` and plays them on the host's
        network; returns podman's report."""
        Path(path).write_text(yaml.safe_dump_all(docs, sort_keys=False))
        return self("kube", "play", "--network", "host", path).stdout

    def container(self, name):
        """podman's inspection of the container `name`."""
        return json.loads(self("container", "inspect", name).stdout)[0]

    def exit_codes(self, name):
        """The exit codes of the container `name`'s runs that died, in the
        order of podman's events (its first death first)."""
        return self(
            "events",
            "--stream=false",
            "--filter",
            f"container={name}",
            "--filter",
            "event=died",
            "--format",
            "{{.ContainerExitCode}}",
        ).stdout.split()

    def logs(self, name):
        """What the container wrote on stdout and stderr (of every run of it)."""
        run = self("logs", name, check=False)
        return run.stdout + run.stderr

    def remove_all(self):
        """Every pod and container of the store, with their volumes, and
        every secret: only while no one else uses the store."""
        self("pod", "rm", "--all", "--force", "--time", "0", check=False)
        self("rm", "--all", "--force", "--volumes", "--time", "0", check=False)
        self("volume", "prune", "--force", check=False)
        for name in self("secret", "ls", "--format", "{{.Name}}", check=False).stdout.split():
            self("secret", "rm", name, check=False)
