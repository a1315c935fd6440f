"""The scripted MongoDB server (mockupdb) on 127.0.0.1: a standalone that
answers the handshake, ping and endSessions by itself, and the one loop
that answers the rest, on a thread of its own, by the command's name. The
test or benchmark that starts the server stops it (server.stop()) after
the loop's stop event is set."""

import threading

STANDALONE = {
    "ismaster": True,
    "minWireVersion": 0,
    "maxWireVersion": 13,
    "maxBsonObjectSize": 16777216,
    "maxMessageSizeBytes": 48000000,
    "maxWriteBatchSize": 100000,
}


def standalone():
    """A running scripted server: a standalone of wire version 13."""
    from mockupdb import MockupDB

    server = MockupDB(auto_ismaster=STANDALONE)
    server.autoresponds("ping")
    server.autoresponds("endSessions")
    server.run()
    return server


def make_replica_set_primary(server):
    """Makes the scripted server answer the handshake as the primary of the
    replica set "rs0", with sessions; returns its connection string."""
    from mockupdb import CommandBase

    host = f"127.0.0.1:{server.port}"
    server.autoresponds(
        CommandBase("ismaster"),
        {
            **STANDALONE,
            "isWritablePrimary": True,
            "secondary": False,
            "setName": "rs0",
            "setVersion": 1,
            "hosts": [host],
            "primary": host,
            "me": host,
            "logicalSessionTimeoutMinutes": 30,
        },
    )
    return f"mongodb://{host}/?replicaSet=rs0"


def serve(server, handlers, stop):
    """Answers every request of the scripted server until `stop` is set: a
    command named in `handlers` by handlers[name](request), any other with
    ok. A reply the connection no longer takes (closed under it, by the
    client or a proxy) is dropped. Returns the running thread."""

    def loop():
        while not stop.is_set():
            try:
                req = server.receives(timeout=0.5)
            except Exception:
                continue
            if req is None:  # nothing arrived within the timeout
                continue
            try:
                handler = handlers.get(req.command_name)
                if handler:
                    handler(req)
                else:
                    req.ok()
            except OSError:
                pass

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    return t


def update_id(req):
    """The _id an update request writes."""
    return req.doc["updates"][0]["q"]["_id"]


def answer_updates(server, respond, stop):
    """Answers every request of the scripted server: updates through
    respond(request, _id), everything else with ok."""
    return serve(server, {"update": lambda req: respond(req, update_id(req))}, stop)
