"""The shard actor: one `Index` behind a readers-writer lock, answering with
values instead of raising, and the error of a shard that cannot be reached.

Errors cross the actor boundary as their class's module, name and arguments
(`_failure`), and the driver raises them again as the same class
(`_rebuild_error`), since pickle cannot name the extension module's classes.
"""

from __future__ import annotations

import builtins
import json
import os
import time
import warnings
from array import array
from typing import Any

import ray

from tessarin import _native
from tessarin._native import Index, PersistenceError, TessarinError
from tessarin._rwlock import ReadersWriterLock
from tessarin.distributed._directory import (
    ORDER_FILE,
    _check_shard_digest,
    _order_file_orders,
    _read_file_digest,
    _read_orders,
    _write_orders,
)
from tessarin.distributed._order_log import OrderLog, latest_orders, order_of_chunk

# A live shard's index never checkpoints by itself: the driver checkpoints every
# shard together, so that the sharded manifest names one moment of all of them.
_NEVER = 2**64 - 1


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

    Every hit carries "add_order", the place of its document in the adds of the
    whole sharded index: the driver breaks score ties by it (then by chunk id), as
    one index breaks them by its chunk ids, which follow its adds.
    """

    _WRITES = frozenset({"delete_document", "compact"})

    def __init__(self, dimension: int, metric: str, encoding: str, number: int = 0,
                 live: dict[str, Any] | None = None) -> None:
        self._lock = ReadersWriterLock()
        self._number = number
        self._version = 0
        # The add order of each local chunk id's document (0 where unknown: a save
        # that did not keep it, whose chunks all came before any later add).
        self._orders = array("Q")
        self._live = live
        self._log: OrderLog | None = None
        if live is None:
            self._index = Index(dimension, metric, encoding)
            return
        # A live shard: its directory holds everything acknowledged, and a restart
        # (Ray runs this constructor again) reopens it.
        self._index = self._open_index(dimension, metric, encoding, live)
        self._directory = live["directory"]
        self._replay_orders()
        self._snapshot_bytes = self._measure_snapshot()

    @staticmethod
    def _open_index(dimension: int, metric: str, encoding: str, live: dict[str, Any]) -> Index:
        # The previous incarnation's process may still be ending and holding the
        # directory's save lock: a restart waits for it to go, for as long as it
        # takes (meanwhile the shard is restarting, and calls wait for it up to
        # their own timeout). A first start fails at once.
        try:
            restarted = ray.get_runtime_context().was_current_actor_reconstructed
        except Exception:  # noqa: BLE001 - not in an actor: a first start
            restarted = False
        while True:
            try:
                return Index.open(live["directory"], dimension, metric, encoding, durability=live["durability"],
                                  checkpoint_min_bytes=_NEVER)
            except PersistenceError as error:
                if not restarted or "save lock" not in str(error):
                    raise
            time.sleep(0.05)

    def _replay_orders(self) -> None:
        """The order table of the last checkpoint, with the adds logged since."""
        directory = self._directory
        path = os.path.join(directory, ORDER_FILE)
        self._orders = _order_file_orders(path) if os.path.exists(path) else array("Q")
        index = self._index
        # One above every live chunk's id: the bound of the next record.
        last = index.chunks(offset=max(index.active_chunk_count - 1, 0), limit=1)
        self._high = max(len(self._orders), last[0]["chunk_id"] + 1 if last else 0)
        if self._live["durability"] == "off":
            return
        self._log = OrderLog(directory, sync=self._live["durability"] == "sync")
        history = latest_orders(self._log.records)
        self._log.records = []
        if not history:
            return
        for document in index.get(list(history)):
            for chunk in document["chunks"]:
                order = order_of_chunk(history[document["id"]], chunk["chunk_id"])
                if order is not None:
                    self._note_orders([[chunk["chunk_id"]]], [order])
        self._high = max(self._high, len(self._orders))

    def _measure_snapshot(self) -> int:
        directory = self._directory
        manifest = os.path.join(directory, "manifest.json")
        with open(manifest, "rb") as handle:
            snapshot = json.load(handle)["snapshot_id"]
        total = os.path.getsize(manifest)
        folder = os.path.join(directory, ".snapshots", snapshot)
        for name in os.listdir(folder):
            total += os.path.getsize(os.path.join(folder, name))
        return total

    def _due(self) -> bool:
        """Whether the shard's logs have outgrown the checkpoint rule."""
        live = self._live
        if live is None or live["durability"] == "off":
            return False
        try:
            logged = os.path.getsize(os.path.join(self._directory, "changes.log"))
        except OSError:
            return False
        logged += self._log.size if self._log is not None else 0
        return logged > live["checkpoint_fraction"] * self._snapshot_bytes and logged > live["checkpoint_min_bytes"]

    def _changed(self, value: Any) -> tuple:
        return ("ok", value, self._due())

    def call(self, name: str, args: tuple, kwargs: dict) -> tuple:
        try:
            if name not in self._WRITES:
                raise AttributeError(f"a shard has no method {name!r}")
            with self._lock.write():
                self._version += 1  # also when the change fails half-way
                return self._changed(getattr(self._index, name)(*args, **kwargs))
        except Exception as error:  # noqa: BLE001 - every error goes back to the caller
            return _failure(error)

    def add(self, method: str, arguments: tuple, orders: list[int]) -> tuple:
        """`Index.add(documents)` ("add") or `Index.add_arrays(ids, texts, (rows,
        columns), metadata)` ("add_arrays", the rows as float32 bytes) of documents
        that passed the driver's checks; `orders[i]` is document i's place in the
        adds of the whole index, rising."""
        try:
            with self._lock.write():
                self._version += 1
                ids = [dict.__getitem__(document, "id") for document in arguments[0]] if method == "add" else arguments[0]
                mark = self._log.append(self._high, ids, orders) if self._log is not None else None
                try:
                    if method == "add":
                        added = self._index.add(*arguments)
                        chunk_ids = [entry["chunk_ids"] for entry in added]
                    elif method == "add_arrays":
                        ids, texts, (rows, columns), metadata = arguments
                        embeddings = memoryview(rows).cast("f", (len(ids), columns))
                        added = self._index.add_arrays(ids, texts, embeddings, metadata)
                        chunk_ids = [[chunk_id] for chunk_id in added]
                    else:
                        raise ValueError(f"unknown add {method!r}")
                except BaseException:
                    if mark is not None:
                        self._log.cut(mark)  # replay would pass over it; cut, it is not even there
                    raise
                self._note_orders(chunk_ids, orders)
                if self._live is not None:
                    self._high = max(self._high, len(self._orders))
                return self._changed(added)
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def _note_orders(self, chunk_ids: list[list[int]], orders: list[int]) -> None:
        table = self._orders
        flat = [(local, order) for ids, order in zip(chunk_ids, orders, strict=True) for local in ids]
        if all(local == len(table) + k for k, (local, _) in enumerate(flat)):
            table.extend(order for _, order in flat)  # new ids follow the last: the usual case
            return
        # Ids again below the end: a load after compaction restarts the counter
        # after the largest id it kept.
        for local, order in flat:
            if local >= len(table):
                table.frombytes(bytes(8 * (local + 1 - len(table))))
            table[local] = order

    def _with_orders(self, hits: list[dict]) -> list[dict]:
        table = self._orders
        size = len(table)
        for hit in hits:
            local = hit["chunk_id"]
            hit["add_order"] = table[local] if local < size else 0
        return hits

    def read(self, request: tuple) -> tuple:
        """A search. `request` is one of
        ("search", embedding, limit, where),
        ("batch", embeddings, limit, where),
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
                    return ("ok", self._with_orders(index.search(embedding, limit=limit, where=where)))
                if kind == "batch":
                    _, embeddings, limit, where = request
                    lists = index.search_batch(embeddings, limit=limit, where=where)
                    return ("ok", [self._with_orders(hits) for hits in lists])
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
                    return ("ok", self._with_orders(
                        index._keyword_search_with_statistics(text, statistics, limit=limit, where=where)))
                lists = index._hybrid_candidates(
                    text, embedding, statistics, limit=limit, where=where, vector_candidates=vector_candidates,
                    keyword_candidates=keyword_candidates, alpha=alpha)
                self._with_orders(lists["vector"])
                self._with_orders(lists["keyword"])
                return ("ok", lists)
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
                return self._changed(getattr(self._index, name)(*args, **kwargs))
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
                order_digest = _write_orders(directory, self._orders)
            return ("ok", (report, digest, order_digest))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def load(self, directory: str, digest: str, order_digest: str | None) -> tuple:
        """Loads the shard saved in `directory`: (its dimension, the last place in the
        add order its chunks hold)."""
        try:
            _check_shard_digest(None, directory, digest)
            with warnings.catch_warnings():
                # A live directory's logged changes: the driver warns once for all shards.
                warnings.simplefilter("ignore", UserWarning)
                index = Index.load(directory)
            orders = _read_orders(None, directory, order_digest)
            with self._lock.write():
                self._index = index
                self._orders = orders
                self._version += 1
            return ("ok", (index.dimension, max(orders, default=0)))
        except Exception as error:  # noqa: BLE001
            return _failure(error)


    def checkpoint(self) -> tuple:
        """A snapshot of the live shard's index and order table, and an empty log:
        (the index's report, the SHA-256 of its manifest and of its order file).

        The order table is written after the snapshot and the log emptied after
        that: a crash between the steps leaves the previous table with the log
        that completes it, or the new table with a log whose replay changes nothing.
        """
        try:
            with self._lock.write():
                report = self._index.checkpoint()
                self._snapshot_bytes = report["total_bytes"]
                return ("ok", (report, *self._seal()))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def _seal(self) -> tuple[str, str]:
        order_digest = _write_orders(self._directory, self._orders)
        if self._log is not None:
            self._log.reset()
        return _read_file_digest(os.path.join(self._directory, "manifest.json")), order_digest

    def digests(self) -> tuple:
        """The SHA-256 of the live shard's manifest and of its order file as they are."""
        try:
            with self._lock.read():
                paths = [os.path.join(self._directory, name) for name in ("manifest.json", ORDER_FILE)]
                return ("ok", tuple(_read_file_digest(path) if os.path.exists(path) else None for path in paths))
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def close(self) -> tuple:
        """Closes the live shard's index: what is logged is durable, the directory's
        lock goes, reads go on. With durability "off" the index checkpoints, and the
        order table follows it."""
        try:
            with self._lock.write():
                if self._live is None:
                    return ("ok", None)
                with open(os.path.join(self._directory, "manifest.json"), "rb") as handle:
                    before = handle.read()
                self._index.close()
                if self._log is not None:
                    self._log.flush()
                    self._log.close()
                    self._log = None
                with open(os.path.join(self._directory, "manifest.json"), "rb") as handle:
                    if handle.read() != before:  # "off": close checkpointed
                        _write_orders(self._directory, self._orders)
                self._live = None  # nothing more to log or check
                return ("ok", None)
        except Exception as error:  # noqa: BLE001
            return _failure(error)

    def high_order(self) -> tuple:
        """The last place in the add order this shard's chunks hold."""
        with self._lock.read():
            return ("ok", max(self._orders, default=0))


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
