"""What /proc says of a process (its status fields, threads, descriptors,
CPU time, sockets) and of this machine's TCP sockets. Each call reads anew;
a process that has ended raises FileNotFoundError."""

import os
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")
LISTEN, ESTABLISHED = "0A", "01"  # the states of /proc/net/tcp


def proc_status(pid):
    """/proc/PID/status as {field: value as written}, e.g. "VmRSS": "1234 kB"."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def kib(v):
    """The number of a status field in kB ("1234 kB")."""
    return int(v.split()[0])


def threads(pid):
    return int(proc_status(pid)["Threads"])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """User and system CPU seconds of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def socket_inodes(pid):
    """The inodes of the process's open sockets."""
    out = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(target[len("socket:[") : -1])
    return out


def tcp_sockets(families=("tcp", "tcp6")):
    """This machine's TCP sockets as (local address, remote address, state,
    inode), addresses as /proc/net/tcp writes them (hex, "0100007F:1F90")."""
    for family in families:
        with open(f"/proc/net/{family}") as f:
            next(f)
            for line in f:
                cols = line.split()
                yield cols[1], cols[2], cols[3], cols[9]


def listening_ports():
    """The TCP ports in LISTEN state on this machine (IPv4 and IPv6)."""
    return {int(local.rsplit(":", 1)[1], 16) for local, _, state, _ in tcp_sockets() if state == LISTEN}


def listening_inodes():
    """The inodes of the TCP sockets in LISTEN state (IPv4 and IPv6)."""
    return {inode for _, _, state, inode in tcp_sockets() if state == LISTEN}


def established_connections(port, pid=None):
    """How many TCP connections to 127.0.0.1:port are established (client
    side); with pid, only those of that process's sockets."""
    inodes = socket_inodes(pid) if pid is not None else None
    remote_want = f"0100007F:{port:04X}"
    return sum(
        1
        for _, remote, state, inode in tcp_sockets(("tcp",))
        if state == ESTABLISHED and remote == remote_want and (inodes is None or inode in inodes)
    )


def children(pid):
    """The pids of the process's children (of all its threads)."""
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(c) for c in (task / "children").read_text().split()]
        except FileNotFoundError:
            pass
    return out


def program_of(pid, name):
    """`pid` when its command is `name`, else its child of that name (as an
    init that is a container's PID 1 runs its program), else None."""
    try:
        if Path(f"/proc/{pid}/comm").read_text().strip() == name:
            return pid
        for child in children(pid):
            if Path(f"/proc/{child}/comm").read_text().strip() == name:
                return child
    except OSError:
        pass
    return None
