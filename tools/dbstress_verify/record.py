"""Reading the record of acknowledged writes that dbstress keeps when
acks_cfg.path is set. The layout is the one db/ack_record.h documents (the
contract); standard library only.

    header (4096 bytes): magic b"dbstress-acks\\0\\0\\0", version (u32, 1),
      header size (u32), slot count (u32), slot size (u32), start time (i64,
      Unix ms), pid (i64), database (256 bytes, NUL-padded), connection
      string with its password masked (3584 bytes, NUL-padded)
    slot i (32 bytes each, from the header's end): newest update_time (i64
      Unix ms), first update_time (i64), count (u64), 8 zero bytes

All integers little-endian."""

import os
import stat
import struct
from dataclasses import dataclass

MAGIC = b"dbstress-acks\0\0\0"
VERSION = 1
_FIXED = struct.Struct("<16sIIIIqq")
_DATABASE = (48, 256)
_URL = (304, 3584)
_SLOT = struct.Struct("<qqQ8x")
# dbstress keeps 8000 slots; a file larger than this many is no record it
# made, and is refused before it is read.
MAX_SLOTS = 1 << 20
MAX_SIZE = 4096 + MAX_SLOTS * _SLOT.size

_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


class RecordError(Exception):
    """The file cannot be read as a record of this version."""


@dataclass(frozen=True)
class Slot:
    newest: int  # update_time of the newest acknowledged write, Unix ms
    first: int  # update_time of the first acknowledged write, Unix ms
    count: int  # acknowledged writes; 0: none


@dataclass(frozen=True)
class Record:
    path: str
    start_ms: int
    pid: int
    database: str
    url: str  # the password masked
    slots: list  # of Slot, worker i at index i

    @property
    def acknowledged(self):
        return sum(s.count for s in self.slots)


def _text(data, field):
    offset, size = field
    return data[offset : offset + size].split(b"\0", 1)[0].decode("utf-8", errors="replace")


def parse(data, path="record"):
    """The Record in `data` (the file's bytes); RecordError when they are not
    a whole record of VERSION."""
    if len(data) < _FIXED.size or data[: len(MAGIC)] != MAGIC:
        raise RecordError(f"{path} is not a dbstress acknowledgement record (no magic number)")
    magic, version, header_size, count, slot_size, start_ms, pid = _FIXED.unpack_from(data)
    if version != VERSION:
        raise RecordError(f"{path} is a record of version {version}; this dbstress-verify reads version {VERSION}")
    if header_size < _URL[0] + _URL[1] or slot_size != _SLOT.size:
        raise RecordError(f"{path}: header size {header_size} or slot size {slot_size} is not version {VERSION}'s")
    want = header_size + count * slot_size
    if len(data) != want:
        raise RecordError(
            f"{path} is {len(data)} bytes; its header says {want} ({count} slots): "
            f"{'truncated' if len(data) < want else 'longer than a record'}"
        )
    slots = [Slot(*_SLOT.unpack_from(data, header_size + i * slot_size)) for i in range(count)]
    return Record(path, start_ms, pid, _text(data, _DATABASE), _text(data, _URL), slots)


def _not_regular(mode):
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def read_regular(path, error, max_size=None, larger_than=""):
    """The bytes of the regular file at `path`; `error(text)` (an exception
    class) for anything else, and for a file of more than `max_size` bytes
    (`larger_than` names that bound). Opened without waiting (O_NONBLOCK: a
    FIFO without a writer would hang a plain open), and checked on the
    descriptor it reads, so that what is read is what was checked."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = None
        if mode is not None and not stat.S_ISREG(mode):
            raise error(f"{path} is {_not_regular(mode)}, not a regular file") from None
        raise error(f"{path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise error(f"{path} is {_not_regular(st.st_mode)}, not a regular file")
        too_big = lambda size: error(f"{path} is {size} bytes, larger than {larger_than}")
        if max_size is not None and st.st_size > max_size:
            raise too_big(st.st_size)
        chunks, size = [], 0
        # To the end, which may have moved since fstat; never past the bound.
        while chunk := os.read(fd, 1 << 20 if max_size is None else min(1 << 20, max_size + 1 - size)):
            chunks.append(chunk)
            size += len(chunk)
            if max_size is not None and size > max_size:
                raise too_big(size)
    except OSError as e:
        raise error(f"{path}: {e.strerror}") from None
    finally:
        os.close(fd)
    return b"".join(chunks)


def read(path):
    """The Record of the file at `path`; RecordError when it cannot be read
    or is not one (not a regular file, or larger than a record of
    MAX_SLOTS slots)."""
    data = read_regular(path, RecordError, MAX_SIZE, f"any record ({MAX_SLOTS} slots at most)")
    return parse(data, path)
