"""The watch's results files (--summary-json, --junit, --report's three):
each name checked when the watch starts, before anything is watched, and
each file written whole or not at all: to a temporary file in the same
directory, then renamed into place, so that a reader never sees half a
file and a symbolic link or special file at the name is never written
through. Called from the watch's one thread."""

import os
import stat
import tempfile
from pathlib import Path

from .escape import shown


def report_paths(name):
    """The three files of a report named `name`: a trailing .png, .html or
    .csv is dropped and each is written beside the others."""
    p = Path(name)
    if p.suffix.lower() in (".png", ".html", ".csv"):
        p = p.with_suffix("")
    return {ext: p.with_name(p.name + "." + ext) for ext in ("png", "html", "csv")}


class BadOutput(ValueError):
    """A results file that cannot be written; str() says why, in one line."""


def check_text(text, what):
    """BadOutput when the name `text` (`what` names its option) is empty or
    names a directory by its form (`/`, `dir/.`, `dir/`)."""
    if not text:
        raise BadOutput(f"{what}: an empty name")
    if text.endswith(("/", "/.", "/..")) or text in (".", "..") or "\0" in text:
        raise BadOutput(f"{what} {shown(text)}: names a directory, not a file")


def check_name(text, what):
    """The path of results file `text` (`what` names its option), checked:
    BadOutput when it is empty, names a directory, or names something
    other than a regular file, or its directory cannot be one."""
    check_text(text, what)
    path = Path(text)
    check_file(path, what)
    return path


def check_report(text):
    """The report's name checked: a name (not a directory by its form)
    whose three files can be written. The name is their common stem, so a
    directory of that name beside them is no obstacle (`--report run1`
    next to the work directory run1 writes run1.png, run1.html and
    run1.csv)."""
    check_text(text, "--report")
    for path in report_paths(text).values():
        check_file(path, "--report")


def check_file(path, what):
    """BadOutput when `path` exists as something other than a regular file
    (a symbolic link is not followed), or the nearest of its directories
    that exists is not a directory."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        pass
    except OSError as e:
        raise BadOutput(f"{what} {shown(path)}: {e.strerror}") from None
    else:
        if stat.S_ISDIR(st.st_mode):
            raise BadOutput(f"{what} {shown(path)}: is a directory, not a file")
        if not stat.S_ISREG(st.st_mode):
            kind = "a symbolic link" if stat.S_ISLNK(st.st_mode) else "not a regular file"
            raise BadOutput(f"{what} {shown(path)}: is {kind}; the watch writes only regular files")
    parent = path.absolute().parent
    while not parent.exists() and not parent.is_symlink() and parent != parent.parent:
        parent = parent.parent
    if not parent.is_dir():
        raise BadOutput(f"{what} {shown(path)}: {shown(parent)} is not a directory")


def write(path, data, what="file"):
    """Writes `data` (str as UTF-8, or bytes) to `path` whole: a temporary
    file beside it, renamed into place. OSError or BadOutput when it
    cannot; then nothing is left at the name that was not there."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    check_file(path, what)
    if isinstance(data, str):
        data = data.encode("utf-8")
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name[:100]}.", suffix=".tmp")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
