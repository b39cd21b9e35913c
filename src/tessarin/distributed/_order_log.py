"""The add-order log of a live shard directory: the places in the add order of the
documents each add sends the shard, written before the add itself reaches the
shard's index (and its change log).

A record is written before the index change it describes, so a shard that dies
between the two leaves a record whose add never happened (or was refused). Replay
tells the two apart from the index itself: each record carries a bound, one above
every local chunk id the shard's live chunks had when it was written. The add it
describes gives its documents chunk ids at or above the bound, and every older
chunk of those documents lies below it. So a live chunk takes its order from the
last record for its document whose bound is at or below the chunk's id, and a
record whose add never happened names no live chunk at all. Replaying a record
twice gives what once gives, which lets a checkpoint write the order table first
and empty the log after.

Format, little-endian: the magic ``TSAOLOG1``, then records of
``u32 payload length, u32 CRC-32 (zlib) of the length and the payload, payload``;
a payload is ``u64 bound, u32 count``, then per document ``u64 order, u32 length``
and the id as UTF-8. A torn last record (a crash during its append) is cut off at
open; any other damage is a `CorruptIndexError` naming the offset.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Sequence

from tessarin._native import CorruptIndexError, PersistenceError
from tessarin.distributed._directory import _fsync_directory

#: In each live shard's index directory: the add-order log beside its change log.
ORDER_LOG = "add_order.log"
_MAGIC = b"TSAOLOG1"
_FRAME = struct.Struct("<II")
_BOUND = struct.Struct("<QI")
_ENTRY = struct.Struct("<QI")


def _encode(bound: int, document_ids: Sequence[str], orders: Sequence[int]) -> bytes:
    parts = [_BOUND.pack(bound, len(document_ids))]
    for document_id, order in zip(document_ids, orders, strict=True):
        raw = document_id.encode("utf-8", "surrogatepass")
        parts.append(_ENTRY.pack(order, len(raw)))
        parts.append(raw)
    payload = b"".join(parts)
    length = struct.pack("<I", len(payload))
    return _FRAME.pack(len(payload), zlib.crc32(length + payload)) + payload


def _decode(payload: bytes) -> tuple[int, list[tuple[str, int]]]:
    bound, count = _BOUND.unpack_from(payload, 0)
    position, entries = _BOUND.size, []
    for _ in range(count):
        order, length = _ENTRY.unpack_from(payload, position)
        position += _ENTRY.size
        if position + length > len(payload):
            raise ValueError("an id runs past the record")
        entries.append((payload[position:position + length].decode("utf-8", "surrogatepass"), order))
        position += length
    if position != len(payload):
        raise ValueError("bytes after the last id")
    return bound, entries


def read_records(path: str) -> tuple[list[tuple[int, list[tuple[str, int]]]], int]:
    """The records of the log at `path` (none when there is no file) and the length of
    its whole part: a torn last record is left out, damage before it raises."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return [], 0
    except OSError as error:
        raise PersistenceError(f"cannot read {path}: {error.strerror or error}") from error
    if len(data) < len(_MAGIC):
        if _MAGIC.startswith(data):  # torn while its header was written
            return [], 0
        raise CorruptIndexError(f"{path} is not an add-order log")
    if data[:len(_MAGIC)] != _MAGIC:
        raise CorruptIndexError(f"{path} is not an add-order log")
    records, offset = [], len(_MAGIC)
    while offset < len(data):
        rest = len(data) - offset
        if rest < _FRAME.size or not data[offset:].strip(b"\0"):
            break  # torn: a partial frame, or space the append had reserved
        length, checksum = _FRAME.unpack_from(data, offset)
        end = offset + _FRAME.size + length
        if end > len(data):
            break  # torn: its payload was not all written
        payload = data[offset + _FRAME.size:end]
        if zlib.crc32(data[offset:offset + 4] + payload) != checksum:
            if end == len(data):
                break  # torn: the last record, written in part
            raise CorruptIndexError(f"{path}: the record at offset {offset} fails its checksum")
        try:
            records.append(_decode(payload))
        except (ValueError, struct.error, UnicodeDecodeError) as error:
            raise CorruptIndexError(f"{path}: the record at offset {offset} does not decode ({error})") from None
        offset = end
    return records, offset


def latest_orders(records: Sequence[tuple[int, list[tuple[str, int]]]]) -> dict[str, list[tuple[int, int]]]:
    """Per document, its records' (bound, order), in the order written."""
    found: dict[str, list[tuple[int, int]]] = {}
    for bound, entries in records:
        for document_id, order in entries:
            found.setdefault(document_id, []).append((bound, order))
    return found


def order_of_chunk(history: list[tuple[int, int]], chunk_id: int) -> int | None:
    """The order of a live chunk of a document with these records: the last record
    whose bound is at or below the chunk's id (None: a chunk older than them all)."""
    for bound, order in reversed(history):
        if bound <= chunk_id:
            return order
    return None


class OrderLog:
    """The open log of one shard: appends records, cut back to its whole part."""

    def __init__(self, directory: str, sync: bool) -> None:
        self._directory = directory
        self._path = os.path.join(directory, ORDER_LOG)
        self._sync = sync
        records, whole = read_records(self._path)
        self.records = records
        try:
            if whole == 0:
                self._descriptor = -1
                self._start()
            else:
                self._descriptor = os.open(self._path, os.O_WRONLY | os.O_CLOEXEC)
                if os.fstat(self._descriptor).st_size != whole:
                    os.ftruncate(self._descriptor, whole)  # the torn append goes before anything follows it
                    os.fsync(self._descriptor)
                self._end = whole
        except OSError as error:
            raise PersistenceError(f"cannot open {self._path}: {error.strerror or error}") from error

    @property
    def size(self) -> int:
        return self._end

    def _start(self) -> None:
        """Replaces the log by an empty one: written aside, flushed, renamed in."""
        temporary = self._path + ".tmp"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            os.write(descriptor, _MAGIC)
            os.fsync(descriptor)
            os.replace(temporary, self._path)
            _fsync_directory(self._directory)
        except BaseException:
            os.close(descriptor)
            raise
        if self._descriptor >= 0:
            os.close(self._descriptor)
        self._descriptor = descriptor
        os.lseek(descriptor, len(_MAGIC), os.SEEK_SET)
        self._end = len(_MAGIC)

    def reset(self) -> None:
        """An empty log, after a checkpoint has saved the order table."""
        try:
            self._start()
        except OSError as error:
            raise PersistenceError(f"cannot start {self._path}: {error.strerror or error}") from error

    def append(self, bound: int, document_ids: Sequence[str], orders: Sequence[int]) -> int:
        """Appends a record (flushed to stable storage when syncing); returns the
        length of the log before it, for `cut`."""
        record = _encode(bound, document_ids, orders)
        start = self._end
        try:
            written = os.pwrite(self._descriptor, record, start)
            if written != len(record):
                raise OSError(0, f"short write ({written} of {len(record)} bytes)")
            if self._sync:
                os.fdatasync(self._descriptor)
        except OSError as error:
            self.cut(start)
            raise PersistenceError(f"cannot append to {self._path}: {error.strerror or error}") from error
        self._end = start + len(record)
        return start

    def cut(self, length: int) -> None:
        """Drops the records after `length` (a change that did not happen); a failure
        leaves them, which replay tells apart from the index."""
        try:
            os.ftruncate(self._descriptor, length)
            self._end = length
        except OSError:
            pass

    def flush(self) -> None:
        try:
            os.fsync(self._descriptor)
        except OSError as error:
            raise PersistenceError(f"cannot flush {self._path}: {error.strerror or error}") from error

    def close(self) -> None:
        if self._descriptor >= 0:
            os.close(self._descriptor)
            self._descriptor = -1

