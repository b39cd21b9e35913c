"""The shard actor: one `Index` behind a readers-writer lock, answering with
values instead of raising, and the error of a shard that cannot be reached.

Errors cross the actor boundary as their class's module, name and arguments
(`_failure`), and the driver raises them again as the same class
(`_rebuild_error`), since pickle cannot name the extension module's classes.
"""

from __future__ import annotations

import builtins
import os
from typing import Any

import ray

from tessarin import _native
from tessarin._native import Index, TessarinError
from tessarin._rwlock import ReadersWriterLock
from tessarin.distributed._directory import _check_shard_digest, _read_file_digest


class ShardUnavailableError(TessarinError):
    """A shard's actor died or could not be reached: the call has no complete answer.

    `shard` is the shard's number, `shard_count` the number of shards.
    """

    # Named by the package that exports it, where pickles, reprs and
    # `_rebuild_error` look for it.
    __module__ = "tessarin.distributed"

    def __init__(self, shard: int, shard_count: int, reason: str) -> None:
        super().__init__(
            f"shard {shard} of {shard_count} is unavailable ({reason}); "
            "no partial result is returned"
        )
        self.shard = shard
        self.shard_count = shard_count
        self.reason = reason

    def __reduce__(self) -> tuple:
        return (type(self), (self.shard, self.shard_count, self.reason))


def _failure(error: BaseException) -> tuple:
    # The module's exception classes live in the extension module, which pickle
    # cannot name: errors travel as their class's name and arguments instead.
    return ("error", type(error).__module__, type(error).__qualname__, error.args, str(error))


class _Shard:
    """One shard: an `Index` behind a readers-writer lock (the actor may run several
    calls at once), answering with ("ok", value) or an error as a value.

    `version` changes with every change of the index, so that a driver may keep the
    shard's keyword statistics for a query text and send them back with the next
    query: `read` scores with statistics only while the version they were taken at
    is still the shard's.
    """

    _WRITES = frozenset({"add", "delete_document", "compact"})

    def __init__(self, dimension: int, metric: str, encoding: str, number: int = 0) -> None:
        self._index = Index(dimension, metric, encoding)
        self._lock = ReadersWriterLock()
        self._number = number
        self._version = 0

    def call(self, name: str, args: tuple, kwargs: dict) -> tuple:
        try:
            if name not in self._WRITES:
                raise AttributeError(f"a shard has no method {name!r}")
            with self._lock.write():
                self._version += 1  # also when the change fails half-way
                return ("ok", getattr(self._index, name)(*args, **kwargs))
        except Exception as error:  # noqa: BLE001 - every error goes back to the caller
            return _failure(error)

    def read(self, request: tuple) -> tuple:
        """A search. `request` is one of
        ("search", embedding, limit, where),
        ("keyword", text, limit, where, statistics, versions),
        ("hybrid", text, embedding, limit, where, vector_candidates, keyword_candidates,
        alpha, statistics, versions).
        `statistics` are the summed keyword statistics of the query's text, or None;
        `versions` holds, for each shard, the version this shard's part of them was
        taken at (None: use them unchecked). With no statistics, or with a version
        that is no longer the shard's, the answer is ("stale", version, this shard's
        statistics) instead of hits: the caller sums afresh and asks again."""
        try:
            kind = request[0]
            with self._lock.read():
                index = self._index
                if kind == "search":
                    _, embedding, limit, where = request
                    return ("ok", index.search(embedding, limit=limit, where=where))
                if kind == "keyword":
                    _, text, limit, where, statistics, versions = request
                elif kind == "hybrid":
                    (_, text, embedding, limit, where, vector_candidates, keyword_candidates, alpha,
                     statistics, versions) = request
                else:
                    raise ValueError(f"unknown read {kind!r}")
                if statistics is None or (versions is not None and versions[self._number] != self._version):
                    return ("stale", self._version, index._keyword_statistics(text))
                if kind == "keyword":
                    return ("ok", index._keyword_search_with_statistics(text, statistics, limit=limit, where=where))
                return ("ok", index._hybrid_candidates(
                    text, embedding, statistics, limit=limit, where=where, vector_candidates=vector_candidates,
                    keyword_candidates=keyword_candidates, alpha=alpha))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    # Documents as stored: reads share the lock, changes take it (and move the version).
    _DOCUMENT_READS = frozenset({"get", "chunks", "count", "__len__", "__contains__"})
    _DOCUMENT_WRITES = frozenset({"delete_documents", "update_metadata"})

    def documents_read(self, name: str, args: tuple, kwargs: dict) -> tuple:
        try:
            if name not in self._DOCUMENT_READS:
                raise AttributeError(f"a shard has no document read {name!r}")
            with self._lock.read():
                return ("ok", getattr(self._index, name)(*args, **kwargs))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def documents_write(self, name: str, args: tuple, kwargs: dict) -> tuple:
        try:
            if name not in self._DOCUMENT_WRITES:
                raise AttributeError(f"a shard has no document change {name!r}")
            with self._lock.write():
                self._version += 1
                return ("ok", getattr(self._index, name)(*args, **kwargs))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def counts(self) -> tuple:
        with self._lock.read():
            index = self._index
            return ("ok", (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count))

    def save(self, directory: str, include_bm25: Any) -> tuple:
        try:
            with self._lock.write():
                report = self._index.save(directory, include_bm25=include_bm25)
                digest = _read_file_digest(os.path.join(directory, "manifest.json"))
            return ("ok", (report, digest))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def load(self, directory: str, digest: str) -> tuple:
        try:
            _check_shard_digest(None, directory, digest)
            index = Index.load(directory)
            with self._lock.write():
                self._index = index
                self._version += 1
            return ("ok", index.dimension)
        except Exception as error:  # noqa: BLE001
            return _failure(error)


_ShardActor = ray.remote(_Shard)


def _rebuild_error(failure: tuple, prefix: str = "") -> BaseException:
    _, module, name, args, text = failure
    cls = None
    if module in ("_native", "tessarin._native"):
        cls = getattr(_native, name, None)
    elif module == "builtins":
        cls = getattr(builtins, name, None)
    elif module in (__package__, __name__):
        cls = globals().get(name)
    if isinstance(cls, type) and issubclass(cls, BaseException):
        if prefix and args and isinstance(args[0], str) and len(args) == 1:
            args = (prefix + args[0],)
        try:
            return cls(*args)
        except Exception:  # noqa: BLE001 - an unusual signature: keep the text
            pass
    return TessarinError(f"{prefix}{module}.{name}: {text}")
