"""The findings of `dbstress-config check`: what a db.json that dbstress
takes still gets wrong. Pure functions of a dbstress_tools.dbconf Reading;
the caller owns what it gets.

A finding is a setting that will not do what its writer meant: a key
dbstress does not know (skipped, so its setting is lost), a key given twice
(the last one wins), a value that makes every write fail, credentials that
are not sent or are missing, no metrics endpoint for a watch that is
planned. A note is worth knowing and wrong for no one (no pool limit, no
record of acknowledged writes)."""

from dataclasses import dataclass

from dbstress_tools import dbconf


@dataclass
class Finding:
    text: str
    line: int = 0  # where in the file, when one place is meant; 0: none
    column: int = 0

    def where(self):
        return f"line {self.line}, column {self.column}: " if self.line else ""


def distance(a, b):
    """The edit distance (insertions, deletions, substitutions) of a and b."""
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def nearest(key, known):
    """The key of `known` nearest to `key` ignoring case: the least edit
    distance, the first in declaration order among equals."""
    folded = key.lower()
    return min(known, key=lambda k: distance(folded, k))


def _path(object_path, key):
    return f"{object_path}.{key}" if object_path else key


def key_findings(keys):
    """Unknown keys, each with the nearest known one, and keys given twice."""
    out, seen = [], {}
    for k in keys:
        name = _path(k.object_path, k.key)
        if k.selected is None:
            known = dbconf.RECORDS[k.object_path][1] if k.object_path else dbconf.ROOT_KEYS
            near = nearest(k.key, known)
            text = (
                f"{_shown(name)} is not a key dbstress knows, and is skipped: the nearest known key is "
                f"{_path(k.object_path, near)}"
            )
            elsewhere = [r for r, (_, fields) in dbconf.RECORDS.items() if k.key.lower() in fields]
            if not k.object_path and elsewhere:
                text += f" ({k.key.lower()} is a key of {elsewhere[0]})"
            out.append(Finding(text, k.line, k.column))
            continue
        selected = _path(k.object_path, k.selected)
        if selected in seen and not (k.object_path == "" and k.selected in dbconf.ROOT_KEYS):
            first = seen[selected]
            out.append(
                Finding(
                    f"{selected} is given again (first at line {first.line}, column {first.column}): "
                    "the last one wins",
                    k.line,
                    k.column,
                )
            )
        seen.setdefault(selected, k)
    return out


def _shown(text):
    """A text from the file as it can be shown on one line of a terminal."""
    return "".join(c if c.isprintable() else f"\\u{ord(c):04x}" for c in text)


def setting_findings(settings, watch):
    """What the settings, as dbstress will hold them, get wrong; `watch`:
    dbstress-watch will read the run."""
    out = []
    m = settings.mongo
    if m is not None:
        if not m.data_base:
            out.append(
                Finding(
                    "mongo_db_cfg.data_base is empty: start-up passes, and every write then fails "
                    'with "the database name is empty"'
                )
            )
        if m.use_auth and not (m.user_name and m.password):
            missing = " and ".join(k for k, v in (("user_name", m.user_name), ("password", m.password)) if not v)
            out.append(
                Finding(
                    f"mongo_db_cfg.use_auth is true with no {missing}: the server refuses the credential at start-up"
                )
            )
        if not m.use_auth and (m.user_name or m.password):
            out.append(Finding("mongo_db_cfg.use_auth is not true: user_name and password are not sent"))
    if watch:
        if settings.metrics is None:
            out.append(
                Finding("no metrics_cfg: dbstress serves no metrics endpoint, and dbstress-watch has nothing to read")
            )
        elif not settings.metrics.listen_addr:
            out.append(Finding("metrics_cfg.listen_addr is empty: dbstress-watch has no endpoint to read"))
    return out


def notes(settings, watch):
    """What is worth knowing and is not wrong."""
    out = []
    m = settings.mongo
    if m is not None and m.max_pool_size == 0:
        out.append(
            "mongo_db_cfg.max_pool_size is 0 or absent: no limit on the connections (see the sizing "
            "advice in docs/running-many.md)"
        )
    if not watch and (settings.metrics is None or not settings.metrics.listen_addr):
        out.append("no metrics endpoint (metrics_cfg.listen_addr): give --watch if a watch is planned")
    if settings.acks is None or not settings.acks.path:
        out.append("no record of acknowledged writes (acks_cfg.path): dbstress-verify will have nothing to check")
    return out


def findings(reading, watch=False):
    """Every finding of a Reading dbstress takes, or would refuse only for
    its client options: the keys', then the settings'."""
    out = key_findings(reading.keys)
    if reading.settings is not None:
        out += setting_findings(reading.settings, watch)
    return out


def mask_url(url):
    """`url` with the password of its user information masked, also one
    written without its percent-encoding: everything from the first ':'
    after the scheme's "//" to the last '@' (a later '@' in the options
    masks more, never less)."""
    scheme, sep, rest = url.partition("://")
    at = rest.rfind("@")
    if not sep or at < 0 or ":" not in rest[:at]:
        return url
    user = rest[:at].partition(":")[0]
    return f"{scheme}://{user}:{dbconf.MASK}{rest[at:]}"


def shown_settings(settings):
    """(name, value as shown) of every setting as dbstress will hold it, the
    passwords masked: the record's and the url's."""
    rows = []
    secret = settings.mongo.password if settings.mongo is not None else ""
    for name, record in dbconf.as_dict(settings).items():
        if record is None:
            rows.append((name, "none"))
            continue
        for key, value in record.items():
            if key == dbconf.SECRET_KEY:
                value = dbconf.MASK if value else ""
            elif key == "url":
                value = mask_url(value)
            if isinstance(value, str) and secret and key != dbconf.SECRET_KEY:
                value = value.replace(secret, dbconf.MASK)  # wherever else it was put
            if isinstance(value, bool):
                value = "true" if value else "false"
            elif isinstance(value, str):
                value = '"' + _shown(value.replace("\\", "\\\\").replace('"', '\\"')) + '"'
            rows.append((f"{name}.{key}", str(value)))
    return rows
