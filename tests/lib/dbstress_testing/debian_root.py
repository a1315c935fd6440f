"""A clean Debian 12 system to install the packages on: the minbase tarball
of scripts/debian_base.sh extracted into a directory (a memory file system
mounted there), with /proc mounted and
this machine's resolv.conf so that apt reaches Debian's archive, entered with
chroot. Needs root (chroot, mount).

The archives apt downloads are kept in a cache beside the tarball and put
back into each new root before apt runs, so a later session downloads only
what changed; apt still resolves every dependency from the archive's index
and checks each file against it. close() unmounts and then removes the root;
while anything is still mounted under it, it removes nothing and fails."""

import os
import shutil
import subprocess
from pathlib import Path

from dbstress_testing.paths import ROOT

ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "DEBIAN_FRONTEND": "noninteractive",
    "TERM": "dumb",
}
# Unpacking without a sync per file: the root is thrown away after the session.
APT = ["apt-get", "-q", "-y", "-o", "DPkg::Options::=--force-unsafe-io"]


def base_tarball():
    """The clean root's tarball, made by scripts/debian_base.sh unless there."""
    run = subprocess.run(
        ["bash", str(ROOT / "scripts/debian_base.sh")],
        capture_output=True,
        text=True,
        timeout=1800,
        stdin=subprocess.DEVNULL,
    )
    assert run.returncode == 0, f"scripts/debian_base.sh failed:\n{run.stderr}"
    path = Path(run.stdout.strip().splitlines()[-1])
    assert path.is_file(), run.stdout
    return path


def mounts_under(path):
    """The mount points at or below `path`, from this process's mount table."""
    prefix = str(path).rstrip("/")
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # The fifth field, with spaces and the like written as \ooo.
            point = line.split()[4].encode().decode("unicode_escape")
            if point == prefix or point.startswith(prefix + "/"):
                points.append(point)
    return points


class DebianRoot:
    def __init__(self, tarball, path):
        self.path = Path(path).resolve()
        self.cache = tarball.parent / (tarball.name.removesuffix(".tar") + "-apt-archives")
        self.mounted = []
        try:
            # In memory: unpacking and removing the root's many small files
            # on disk takes minutes; unmounting it takes none.
            subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=4g,mode=0755", "dbstress-root", str(self.path)],
                check=True,
                timeout=30,
            )
            self.mounted.append(self.path)
            subprocess.run(
                ["tar", "-xf", str(tarball), "-C", str(self.path), "--numeric-owner"], check=True, timeout=600
            )
            resolv = self.path / "etc/resolv.conf"
            resolv.unlink(missing_ok=True)
            shutil.copyfile("/etc/resolv.conf", resolv)
            # No service that a package brings starts in the root: it would
            # outlive the test and keep the root's mounts busy.
            policy = self.path / "usr/sbin/policy-rc.d"
            policy.write_text("#!/bin/sh\nexit 101\n")
            policy.chmod(0o755)
            # The tarball holds the device nodes; apt and Python need /proc.
            subprocess.run(["mount", "-t", "proc", "proc", str(self.path / "proc")], check=True, timeout=30)
            self.mounted.append(self.path / "proc")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for point in reversed(self.mounted):
            if subprocess.run(["umount", str(point)], capture_output=True, timeout=60).returncode != 0:
                subprocess.run(["umount", "--lazy", str(point)], capture_output=True, timeout=60)
        self.mounted = []
        left = mounts_under(self.path)
        assert not left, f"still mounted, so {self.path} is kept: {left}"
        shutil.rmtree(self.path, ignore_errors=True)  # the empty mount point

    def run(self, argv, cwd="/", timeout=120):
        """Runs `argv` in the root, in its directory `cwd`, with a plain
        environment; text output."""
        return subprocess.run(
            ["chroot", str(self.path), "/usr/bin/env", "-C", cwd, *argv],
            env=ENV,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )

    def apt(self, *args, timeout=900):
        archives = self.path / "var/cache/apt/archives"
        if self.cache.is_dir():
            for deb in self.cache.glob("*.deb"):
                if not (archives / deb.name).exists():
                    link_or_copy(deb, archives / deb.name)
        run = self.run([*APT, *args], timeout=timeout)
        self.cache.mkdir(exist_ok=True)
        for deb in archives.glob("*.deb"):
            if not (self.cache / deb.name).exists():
                # Whole files only: another session may read the cache now.
                part = self.cache / f".{deb.name}.{os.getpid()}"
                shutil.copyfile(deb, part)
                os.replace(part, self.cache / deb.name)
        return run

    def status(self, package):
        """dpkg's two-letter status of `package` ("ii" installed, "rc"
        configuration left), or "" when dpkg knows nothing of it."""
        run = self.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package])
        return run.stdout.strip() if run.returncode == 0 else ""

    def listing(self, package):
        """The paths dpkg lists for an installed package."""
        run = self.run(["dpkg-query", "-L", package])
        assert run.returncode == 0, run.stderr
        return [line for line in run.stdout.splitlines() if line.startswith("/")]

    def owners(self, path):
        """The packages dpkg has `path` listed for."""
        run = self.run(["dpkg-query", "-S", path])
        owners = set()
        for line in run.stdout.splitlines() if run.returncode == 0 else []:
            names, _, listed = line.partition(": ")
            if listed == path:
                owners |= {n.strip().partition(":")[0] for n in names.split(",")}
        return owners

    def host_path(self, path):
        return self.path / path.lstrip("/")


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)
