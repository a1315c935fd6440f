"""A scrape of a /metrics endpoint on 127.0.0.1, read by the companion
tools' parser (the Prometheus client library's), and the failure kinds its
dbstress_write_failures_total counts."""

import urllib.request

from dbstress_watch.scrape import read_exposition

# The kind label of dbstress_write_failures_total, as the binary names them
# (db/mongodb/write_metrics.h, kFailureKinds), in that order.
FAILURE_KINDS = ("server_selection", "network", "command", "write", "refused")


def scrape_metrics(port, timeout=3):
    """The samples of the endpoint at 127.0.0.1:port as {"name{label=\"value\"}":
    float}, labels sorted."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
        values, _ = read_exposition(r.read().decode())
    return {
        name + ("{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}" if labels else ""): v
        for (name, labels), v in values.items()
    }
