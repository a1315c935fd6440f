"""A stand-in for dbstress's metrics endpoint: an HTTP server on 127.0.0.1
that serves the same families in the text exposition format, written by the
Prometheus client library from a state the test scripts. Each GET /metrics
serves the next state of the script (the last one repeats), so the figures
between two scrapes are known exactly. HttpStub is the server under it and
under the other stand-ins (fake_prometheus)."""

import copy
import http.server
import socket
import threading
import time

from prometheus_client.core import CollectorRegistry, CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily
from prometheus_client.exposition import CONTENT_TYPE_LATEST, generate_latest

from dbstress_testing.metrics import FAILURE_KINDS


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that logs nothing (the stand-ins' handlers)."""

    def log_message(self, *a):
        pass


class HttpStub:
    """An HTTP server on 127.0.0.1:`port` (0: a free one) answering with
    `handler`, a request each in a daemon thread, until close()."""

    def __init__(self, handler, port=0):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


BOUNDS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60)
HISTOGRAMS = (
    "dbstress_write_duration_seconds",
    "dbstress_write_call_duration_seconds",
    "dbstress_connection_wait_seconds",
    "dbstress_sleep_lateness_seconds",
)


def new_state(**kw):
    """A state: counters, gauges, and per histogram the count of observations
    in each bucket (not cumulative; index len(BOUNDS) is +Inf) and their sum."""
    s = dict(
        started=0,
        target=8000,
        succeeded=0,
        failed=0,
        failures={k: 0 for k in FAILURE_KINDS},
        waiting=0,
        in_flight=0,
        pool_threads=2,
        threads=5,
        rss=150e6,
        vms=400e6,
        cpu=0.0,
        open_fds=12,
        max_fds=1048576,
        start_time=1.7e9,
        hist={h: [0] * (len(BOUNDS) + 1) for h in HISTOGRAMS},
        sums={h: 0.0 for h in HISTOGRAMS},
    )
    s.update(kw)
    return s


def advance(state, started=0, succeeded=0, failed=None, durations=None, cpu=0.0, **gauges):
    """The next state: `failed` maps a kind to a count, `durations` a bucket
    upper bound (or "+Inf") to a count of new writes there, counted at the
    bound for the sum."""
    s = copy.deepcopy(state)
    s["started"] += started
    s["succeeded"] += succeeded
    for kind, n in (failed or {}).items():
        s["failures"][kind] += n
        s["failed"] += n
    h = s["hist"]["dbstress_write_duration_seconds"]
    for le, n in (durations or {}).items():
        i = len(BOUNDS) if le == "+Inf" else BOUNDS.index(le)
        h[i] += n
        s["sums"]["dbstress_write_duration_seconds"] += n * (BOUNDS[i] if i < len(BOUNDS) else 100.0)
    s["cpu"] += cpu
    s.update(gauges)
    return s


class _Collector:
    def __init__(self, state):
        self.state = state

    def collect(self):
        s = self.state
        g = GaugeMetricFamily
        yield g("dbstress_workers_started", "Workers started so far.", value=s["started"])
        yield g("dbstress_workers_target", "Workers the run starts in all.", value=s["target"])
        c = CounterMetricFamily("dbstress_writes", "Writes by outcome.", labels=["outcome"])
        c.add_metric(["succeeded"], s["succeeded"])
        c.add_metric(["failed"], s["failed"])
        yield c
        c = CounterMetricFamily("dbstress_write_failures", "Failed writes by kind.", labels=["kind"])
        for k in FAILURE_KINDS:
            c.add_metric([k], s["failures"][k])
        yield c
        for name in HISTOGRAMS:
            h = HistogramMetricFamily(name, "Seconds.")
            cum, buckets = 0, []
            for i, n in enumerate(s["hist"][name]):
                cum += n
                buckets.append((repr(float(BOUNDS[i])) if i < len(BOUNDS) else "+Inf", cum))
            h.add_metric([], buckets, s["sums"][name])
            yield h
        yield g("dbstress_writes_waiting", "Writes waiting for a connection.", value=s["waiting"])
        yield g("dbstress_writes_in_flight", "Writes inside the client call.", value=s["in_flight"])
        yield g("dbstress_pool_threads", "Pool threads.", value=s["pool_threads"])
        yield g("process_resident_memory_bytes", "Resident memory.", value=s["rss"])
        yield g("process_virtual_memory_bytes", "Virtual memory.", value=s["vms"])
        yield CounterMetricFamily("process_cpu_seconds", "CPU seconds.", value=s["cpu"])
        yield g("process_open_fds", "Open descriptors.", value=s["open_fds"])
        yield g("process_max_fds", "Descriptor limit.", value=s["max_fds"])
        yield g("process_threads", "Threads.", value=s["threads"])
        yield g("process_start_time_seconds", "Start time.", value=s["start_time"])


def exposition(state):
    reg = CollectorRegistry(auto_describe=False)
    reg.register(_Collector(state))
    return generate_latest(reg).decode()


class FakeEndpoint:
    """Serves `script` (a list of states) one state per scrape. `mode` makes
    it misbehave: "html" (a web page), "404", "other" (Prometheus text of
    some other program), "hangup" (closes without an answer), "silent"
    (answers only after 3 s)."""

    def __init__(self, script):
        self.script = list(script)
        self.mode = "metrics"
        self.scrapes = 0
        self.requests = 0  # of any kind, in any mode
        self.served = []  # the texts served, in order
        self.port = None
        self._stub = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/metrics"

    def _handler(self):
        fake = self

        class Handler(QuietHandler):
            def do_GET(self):
                fake.requests += 1
                if fake.mode == "silent":
                    time.sleep(3)
                    return
                if fake.mode == "hangup":
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                if self.path.split("?")[0] != "/metrics" or fake.mode == "404":
                    self.send_error(404)
                    return
                if fake.mode == "html":
                    body, ctype = b"<html><body>It works!</body></html>\n", "text/html"
                elif fake.mode == "other":
                    body, ctype = b"# TYPE go_goroutines gauge\ngo_goroutines 12\n", CONTENT_TYPE_LATEST
                else:
                    state = fake.script[min(fake.scrapes, len(fake.script) - 1)]
                    fake.scrapes += 1
                    text = exposition(state)
                    fake.served.append(text)
                    body, ctype = text.encode(), CONTENT_TYPE_LATEST
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler

    def start(self, port=None):
        """Listens on `port` (a free one the first time) and serves."""
        self._stub = HttpStub(self._handler(), port or self.port or 0)
        self.port = self._stub.port
        return self

    def stop(self):
        """Stops listening: scrapes are refused until start() again."""
        if self._stub:
            self._stub.close()
            self._stub = None


def ramp_script(steps, per_step, first=None):
    """`steps` states after `first`, each advanced by the same step."""
    states = [first or new_state(started=100)]
    for _ in range(steps):
        states.append(advance(states[-1], **per_step))
    return states
