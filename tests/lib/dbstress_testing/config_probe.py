"""The binary's reading of db.json, through build/config_probe
(tests/probe/config_probe.cpp): one process answers text after text, so a
table or a generator of thousands of texts costs one start. Owned by the
test that opens it; one thread."""

import json
import subprocess

from dbstress_testing.paths import CONFIG_PROBE


def _unhex(value):
    if isinstance(value, dict):
        return {k: _unhex(v) for k, v in value.items()}
    if isinstance(value, str):
        return bytes.fromhex(value).decode("utf-8")  # the decoder's strings are UTF-8
    return value


class ConfigProbe:
    """read(text) -> {"stage", "error", "settings"}: what start-up makes of
    the bytes `text`, "settings" as plain data ({record: {key: value} or
    None}), None after a syntax error."""

    def __init__(self):
        assert CONFIG_PROBE.exists(), f"{CONFIG_PROBE} is missing: build the default preset"
        self.proc = subprocess.Popen([str(CONFIG_PROBE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def read(self, text):
        self.proc.stdin.write(b"%d\n" % len(text) + text)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"config_probe ended with status {self.proc.wait(10)}"
        answer = json.loads(line)
        settings = answer.get("settings")
        return {
            "stage": answer["stage"],
            "error": _unhex(answer["error"]),
            "settings": _unhex(settings) if settings is not None else None,
        }

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0
        self.proc.stdout.close()
