"""Toxiproxy, built into .tools by scripts/setup.sh: network faults between
dbstress and a server, set through its HTTP API, and the faults the tests
and the benchmarks make with it (FAULTS). Started by the test or benchmark
that closes it."""

import http.client
import json
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from dbstress_testing.paths import TOOLS_BIN
from dbstress_testing.ports import free_port
from dbstress_testing.processes import stop_process
from dbstress_testing.waiting import wait_until

TOXIPROXY = Path(os.environ.get("TOXIPROXY_BIN", TOOLS_BIN / "toxiproxy-server"))

# The network faults, by name: each makes from its settings the toxics it
# adds, [(type, stream, attributes)]; None for "disabled", which turns the
# proxy itself off. Upstream is towards the server, downstream its answers.
FAULTS = {
    # Each answer held `latency` ms, give or take `jitter`.
    "latency": lambda latency, jitter: [("latency", "downstream", {"latency": latency, "jitter": jitter})],
    # Each connection carries `rate` KB/s towards the server.
    "bandwidth": lambda rate: [("bandwidth", "upstream", {"rate": rate})],
    # Data dropped both ways and connections left open: only the socket
    # timeout ends a write.
    "blackhole": lambda: [("timeout", "upstream", {"timeout": 0}), ("timeout", "downstream", {"timeout": 0})],
    # Each connection reset once data goes towards the server.
    "reset": lambda: [("reset_peer", "upstream", {"timeout": 0})],
    # The link gone: connections closed and new ones refused.
    "disabled": lambda: None,
    # Answers in small pieces, and a connection cut once `cut` bytes went
    # towards the server.
    "sliced": lambda cut: [
        ("slicer", "downstream", {"average_size": 64, "size_variation": 48, "delay": 200}),
        ("limit_data", "upstream", {"bytes": cut}),
    ],
}


def need_toxiproxy():
    if not TOXIPROXY.exists():
        pytest.fail(f"{TOXIPROXY} is missing: run scripts/setup.sh")


class Toxiproxy:
    """A Toxiproxy server on 127.0.0.1 with one proxy, "mongo", from a port of
    its own to `upstream_port`; faults are set through its HTTP API."""

    def __init__(self, upstream_port):
        self.api_port = free_port()
        self.port = free_port()
        self.upstream_port = upstream_port
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [str(TOXIPROXY), "-host", "127.0.0.1", "-port", str(self.api_port)],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
        )

        def answering():
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError(f"toxiproxy exited: {self.log.read()[-2000:]!r}")
            try:
                self._call("GET", "/version")
                return True
            except OSError:
                return False

        wait_until(answering, 15, f"toxiproxy's API on 127.0.0.1:{self.api_port}", every=0.05)
        self._call(
            "POST",
            "/proxies",
            {
                "name": "mongo",
                "listen": f"127.0.0.1:{self.port}",
                "upstream": f"127.0.0.1:{upstream_port}",
                "enabled": True,
            },
        )

    def _call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=5)
        try:
            conn.request(
                method,
                path,
                body=None if body is None else json.dumps(body),
                headers={"Content-Type": "application/json"},
            )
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
        self._call(
            "POST",
            "/proxies/mongo/toxics",
            {"name": name, "type": kind, "stream": stream, "toxicity": toxicity, "attributes": attributes},
        )

    def remove(self, name):
        self._call("DELETE", f"/proxies/mongo/toxics/{name}")

    def toxics(self):
        return self._call("GET", "/proxies/mongo/toxics")

    def enable(self, enabled):
        """Disabled, the proxy closes its connections and refuses new ones."""
        self._call("POST", "/proxies/mongo", {"enabled": enabled})

    def fault(self, name, **settings):
        """Makes the fault `name` of FAULTS with its settings; returns what
        ends it."""
        toxics = FAULTS[name](**settings)
        if toxics is None:
            self.enable(False)
            return lambda: self.enable(True)
        names = [f"{name}-{k}" for k in range(len(toxics))]
        for toxic, (kind, stream, attributes) in zip(names, toxics):
            self.add(toxic, kind, stream, **attributes)
        return lambda: [self.remove(toxic) for toxic in names]

    def close(self):
        stop_process(self.proc)
        self.log.close()
