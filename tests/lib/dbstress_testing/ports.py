"""Free ports on 127.0.0.1 for the servers a test starts.

The tests run several files at once (pytest-xdist), and many take a port
for a server they start later, or for a "no server there" case, and leave
it closed meanwhile. Port 0 would let the kernel give that port to another
test's server in the meantime, so each worker walks a range of its own
instead, below the kernel's ephemeral ports (which port 0 and outgoing
connections take), from a random start (another test run on the machine
walks elsewhere), and gives no port twice in a span's worth of calls. Any
thread may call."""

import itertools
import os
import random
import socket
import threading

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


def free_ports_in_a_row(n):
    """The first of `n` consecutive free ports."""
    for _ in range(50):
        base = free_port()
        try:
            socks = []
            for port in range(base, base + n):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError(f"no {n} free ports in a row")
