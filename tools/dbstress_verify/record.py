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

import struct
from dataclasses import dataclass

MAGIC = b"dbstress-acks\0\0\0"
VERSION = 1
_FIXED = struct.Struct("<16sIIIIqq")
_DATABASE = (48, 256)
_URL = (304, 3584)
_SLOT = struct.Struct("<qqQ8x")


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
    return data[offset:offset + size].split(b"\0", 1)[0].decode("utf-8", errors="replace")


def parse(data, path="record"):
    """The Record in `data` (the file's bytes); RecordError when they are not
    a whole record of VERSION."""
    if len(data) < _FIXED.size or data[:len(MAGIC)] != MAGIC:
        raise RecordError(f"{path} is not a dbstress acknowledgement record (no magic number)")
    magic, version, header_size, count, slot_size, start_ms, pid = _FIXED.unpack_from(data)
    if version != VERSION:
        raise RecordError(f"{path} is a record of version {version}; this dbstress-verify reads version {VERSION}")
    if header_size < _URL[0] + _URL[1] or slot_size != _SLOT.size:
        raise RecordError(f"{path}: header size {header_size} or slot size {slot_size} is not version {VERSION}'s")
    want = header_size + count * slot_size
    if len(data) != want:
        raise RecordError(f"{path} is {len(data)} bytes; its header says {want} ({count} slots): "
                          f"{'truncated' if len(data) < want else 'longer than a record'}")
    slots = [Slot(*_SLOT.unpack_from(data, header_size + i * slot_size)) for i in range(count)]
    return Record(path, start_ms, pid, _text(data, _DATABASE), _text(data, _URL), slots)


def read(path):
    """The Record of the file at `path`; RecordError when it cannot be read
    or is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise RecordError(f"{path}: {e.strerror}") from None
    return parse(data, path)
