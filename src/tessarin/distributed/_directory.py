"""A saved sharded index on disk: the manifest that names the shards' index
directories (written last, by an atomic rename), the digest that ties each shard
to the snapshot the manifest recorded, each shard's add-order file, and the lock
file that serialises sharded saves into one directory."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import struct
import sys
import uuid
from array import array
from collections.abc import Iterator, Sequence
from typing import Any

from tessarin._native import (
    CorruptIndexError,
    Index,
    PersistenceError,
    TessarinError,
    UnsupportedFormatError,
)

#: The file under a saved sharded index that names its shards; written last.
MANIFEST_NAME = "shards.json"
_FORMAT = "tessarin-sharded-index"
# Version 2 adds each shard's add-order file; a version 1 save loads with every
# chunk in one place of the add order, so its ties go by global chunk id as they did.
_VERSION = 2
_READABLE_VERSIONS = (1, 2)
#: In each shard's index directory, beside its manifest: the place in the add order
#: of every local chunk id, little-endian u64s after a magic and their count.
ORDER_FILE = "add_order.bin"
_ORDER_MAGIC = b"TSAO"
_ID_SCHEME = "local_id * shard_count + shard"


def _read_file_digest(path: str) -> str:
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def _check_shard_digest(number: int | None, directory: str, digest: str) -> None:
    """The shard's published `manifest.json` must be the one the sharded save recorded."""
    prefix = "" if number is None else f"shard {number}: "
    manifest = os.path.join(directory, "manifest.json")
    try:
        found = _read_file_digest(manifest)
    except OSError as error:
        raise PersistenceError(f"{prefix}cannot read {manifest}: {error.strerror or error}") from error
    if found != digest:
        raise CorruptIndexError(
            f"{prefix}{manifest} is not the snapshot the sharded index manifest names "
            "(it was saved again, or changed, after the sharded save)"
        )


def _fsync_directory(directory: str) -> None:
    descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _directory_argument(path: Any) -> str:
    try:
        directory = os.fspath(path)
    except TypeError:
        directory = None
    if not isinstance(directory, str) or "\0" in directory:
        Index.validate(path)  # raises the index's own TypeError or ValueError for this argument
        raise TypeError("argument 'path': expected str or os.PathLike returning str")
    return os.path.abspath(directory)


def _manifest_error(file: str, reason: str) -> UnsupportedFormatError:
    return UnsupportedFormatError(f"invalid sharded index manifest {file}: {reason}")


def _read_manifest(directory: str) -> dict:
    file = os.path.join(directory, MANIFEST_NAME)
    try:
        with open(file, "rb") as handle:
            raw = handle.read()
    except OSError as error:
        raise PersistenceError(
            f"cannot read the sharded index manifest {file}: {error.strerror or error}"
        ) from error
    try:
        manifest = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise _manifest_error(file, f"not JSON ({error})") from None
    if not isinstance(manifest, dict):
        raise _manifest_error(file, "not a JSON object")

    def field(name: str, kind: type) -> Any:
        if name not in manifest:
            raise _manifest_error(file, f"missing '{name}'")
        value = manifest[name]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise _manifest_error(file, f"'{name}' must be a {kind.__name__}")
        return value

    if field("format", str) != _FORMAT:
        raise _manifest_error(file, f"'format' is not '{_FORMAT}'")
    version = field("version", int)
    if version not in _READABLE_VERSIONS:
        raise _manifest_error(file, f"unsupported version {version} (expected {_VERSION})")
    if field("chunk_id_scheme", str) != _ID_SCHEME:
        raise _manifest_error(file, f"unknown chunk id scheme {manifest['chunk_id_scheme']!r}")
    dimension = field("dimension", int)
    metric = field("metric", str)
    encoding = field("encoding", str)
    shard_count = field("shard_count", int)
    shards = field("shards", list)
    if shard_count < 1:
        raise _manifest_error(file, "'shard_count' must be at least 1")
    if len(shards) != shard_count:
        raise _manifest_error(file, f"{len(shards)} shards listed for a shard count of {shard_count}")
    entries = []
    for number, entry in enumerate(shards):
        if not isinstance(entry, dict):
            raise _manifest_error(file, f"shard {number} is not an object")
        name, digest = entry.get("directory"), entry.get("index_manifest_sha256")
        if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name:
            raise _manifest_error(file, f"shard {number} has no valid directory name")
        if not _is_digest(digest):
            raise _manifest_error(file, f"shard {number} has no valid 'index_manifest_sha256'")
        order_digest = entry.get("add_order_sha256") if version >= 2 else None
        if version >= 2 and not _is_digest(order_digest):
            raise _manifest_error(file, f"shard {number} has no valid 'add_order_sha256'")
        entries.append((name, digest, order_digest))
    if len({name for name, _, _ in entries}) != len(entries):
        raise _manifest_error(file, "two shards name the same directory")
    try:
        Index(dimension, metric, encoding)
    except (ValueError, OverflowError, TessarinError) as error:
        raise _manifest_error(file, f"index settings refused: {error}") from None
    return {
        "dimension": dimension,
        "metric": metric,
        "encoding": encoding,
        "shards": entries,
    }


def _is_digest(value: Any) -> bool:
    return isinstance(value, str) and len(value) == 64 and all(c in "0123456789abcdef" for c in value)


def _write_orders(directory: str, orders: array) -> str:
    """Writes `orders` (one per local chunk id) as the shard directory's add-order
    file, durably; returns its SHA-256."""
    data = orders if sys.byteorder == "little" else array("Q", orders)
    if data is not orders:
        data.byteswap()
    digest = hashlib.sha256()
    path = os.path.join(directory, ORDER_FILE)
    # Written aside and renamed in: a live shard rewrites it at every checkpoint,
    # and a crash then must leave the previous one whole.
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as handle:
            for part in (_ORDER_MAGIC, struct.pack("<Q", len(data)), memoryview(data).cast("B")):
                handle.write(part)
                digest.update(part)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
        _fsync_directory(directory)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise PersistenceError(f"cannot write {path}: {error.strerror or error}") from error
    return digest.hexdigest()


def _read_orders(number: int | None, directory: str, digest: str | None) -> array:
    """The add order of a saved shard's chunks, checked against `digest` (None: a
    save from before the add order was kept, every chunk in one place)."""
    orders = array("Q")
    if digest is None:
        return orders
    prefix = "" if number is None else f"shard {number}: "
    path = os.path.join(directory, ORDER_FILE)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise PersistenceError(f"{prefix}cannot read {path}: {error.strerror or error}") from error
    if hashlib.sha256(data).hexdigest() != digest:
        raise CorruptIndexError(f"{prefix}{path} is not the file the sharded index manifest names")
    # A manifest written by hand may name any file with its right digest.
    return _parse_orders(prefix, path, data)


def _parse_orders(prefix: str, path: str, data: bytes) -> array:
    if len(data) < 12 or data[:4] != _ORDER_MAGIC or len(data) != 12 + 8 * struct.unpack_from("<Q", data, 4)[0]:
        raise CorruptIndexError(f"{prefix}{path} is not an add-order file")
    orders = array("Q")
    orders.frombytes(data[12:])
    if sys.byteorder != "little":
        orders.byteswap()
    return orders


def _order_file_orders(path: str) -> array:
    """The add-order file at `path`, checked only by its own structure (a live
    shard's, which its latest checkpoint wrote)."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise PersistenceError(f"cannot read {path}: {error.strerror or error}") from error
    return _parse_orders("", path, data)


_SHARD_DIRECTORY = re.compile(r"shard-[0-9]{4,}-[0-9a-f]{16}")


def _take_lock(directory: str, busy: str) -> int:
    """The descriptor holding the sharded directory's lock file (closing it lets go);
    PersistenceError naming `busy` when another holds it."""
    lock_path = os.path.join(directory, ".shards.lock")
    try:
        descriptor = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise PersistenceError(f"cannot open {lock_path}: {error.strerror or error}") from error
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        os.close(descriptor)
        raise PersistenceError(f"cannot lock {lock_path}: {busy}") from error
    return descriptor


@contextlib.contextmanager
def _save_lock(directory: str) -> Iterator[None]:
    # A live sharded index holds the same lock from open to close.
    descriptor = _take_lock(directory, "another sharded save may already be running, or the directory is open")
    try:
        yield
    finally:
        os.close(descriptor)


def _remove_shard_directories(directory: str, keep: Sequence[str]) -> None:
    """Removes the shard directories of other saves (the published manifest names
    `keep`); called under the save lock, so none is being written."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for name in entries:
        if name in keep or not _SHARD_DIRECTORY.fullmatch(name):
            continue
        shutil.rmtree(os.path.join(directory, name), ignore_errors=True)


def _write_manifest(directory: str, content: dict) -> int:
    data = (json.dumps(content, indent=2, sort_keys=True) + "\n").encode("utf-8")
    final = os.path.join(directory, MANIFEST_NAME)
    temporary = os.path.join(directory, f".{MANIFEST_NAME}.{os.getpid()}.{uuid.uuid4().hex}.tmp")
    try:
        with open(temporary, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, final)
        _fsync_directory(directory)
    except OSError as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise PersistenceError(f"cannot write the sharded index manifest {final}: {error.strerror or error}") from error
    return len(data)
