"""What the kernel holds a container's process to, read from /proc, /sys
and the kernel's log: its memory cgroup (v1 or v2), the OOM kills of that
cgroup, its CPU quota and its mounts' options. Each reads the moment it is
called; nothing is kept."""

import subprocess
from pathlib import Path


class MemoryCgroup:
    """The memory cgroup of process `pid` as the kernel shows it in
    /proc/PID/cgroup: the v1 memory controller's where it is mounted (as on
    this hybrid kernel), else the unified (v2) one. path is the cgroup as
    the kernel names it; usage, peak, limit in bytes."""

    def __init__(self, pid):
        with open(f"/proc/{pid}/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        v1 = [path for _, controllers, path in lines if "memory" in controllers.split(",")]
        if v1:
            self.version, self.path = 1, v1[0]
            self.dir = Path("/sys/fs/cgroup/memory") / self.path.lstrip("/")
        else:
            self.path = next(path for hid, controllers, path in lines if hid == "0")
            mount = (
                Path("/sys/fs/cgroup/unified")
                if Path("/sys/fs/cgroup/unified/cgroup.controllers").exists()
                else Path("/sys/fs/cgroup")
            )
            self.version, self.dir = 2, mount / self.path.lstrip("/")
        assert self.dir.is_dir(), self.dir

    def _read(self, v1, v2):
        return (self.dir / (v1 if self.version == 1 else v2)).read_text()

    def _number(self, v1, v2):
        text = self._read(v1, v2).strip()
        return float("inf") if text == "max" else int(text)

    @property
    def usage(self):
        return self._number("memory.usage_in_bytes", "memory.current")

    @property
    def peak(self):
        return self._number("memory.max_usage_in_bytes", "memory.peak")

    @property
    def limit(self):
        return self._number("memory.limit_in_bytes", "memory.max")

    def stat(self):
        """memory.stat as {name: bytes}."""
        return {k: int(v) for k, v in (line.split() for line in self._read("memory.stat", "memory.stat").splitlines())}

    def anon(self):
        """Anonymous memory (the process's heap and stacks), from memory.stat."""
        s = self.stat()
        return s["total_rss"] if self.version == 1 else s["anon"]

    def reset_peak(self):
        """Starts the peak afresh (cgroup v1 only; v2's cannot be reset by
        writing). Returns whether it did."""
        if self.version != 1:
            return False
        (self.dir / "memory.max_usage_in_bytes").write_text("0")
        return True


def oom_kills(cgroup_path):
    """The processes the kernel's OOM killer has killed for the limit of
    the memory cgroup `cgroup_path` (MemoryCgroup.path), from the kernel's
    log: [(pid, name)]. The kernel's own word: podman 4.3 does not tell an
    OOM kill here (its OOMKilled stays false), and the cgroup's own count
    goes with the cgroup, which is made anew when the container restarts."""
    run = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, f"dmesg: {run.stderr}"
    kills = []
    for line in run.stdout.splitlines():
        _, found, rest = line.partition("oom-kill:")
        if found:
            fields = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
            if fields.get("oom_memcg") == cgroup_path:
                kills.append((int(fields["pid"]), fields["task"]))
    return kills


def mount_options(pid):
    """{mount point: its per-mount options} of the process's mounts."""
    out = {}
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            out[fields[4]] = set(fields[5].split(","))
    return out


def cpu_limit(pid):
    """The CFS quota of the process's cpu cgroup, in cores (the cgroup v1
    cpu controller, as on this hybrid kernel)."""
    with open(f"/proc/{pid}/cgroup") as f:
        v1 = [p for _, c, p in (line.rstrip("\n").split(":", 2) for line in f) if "cpu" in c.split(",")]
    assert v1, f"no cgroup v1 cpu controller for {pid}"
    d = Path("/sys/fs/cgroup/cpu") / v1[0].lstrip("/")
    return int((d / "cpu.cfs_quota_us").read_text()) / int((d / "cpu.cfs_period_us").read_text())
