"""db.json texts for a run."""

import json


def mongo_config(url, **fields):
    """A db.json text with url and the given fields of mongo_db_cfg. The
    heartbeat is left to the client unless given: an absent key means 0,
    which is refused."""
    cfg = {"url": url, "data_base": "stress", "heart_beat_interval": -1}
    cfg.update(fields)
    return json.dumps({"mongo_db_cfg": cfg})
