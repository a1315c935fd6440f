"""Runs a companion command's entry and turns a missing third-party module
into one line that names the Debian package to install, with exit status 1,
instead of a traceback.

DEBIAN_PACKAGES maps each module the tools import from outside the standard
library to the Debian package that provides it; the dbstress-tools package
depends on the same packages (cmake/install.cmake). A missing module that is
not in the table (one of the tools' own, say) is not the user's to install:
its error propagates unchanged. This module itself uses the standard library
only, so it works on any python3."""

import importlib
import sys

DEBIAN_PACKAGES = {
    "bson": "python3-bson",
    "matplotlib": "python3-matplotlib",
    "prometheus_client": "python3-prometheus-client",
    "pymongo": "python3-pymongo",
    "rich": "python3-rich",
}

MISSING_STATUS = 1


def missing_message(prog, error):
    """The line for `error` (a ModuleNotFoundError), or None when its module
    is not one of DEBIAN_PACKAGES."""
    top = (error.name or "").partition(".")[0]
    package = DEBIAN_PACKAGES.get(top)
    if package is None:
        return None
    return f"{prog}: the Python module {top} is missing: install {package}"


def run(prog, entry, missing_status=MISSING_STATUS):
    """Imports `entry` ("package.module:function") and returns what the
    function returns. A module of the table missing at import time or later,
    as the function imports on demand, ends it with the line on standard
    error and `missing_status`."""
    module, _, function = entry.partition(":")
    try:
        return getattr(importlib.import_module(module), function)()
    except ModuleNotFoundError as e:
        line = missing_message(prog, e)
        if line is None:
            raise
        print(line, file=sys.stderr)
        return missing_status
