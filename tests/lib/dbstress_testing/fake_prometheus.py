"""A stand-in for Prometheus's query API on 127.0.0.1, for dbstress-watch
--prometheus: one dbstress instance whose samples come from a scripted
endpoint state (fake_metrics), a new sample every `every` seconds, and
modes that misbehave as a hostile or broken API would: samples that stop
while `up` stays 1 ("stale"), an answer that trickles ("trickle"), one too
big to read ("huge"), and answers of the wrong shape (SHAPES)."""

import json
import time
import urllib.parse

from dbstress_testing.fake_metrics import HttpStub, QuietHandler, advance, exposition, new_state

from dbstress_watch.scrape import read_exposition

TARGET = {"job": "dbstress", "instance": "127.0.0.1:9464", "pod": "dbstress-0-abcde"}
STEP = dict(started=10, succeeded=100, durations={0.0025: 100}, cpu=0.5)

# A wrong shape of the instant query's answer, by mode.
SHAPES = {
    "items_not_objects": lambda result: {"resultType": "vector", "result": [["not", "an", "object"]]},
    "data_list": lambda result: [result],
    "value_not_pair": lambda result: {
        "resultType": "vector",
        "result": [dict(r, value=r["value"][:1]) for r in result],
    },
    "nan_time": lambda result: {
        "resultType": "vector",
        "result": [dict(r, value=[float("nan"), r["value"][1]]) for r in result],
    },
    "value_text": lambda result: {
        "resultType": "vector",
        "result": [dict(r, value=[r["value"][0], "many"]) for r in result],
    },
}


class FakePrometheus:
    """Serves the API until stop(). `stop_after`: the samples stop after
    that many (the API keeps giving the last one, `up` stays 1)."""

    def __init__(self, mode="good", every=1.0, stop_after=None):
        self.mode, self.every, self.stop_after = mode, every, stop_after
        self.t0 = time.time()
        self.states = [new_state(started=100)]
        self.queries = 0
        self._stub = HttpStub(self._handler())
        self.port = self._stub.port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def sample(self):
        """The index of the newest sample now, its time and state."""
        n = int((time.time() - self.t0) / self.every)
        if self.stop_after is not None:
            n = min(n, self.stop_after - 1)
        while len(self.states) <= n:
            self.states.append(advance(self.states[-1], **STEP))
        return n, self.t0 + n * self.every, self.states[n]

    def writes_made(self):
        """The writes of the samples given so far."""
        return self.sample()[2]["succeeded"]

    def _answer(self, path, params):
        n, at, state = self.sample()
        if path == "/api/v1/targets":
            return {"activeTargets": [{"labels": TARGET, "lastError": "", "health": "up"}]}
        q = params.get("query", "")
        item = lambda metric, v: {"metric": {**metric}, "value": [at, repr(float(v))]}  # noqa: E731
        if q.startswith("last_over_time(dbstress_workers_target"):
            result = [item({**TARGET, "__name__": "dbstress_workers_target"}, state["target"])]
        elif q.startswith("{__name__=~"):
            values, _ = read_exposition(exposition(state))
            result = [item({**TARGET, "__name__": name, **dict(labels)}, v) for (name, labels), v in values.items()]
        elif q == "timestamp(dbstress_workers_started)":
            result = [item(TARGET, at)]
        elif q == "up":
            result = [item({**TARGET, "__name__": "up"}, 1)]
        else:
            result = []
        data = {"resultType": "vector", "result": result}
        if self.mode in SHAPES and q.startswith("{__name__=~"):
            data = SHAPES[self.mode](result)
        return data

    def _handler(self):
        fake = self

        class Handler(QuietHandler):
            def do_GET(self):
                fake.queries += 1
                parts = urllib.parse.urlsplit(self.path)
                params = dict(urllib.parse.parse_qsl(parts.query))
                body = json.dumps({"status": "success", "data": fake._answer(parts.path, params)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if fake.mode == "huge":
                    self.send_header("Connection", "close")
                    self.end_headers()
                    chunk = b" " * (1 << 20)
                    try:
                        for _ in range(200):  # 200 MiB of white space before the answer
                            self.wfile.write(chunk)
                        self.wfile.write(body)
                    except OSError:
                        pass  # the watch gave up on it
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    if fake.mode == "trickle":
                        for i in range(len(body)):
                            time.sleep(0.2)
                            self.wfile.write(body[i : i + 1])
                            self.wfile.flush()
                    else:
                        self.wfile.write(body)
                except OSError:
                    pass

        return Handler

    def stop(self):
        self._stub.close()
