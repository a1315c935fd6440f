#!/usr/bin/env python3
"""A scripted MongoDB standalone on 127.0.0.1 that acknowledges at once, for
benchmarks: it answers the handshake (OP_QUERY or OP_MSG hello / isMaster),
ping, endSessions and every update ({ok: 1, n: 1}) without decoding the
update's documents, so that it stays far from being the bottleneck. It
stores nothing.

As a module: FastServer(port=0).start() runs it on a thread of its own
(asyncio loop); .uri, .updates, .stall() (stop answering updates; they are
read and left unanswered), .cpu_seconds() (the server thread's CPU time) and
.stop(). FastServer(record=f) also calls f(_id, update_time) on the server
thread for every update, with the first statement's q._id and its
$set.update_time (milliseconds since the epoch, or None where absent); these
are found in the message bytes by their element headers, without decoding.
Run directly it serves until interrupted and prints its CPU per update at
the end.
"""

import asyncio
import socket
import struct
import sys
import threading
import time

import bson

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
HEADER = struct.Struct("<iiii")

HELLO = {
    "ismaster": True,
    "isWritablePrimary": True,
    "helloOk": True,
    "minWireVersion": 0,
    "maxWireVersion": 13,
    "maxBsonObjectSize": 16777216,
    "maxMessageSizeBytes": 48000000,
    "maxWriteBatchSize": 100000,
    "ok": 1.0,
}
UPDATE_OK = bson.encode({"n": 1, "nModified": 1, "ok": 1.0})
PLAIN_OK = bson.encode({"ok": 1.0})


ID_INT64 = b"\x12_id\x00"  # the element header of an int64 _id
UPDATE_TIME = b"\x09update_time\x00"  # of a datetime update_time
INT32 = struct.Struct("<i")
INT64 = struct.Struct("<q")


def first_statement(msg):
    """(start, end) in msg of the first document of the OP_MSG "updates"
    document sequence, or of the whole message when the statements are in
    the body instead."""
    offset, end = 4, len(msg) - (4 if INT32.unpack_from(msg, 0)[0] & 1 else 0)
    while offset < end:
        size = INT32.unpack_from(msg, offset + 1)[0]
        if msg[offset] == 1 and msg.startswith(b"updates\x00", offset + 5) and size > 12:
            start = offset + 13
            return start, start + INT32.unpack_from(msg, start)[0]
        offset += 1 + size
    return 0, end


def update_id_and_time(msg):
    """(_id, update_time) of the first update statement, either None where
    absent. The first int64 _id of a statement is its q._id (q comes first),
    and the first datetime update_time after it is in its $set; both are
    found by their element headers, never decoding or copying the payload."""
    start, end = first_statement(msg)
    _id = ut = None
    i = msg.find(ID_INT64, start, end)
    if i >= 0:
        _id = INT64.unpack_from(msg, i + len(ID_INT64))[0]
        # update_time follows the payload: look in the statement's last
        # bytes first (a find over the whole payload costs tens of us).
        j = msg.find(UPDATE_TIME, max(i, end - 128), end)
        if j < 0:
            j = msg.find(UPDATE_TIME, i, end)
        if j >= 0:
            ut = INT64.unpack_from(msg, j + len(UPDATE_TIME))[0]
    return _id, ut


def first_key(doc, offset=0):
    """The first key of the BSON document at doc[offset:]."""
    start = offset + 5
    return doc[start : doc.index(b"\x00", start)].decode()


class FastServer:
    def __init__(self, port=0, record=None):
        self.port = port
        self.record = record
        self.updates = 0
        self.stalled = False
        self._parked = []  # writers of stalled updates, kept open
        self._loop = None
        self._server = None
        self._thread = None
        self._thread_id = None
        self._ready = threading.Event()

    @property
    def uri(self):
        return f"mongodb://127.0.0.1:{self.port}/"

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)
        return self

    def stall(self):
        self.stalled = True

    def stop(self):
        if self._loop:

            async def shutdown():
                tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)

            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
            self._loop.call_soon_threadsafe(self._loop.stop)
        if self._thread:
            self._thread.join(10)

    def cpu_seconds(self):
        """CPU time of the server's thread (user + system)."""
        try:
            with open(f"/proc/self/task/{self._thread_id}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            import os

            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, TypeError):
            return float("nan")

    def _run(self):
        self._thread_id = threading.get_native_id()
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        self.port = sock.getsockname()[1]
        sock.listen(4096)
        self._server = self._loop.run_until_complete(asyncio.start_server(self._serve, sock=sock, limit=1 << 20))
        self._ready.set()
        try:
            self._loop.run_forever()
        finally:
            self._server.close()

    def _reply(self, writer, request_id, op, body):
        if op == OP_QUERY:
            payload = struct.pack("<iqii", 0, 0, 0, 1) + body
            writer.write(HEADER.pack(16 + len(payload), 0, request_id, OP_REPLY) + payload)
        else:
            payload = b"\x00\x00\x00\x00\x00" + body
            writer.write(HEADER.pack(16 + len(payload), 0, request_id, OP_MSG) + payload)

    async def _serve(self, reader, writer):
        writer.transport.set_write_buffer_limits(high=1 << 20)
        try:
            while True:
                head = await reader.readexactly(16)
                length, request_id, _, op = HEADER.unpack(head)
                msg = await reader.readexactly(length - 16)
                if op == OP_MSG:
                    # flagBits, then the kind-0 section holding the command.
                    offset = 4
                    while msg[offset] != 0:
                        size = struct.unpack_from("<i", msg, offset + 1)[0]
                        offset += 1 + size
                    name = first_key(msg, offset + 1)
                elif op == OP_QUERY:
                    end = msg.index(b"\x00", 4)
                    name = first_key(msg, end + 1 + 8)
                else:
                    return
                lname = name.lower()
                if lname in ("ismaster", "hello"):
                    hello = dict(HELLO, localTime=int(time.time() * 1000), connectionId=id(writer) & 0x7FFFFFFF)
                    self._reply(writer, request_id, op, bson.encode(hello))
                elif lname == "update":
                    self.updates += 1
                    if self.record and op == OP_MSG:
                        self.record(*update_id_and_time(msg))
                    if self.stalled:
                        self._parked.append(writer)
                        continue
                    self._reply(writer, request_id, op, UPDATE_OK)
                else:
                    self._reply(writer, request_id, op, PLAIN_OK)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if writer not in self._parked:
                writer.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 27017
    server = FastServer(port).start()
    print(f"serving on {server.uri}", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    cpu = server.cpu_seconds()
    n = max(server.updates, 1)
    print(f"fast server: {server.updates} updates, {cpu * 1e6 / n:.1f} us of CPU per update")


if __name__ == "__main__":
    main()
