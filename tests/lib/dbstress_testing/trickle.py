"""Slow clients of a metrics endpoint: connections that each send one byte
of a request every so often, as an attacker holding the endpoint's places
would, and how long the endpoint let each one last."""

import selectors
import socket
import threading
import time


class Trickle:
    """`count` connections to the endpoint, each sending one byte of a
    request every `every` seconds from one thread, until the server closes
    it; `lives` gets, for each one the server closed, how long it lasted
    from its first byte."""

    def __init__(self, port, count, every):
        self.lives, self.open = [], 0
        self._stop = threading.Event()
        self._sel = selectors.DefaultSelector()
        request = b"GET /metrics HTTP/1.1\r\nX-Slow: " + b"x" * 16000
        now = self.started = time.monotonic()
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.setblocking(False)
            c.send(request[:1])
            self._sel.register(c, selectors.EVENT_READ, [now, 1])
        self.open = count
        self._request, self._every = request, every
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _closed(self, key):
        first, _ = key.data
        self.lives.append(time.monotonic() - first)
        self._sel.unregister(key.fileobj)
        key.fileobj.close()
        self.open -= 1

    def _run(self):
        next_byte = time.monotonic() + self._every
        while not self._stop.is_set() and self.open:
            for key, _ in self._sel.select(timeout=max(0.0, min(0.1, next_byte - time.monotonic()))):
                try:
                    gone = key.fileobj.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self._closed(key)
            if time.monotonic() >= next_byte:
                next_byte += self._every
                for key in list(self._sel.get_map().values()):
                    sent = key.data[1]
                    try:
                        key.fileobj.send(self._request[sent : sent + 1])
                        key.data[1] = sent + 1
                    except OSError:
                        self._closed(key)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()
