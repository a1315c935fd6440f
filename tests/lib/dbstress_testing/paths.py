"""Where the tree is and the programs built from it: the binary, the probe
that drives the library with smaller plans, and the probe that reads db.json
texts as start-up does. An environment variable names another build of
each."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BINARY = Path(os.environ.get("DBSTRESS_BIN", ROOT / "build" / "dbstress"))
PROBE = Path(os.environ.get("WRITE_PROBE_BIN", ROOT / "build" / "write_probe"))
CONFIG_PROBE = Path(os.environ.get("CONFIG_PROBE_BIN", ROOT / "build" / "config_probe"))
# The test servers and tools scripts/setup.sh builds.
TOOLS_BIN = ROOT / ".tools" / "bin"
