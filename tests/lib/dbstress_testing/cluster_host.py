"""What the one-node test cluster (cluster.py) changes on the machine outside
its own directory, taken down to what it was.

Snapshot() records, before the cluster starts, what it will touch: the
kernel settings the kubelet and the CNI bridge plugin set, the kubelet's
nft chains (KUBE-*, and the tables made to hold them), the kubelet's
cgroups (kubepods), the bridge plugin's interfaces, and the mounts and
files under the directories that the kubelet, containerd and CNI write
whatever their configuration says (HOST_DIRS). restore() puts the settings
back and removes the chains, tables, cgroups and files that were not there
(a directory once empty), and leftovers() lists whatever still differs,
together with any process of the cluster: the teardown fails on a non-empty
list. Only what is the cluster's is looked at and removed, so that the
tests running meanwhile (podman's pods, with cgroups and mounts of their
own) are left alone.

Only the thread that owns the cluster calls these."""

import json
import os
import subprocess
from pathlib import Path

# Written by the kubelet (device plugins, container log links), containerd
# (its shims' sockets, its "opt" plugin) and CNI (results cache), wherever
# their own directories are set.
HOST_DIRS = (
    "/var/lib/kubelet",
    "/var/log/containers",
    "/var/log/pods",
    "/run/containerd",
    "/var/lib/cni",
    "/run/netns",
    "/var/lib/containerd",
    "/opt/containerd",
    "/etc/cni",
    "/opt/cni",
    "/etc/kubernetes",
    "/var/lib/etcd",
)
# The kernel settings the kubelet sets (its "kernel tunables") and those
# the bridge plugin turns on.
SYSCTLS = (
    "vm/overcommit_memory",
    "vm/panic_on_oom",
    "kernel/panic",
    "kernel/panic_on_oops",
    "kernel/keys/root_maxkeys",
    "kernel/keys/root_maxbytes",
    "net/ipv4/ip_forward",
    "net/ipv6/conf/all/forwarding",
    "net/ipv4/conf/all/forwarding",
    "net/bridge/bridge-nf-call-iptables",
    "net/bridge/bridge-nf-call-ip6tables",
)
CGROUP_ROOT = Path("/sys/fs/cgroup")


def read_sysctls():
    out = {}
    for key in SYSCTLS:
        try:
            out[key] = Path("/proc/sys", key).read_text().strip()
        except OSError:
            pass
    return out


def _kube(chains):
    return {c for c in chains if c.startswith("KUBE-")}


def nft_chains():
    """{(family, table): set of chain names} of the nft ruleset."""
    run = subprocess.run(["nft", "-j", "list", "ruleset"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, f"nft list ruleset: {run.stderr}"
    tables = {}
    for item in json.loads(run.stdout or '{"nftables": []}')["nftables"]:
        if "table" in item:
            tables.setdefault((item["table"]["family"], item["table"]["name"]), set())
        elif "chain" in item:
            c = item["chain"]
            tables.setdefault((c["family"], c["table"]), set()).add(c["name"])
    return tables


def nft_new(before):
    """What the cluster added to the nft ruleset since `before`: the tables
    it made (its own, and those iptables made for the kubelet: with KUBE-*
    chains, besides the base chains that jump to them) and its chains in
    tables that were there: ([(family, table)], [(family, table, chain)])."""
    tables, chains = [], []
    for key, now in nft_chains().items():
        if key not in before:
            if _kube(now) or key[1].startswith("dbstress"):
                tables.append(key)
        else:
            chains += [(*key, c) for c in sorted(_kube(now - before[key]))]
    return tables, chains


def tree(path):
    """Every path under `path` (itself included), without following links."""
    found = set()
    top = Path(path)
    if not (top.exists() or top.is_symlink()):
        return found
    found.add(str(top))
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            found.add(os.path.join(dirpath, n))
    return found


def cgroups():
    """The kubelet's cgroup directories (kubepods...) in every hierarchy."""
    found = set()
    for top in CGROUP_ROOT.glob("*/kubepods*"):
        if top.is_dir():
            for dirpath, _, _ in os.walk(top):
                found.add(dirpath)
    return found


def mounts():
    """The mount points under HOST_DIRS."""
    with open("/proc/self/mountinfo") as f:
        points = {line.split()[4] for line in f}
    return {m for m in points if any(m == d or m.startswith(d + "/") for d in HOST_DIRS)}


def links():
    """The network interfaces of a cluster: its bridge (dbstress-...) and
    the pods' veth pairs."""
    return {n for n in os.listdir("/sys/class/net") if n.startswith(("veth", "dbstress-"))}


def processes_using(marks):
    """(pid, command line) of the processes whose command line names one of
    `marks` (the cluster's directory and binaries)."""
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit() or int(d.name) == os.getpid():
            continue
        try:
            cmd = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(m in cmd for m in marks):
            found.append((int(d.name), cmd.strip()))
    return found


def _nft(*args):
    subprocess.run(["nft", *args], capture_output=True, timeout=30)


class Snapshot:
    def __init__(self):
        self.sysctls = read_sysctls()
        self.nft = nft_chains()
        self.files = {d: tree(d) for d in HOST_DIRS}
        self.cgroups = cgroups()
        self.mounts = mounts()
        self.links = links()

    def to_json(self):
        return {
            "sysctls": self.sysctls,
            "nft": [[f, t, sorted(c)] for (f, t), c in self.nft.items()],
            "files": {d: sorted(p) for d, p in self.files.items()},
            "cgroups": sorted(self.cgroups),
            "mounts": sorted(self.mounts),
            "links": sorted(self.links),
        }

    @classmethod
    def from_json(cls, data):
        s = cls.__new__(cls)
        s.sysctls = data["sysctls"]
        s.nft = {(f, t): set(c) for f, t, c in data["nft"]}
        s.files = {d: set(p) for d, p in data["files"].items()}
        s.cgroups, s.mounts, s.links = set(data["cgroups"]), set(data["mounts"]), set(data["links"])
        return s

    def restore(self):
        """Puts back what the cluster changed; call once its processes have
        ended and its mounts are gone."""
        for key, value in self.sysctls.items():
            path = Path("/proc/sys", key)
            try:
                if path.read_text().strip() != value:
                    path.write_text(value)
            except OSError:
                pass
        tables, chains = nft_new(self.nft)
        for family, table in tables:
            _nft("delete", "table", family, table)
        for family, table, chain in chains:
            _nft("flush", "chain", family, table, chain)
        for family, table, chain in chains:
            _nft("delete", "chain", family, table, chain)
        for cg in sorted(cgroups() - self.cgroups, key=len, reverse=True):
            try:
                os.rmdir(cg)
            except OSError:
                pass
        for d, before in self.files.items():
            # Innermost first; a directory once it is empty.
            for p in sorted(tree(d) - before, key=lambda p: p.count("/"), reverse=True):
                path = Path(p)
                try:
                    if path.is_dir() and not path.is_symlink():
                        path.rmdir()
                    else:
                        path.unlink()
                except OSError:
                    pass

    def leftovers(self, marks):
        """What still differs from the snapshot, one line each."""
        out = [f"process {pid}: {cmd}" for pid, cmd in processes_using(marks)]
        out += [f"mount {m}" for m in sorted(mounts() - self.mounts)]
        out += [f"cgroup {c}" for c in sorted(cgroups() - self.cgroups)]
        out += [f"network interface {n}" for n in sorted(links() - self.links)]
        now = read_sysctls()
        out += [f"sysctl {k} = {now.get(k)} (was {v})" for k, v in self.sysctls.items() if now.get(k) != v]
        tables, chains = nft_new(self.nft)
        out += [f"nft table {f} {t}" for f, t in tables] + [f"nft chain {f} {t} {c}" for f, t, c in chains]
        for d, before in self.files.items():
            out += [f"file {p}" for p in sorted(tree(d) - before)]
        return out
