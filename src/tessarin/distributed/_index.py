"""`ShardedIndex`: the driver side, which places documents, fans calls out to
the shard actors and merges their answers."""

from __future__ import annotations

import contextlib
import copy
import hashlib
import heapq
import itertools
import math
import operator
import os
import shutil
import struct
import tempfile
import threading
import time
import warnings
import weakref
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import ray
import ray.exceptions

from tessarin._native import Index, PersistenceError, TessarinError
from tessarin._rwlock import ReadersWriterLock
from tessarin.distributed._actor import ShardUnavailableError, _rebuild_error, _ShardActor
from tessarin.distributed._directory import (
    _FORMAT,
    _ID_SCHEME,
    _VERSION,
    MANIFEST_NAME,
    _check_shard_digest,
    _directory_argument,
    _manifest_error,
    _read_manifest,
    _read_orders,
    _remove_shard_directories,
    _save_lock,
    _take_lock,
    _write_manifest,
)
from tessarin.distributed._order_log import ORDER_LOG
from tessarin.distributed._ranking import _merge_best, _StatisticsCache, _strip_orders, _sum_statistics

if TYPE_CHECKING:
    from tessarin._native import (
        AddedDocument,
        CompactionReport,
        DocumentDict,
        FileSizeReport,
        HybridHit,
        KeywordHit,
        ListedChunk,
        SearchHit,
        StoredDocument,
    )

_DEFAULT_CANDIDATES = 50
_STATISTICS_CACHE_SIZE = 4096
_DEFAULT_ACTOR_OPTIONS = {"scheduling_strategy": "SPREAD", "max_concurrency": 4}
# A live shard's state is on disk and a restart costs only its reopening.
_LIVE_ACTOR_OPTIONS = {"max_restarts": -1}
_DEFAULT_RESTART_TIMEOUT = 60.0
# How often a call that met a restarting shard sends its request again.
_RESTART_POLL = 0.05


def shard_of(document_id: str, shard_count: int) -> int:
    """The shard that holds `document_id` among `shard_count` shards."""
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


def global_chunk_id(shard: int, local_id: int, shard_count: int) -> int:
    """The chunk id a `ShardedIndex` reports for chunk `local_id` of `shard`."""
    return local_id * shard_count + shard


def _float32_rows(embeddings: Any) -> tuple[memoryview, int]:
    """The rows of an `add_arrays` embeddings argument (which its checks accepted)
    as native float32 bytes, and the row length: read in place when they are that
    already, otherwise converted as `Index.add_arrays` converts them."""
    # Rows as lists (of one length, the checks found) convert as other arrays do.
    view = None if isinstance(embeddings, (list, tuple)) else memoryview(embeddings)
    if view is None or not (view.ndim == 2 and view.format in ("f", "@f", "=f", "<f") and view.c_contiguous):
        import numpy  # Ray's own dependency

        view = memoryview(numpy.ascontiguousarray(embeddings, dtype=numpy.float32))
    return view.cast("B"), view.shape[1]


def _progress_bar(wanted: bool, total: int) -> Any:
    if not wanted:
        return None
    import tqdm  # the argument checks have found it

    return tqdm.tqdm(total=total, unit="chunk", desc="add_arrays")


def _check_live_options(durability: Any, checkpoint_fraction: Any, checkpoint_min_bytes: Any) -> None:
    # `Index.open`'s own errors for its options, from a directory of its own.
    with tempfile.TemporaryDirectory(prefix="tessarin-options-") as scratch:
        Index.open(scratch, 1, durability=durability, checkpoint_fraction=checkpoint_fraction,
                   checkpoint_min_bytes=checkpoint_min_bytes).close()


def _restart_timeout(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"argument 'restart_timeout': expected a number of seconds, got {type(value).__name__}")
    if math.isnan(value) or value < 0:
        raise ValueError(f"argument 'restart_timeout': expected a number of seconds of at least 0, got {value}")
    return float(value)


def _holds_logged_changes(directory: str) -> bool:
    """Whether a live shard's directory holds changes its snapshot leaves out."""
    try:
        with open(os.path.join(directory, "changes.log"), "rb") as handle:
            header = handle.read(12)
            size = os.fstat(handle.fileno()).st_size
        if len(header) == 12 and size > 12 + struct.unpack_from("<I", header, 8)[0] + 12:
            return True
    except OSError:
        pass
    try:
        return os.path.getsize(os.path.join(directory, ORDER_LOG)) > 8
    except OSError:
        return False


def _ensure_ray() -> None:
    if not ray.is_initialized():
        ray.init()


class ShardedIndex:
    """ShardedIndex(dimension, metric="cosine", encoding="i8", *, shards, actor_options=None, compiled_reads=False)

    `shards` Ray actors, each owning one `Index`, searched as one index. The methods
    and properties are those of `Index`, with global chunk ids. `actor_options` are
    passed to each actor's ``.options(...)`` (default: ``scheduling_strategy="SPREAD"``
    and ``max_concurrency=4``), for example to reserve memory or pin shards to nodes.

    `compiled_reads=True` sends searches through a compiled Ray graph (shared-memory
    channels between this process and the shards) instead of one actor call per
    shard: a round trip costs a fraction of a millisecond instead of one or two,
    but every shard's actor then keeps a thread polling its channel, which takes a
    good part of a core per shard even while idle. One search at a time uses the
    graph; searches from other threads meanwhile, and every other call, use
    ordinary actor calls. A failure of the graph ends it (the shards go on with
    ordinary calls). `close()` ends it too.

    `ShardedIndex.open(path, ...)` opens one live in a directory instead: every
    change is logged by its shards, and a shard whose actor dies is restarted.
    """

    # Named by the package that exports it, as its reprs and pickles show it.
    __module__ = "tessarin.distributed"

    def __init__(
        self,
        dimension: int,
        metric: str = "cosine",
        encoding: str = "i8",
        *,
        shards: int,
        actor_options: dict[str, Any] | None = None,
        compiled_reads: bool = False,
    ) -> None:
        # The index's own argument checks and errors, before any actor starts.
        probe = Index(dimension, metric, encoding)
        shard_count = operator.index(shards)
        if shard_count < 1:
            raise ValueError("shards must be at least 1")
        self._setup(probe.dimension, metric, encoding, shard_count, actor_options)
        if compiled_reads:
            self._compile()

    def _setup(self, dimension: int, metric: str, encoding: str, shard_count: int,
               actor_options: dict[str, Any] | None, live: dict[str, Any] | None = None) -> None:
        options = {**_DEFAULT_ACTOR_OPTIONS, **({} if live is None else _LIVE_ACTOR_OPTIONS), **(actor_options or {})}
        if live is None and options.get("max_restarts", 0) != 0:
            raise ValueError(
                "actor_options: max_restarts needs a live directory (ShardedIndex.open): "
                "a restarted shard of an index in memory would come back empty"
            )
        if options.get("max_task_retries", 0) != 0:
            raise ValueError(
                "actor_options: max_task_retries must stay 0: the index sends again the calls "
                "that are safe to repeat, and a repeated delete would report a wrong count"
            )
        _ensure_ray()
        self._dimension = dimension
        self._metric = metric
        self._encoding = encoding
        self._shard_count = shard_count
        # Never holds a document: it checks every argument as one `Index` would,
        # before any shard is asked.
        self._probe = Index(dimension, metric, encoding)
        # Adds run one at a time, so every shard receives its documents in the
        # order of `_next_order`, the place in the adds that breaks score ties.
        self._add_lock = threading.Lock()
        # Changes share it; a checkpoint takes it alone, so that the manifest it
        # writes names every shard at one moment between changes.
        self._change_lock = ReadersWriterLock()
        self._next_order = 1
        self._statistics_cache = _StatisticsCache(_STATISTICS_CACHE_SIZE)
        self._graph: Any = None
        self._graph_lock = threading.Lock()
        self._live = live
        self._closed = False
        self._checkpoint_due = False
        self._restart_timeout = _DEFAULT_RESTART_TIMEOUT if live is None else live["restart_timeout"]
        self._actors = []
        try:
            for number in range(shard_count):
                shard_live = None
                if live is not None:
                    shard_live = {
                        "directory": os.path.join(live["directory"], live["names"][number]),
                        "durability": live["durability"],
                        "checkpoint_fraction": live["checkpoint_fraction"],
                        "checkpoint_min_bytes": live["checkpoint_min_bytes"],
                    }
                self._actors.append(
                    _ShardActor.options(**options).remote(dimension, metric, encoding, number, shard_live))
            self._gather(lambda number: self._actors[number].counts.remote(), prefix=True)  # every actor is up
        except BaseException:
            self._end_actors()
            raise

    def _end_actors(self) -> None:
        # Their directories' locks go with them, now rather than when collected.
        for actor in self._actors:
            with contextlib.suppress(Exception):
                ray.kill(actor, no_restart=True)

    # -- plumbing

    def _outcomes(self, submit: Any, shards: Sequence[int] | None = None, prefix: bool = False,
                  retry: bool = True) -> list:
        """The outcomes of one call per shard (`submit(number)` sends shard `number`
        its call; `shards` names them, default all in order): a dead actor raises
        `ShardUnavailableError`, a failed call its error.

        A shard that is restarting (a live index's) is asked again until it answers
        or `restart_timeout` has passed since it was first found restarting, when
        `retry` says that the call gives the same outcome whether it ran once or
        twice; otherwise, and past that time, it is unavailable."""
        numbers = list(range(self._shard_count) if shards is None else shards)
        refs = [submit(number) for number in numbers]
        outcomes: list[Any] = [None] * len(numbers)
        deadlines: dict[int, float] = {}
        pending = list(range(len(numbers)))
        while pending:
            ray.wait([refs[k] for k in pending], num_returns=len(pending))
            again = []
            for k in pending:
                try:
                    outcomes[k] = ray.get(refs[k])
                except ray.exceptions.ActorUnavailableError as error:
                    now = time.monotonic()
                    if not (retry and self._live is not None) or now >= deadlines.setdefault(
                            k, now + self._restart_timeout):
                        raise self._unavailable(numbers[k], error) from error
                    again.append(k)
                except ray.exceptions.RayError as error:
                    raise self._unavailable(numbers[k], error) from error
            if again:
                time.sleep(_RESTART_POLL)
                for k in again:
                    refs[k] = submit(numbers[k])
            pending = again
        for number, outcome in zip(numbers, outcomes, strict=True):
            if outcome[0] == "error":
                raise _rebuild_error(outcome, f"shard {number}: " if prefix else "")
            if outcome[0] == "ok" and len(outcome) > 2 and outcome[2]:
                self._checkpoint_due = True  # a change grew that shard's logs past the rule
        return outcomes

    def _unavailable(self, number: int, error: BaseException) -> ShardUnavailableError:
        detail = str(error).splitlines()[0] if str(error) else "no detail"
        return ShardUnavailableError(number, self._shard_count, f"{type(error).__name__}: {detail}")

    def _gather(self, submit: Any, shards: Sequence[int] | None = None, prefix: bool = False,
                retry: bool = True) -> list:
        return [outcome[1] for outcome in self._outcomes(submit, shards, prefix, retry)]

    @contextlib.contextmanager
    def _changing(self) -> Any:
        """Around every change: refused once closed; a checkpoint waits for it, and
        one that it made due runs after it."""
        if self._closed:
            raise ValueError(
                f"the sharded index opened from {self._live['directory']!r} is closed: "
                "changes are refused (reopen it with ShardedIndex.open)"
            )
        try:
            with self._change_lock.read():
                yield
        finally:
            if self._checkpoint_due and self._live is not None and not self._closed:
                # The change stands; the next one tries again (or a close came first).
                with contextlib.suppress(TessarinError, ValueError):
                    self.checkpoint()

    def _compile(self) -> None:
        from ray.dag import InputNode, MultiOutputNode

        with InputNode() as request:
            graph = MultiOutputNode([actor.read.bind(request) for actor in self._actors])
        self._graph = graph.experimental_compile()

    def _read_all(self, request: tuple) -> list:
        """`_Shard.read(request)` on every shard: their outcomes, "ok" or "stale"."""
        outcomes = None
        graph = self._graph
        if graph is not None and self._graph_lock.acquire(blocking=False):
            try:
                if self._graph is graph:
                    # No timeout: a search may scan for long, and a dead actor
                    # ends the wait with an error.
                    outcomes = ray.get(graph.execute(request), timeout=-1)
            except Exception:  # noqa: BLE001 - the calls below raise what matters
                # The graph is over (a shard died, a channel failed, the request
                # did not serialize); the ordinary calls below name a dead shard,
                # raise the request's error or give the answer.
                self._end_graph()
            finally:
                self._graph_lock.release()
        if outcomes is None:
            return self._outcomes(lambda number: self._actors[number].read.remote(request))
        for number, outcome in enumerate(outcomes):
            if outcome[0] == "error":
                raise _rebuild_error(outcome)
        return outcomes

    def _end_graph(self) -> None:
        graph, self._graph = self._graph, None
        if graph is not None:
            with contextlib.suppress(Exception):
                graph.teardown()

    def close(self) -> None:
        """Ends the compiled graph of `compiled_reads`, if any; the index stays
        usable through ordinary actor calls. The actors end when the last
        reference to the index goes.

        A live index (`open`) also closes every shard's directory: what is logged
        is durable (with durability "off", a checkpoint saves it), the directory's
        locks go, later changes raise ValueError and reads go on."""
        with self._graph_lock:
            self._end_graph()
        if self._live is None or self._closed:
            return
        with self._change_lock.write():
            if self._closed:
                return
            self._closed = True
            try:
                self._gather(lambda number: self._actors[number].close.remote(), prefix=True)
                digests = self._gather(lambda number: self._actors[number].digests.remote(), prefix=True)
                if digests != self._live["digests"]:  # "off": the shards checkpointed
                    self._write_live_manifest(digests)
            finally:
                self._live["unlock"]()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self.close()

    def _read_with_statistics(self, text: Any, request: Any) -> list:
        """Every shard's answer to ``request(statistics, versions)``, scored with the
        whole corpus's keyword statistics for `text`.

        The shards' parts of those statistics are kept per text with the version
        each was taken at, and sent back with the query: when no shard changed
        since, one round trip answers. A shard that changed (or a text not seen
        before) answers with its current part instead; the parts are summed afresh
        and every shard is asked again, without a check, as gathering the
        statistics first and then searching always did.
        """
        key = text if type(text) is str else None
        cached = self._statistics_cache.get(key) if key is not None else None
        if cached is None:
            versions: list[Any] = [None] * self._shard_count
            parts: list[Any] = [None] * self._shard_count
            outcomes = self._read_all(request(None, None))
        else:
            versions, parts = list(cached[0]), list(cached[1])
            outcomes = self._read_all(request(_sum_statistics(parts), tuple(versions)))
        stale = False
        for number, outcome in enumerate(outcomes):
            if outcome[0] == "stale":
                versions[number], parts[number] = outcome[1], outcome[2]
                stale = True
        if stale:
            outcomes = self._read_all(request(_sum_statistics(parts), None))
            if key is not None:
                self._statistics_cache.put(key, (tuple(versions), tuple(parts)))
        return [outcome[1] for outcome in outcomes]

    def _call_all(self, name: str, *args: Any, **kwargs: Any) -> list:
        return self._gather(lambda number: self._actors[number].call.remote(name, args, kwargs), retry=False)

    def _add_to_shards(self, method: str, ids: list[str], arguments: Any) -> list:
        """Sends each shard its documents of an add (`arguments(positions)`: the
        shard's `add` arguments for those positions of `ids`, in order) with their
        places in the add order; returns (shard, the shard's answer for it) per
        position."""
        groups: dict[int, list[int]] = {}
        for position, document_id in enumerate(ids):
            groups.setdefault(shard_of(document_id, self._shard_count), []).append(position)
        numbers = sorted(groups)
        with self._changing(), self._add_lock:
            first = self._next_order
            self._next_order += len(ids)  # also when a shard fails: the order only has to rise
            # Arguments built once: a shard asked again gets the same ones, orders included.
            calls = {number: (arguments(groups[number]), [first + position for position in groups[number]])
                     for number in numbers}
            # An add is an upsert by id: sent twice it leaves what it leaves once
            # (with the first copy's chunks replaced), and answers the ids it stored.
            answers = self._gather(lambda number: self._actors[number].add.remote(method, *calls[number]), numbers)
        results: list[Any] = [None] * len(ids)
        for number, answer in zip(numbers, answers, strict=True):
            for position, entry in zip(groups[number], answer, strict=True):
                results[position] = (number, entry)
        return results

    def _globalize(self, shard: int, hits: list[dict]) -> list[dict]:
        count = self._shard_count
        for hit in hits:
            hit["chunk_id"] = hit["chunk_id"] * count + shard
        return hits

    @property
    def shard_count(self) -> int:
        """The number of shards."""
        return self._shard_count

    def shard_of(self, document_id: str) -> int:
        """The shard that holds (or would hold) `document_id`."""
        return shard_of(document_id, self._shard_count)

    # -- counts

    @property
    def dimension(self) -> int:
        return self._dimension

    @property
    def metric(self) -> str:
        return self._probe.metric

    @property
    def encoding(self) -> str:
        return self._probe.encoding

    def _counts(self) -> list[tuple[int, int, int]]:
        return self._gather(lambda number: self._actors[number].counts.remote())

    @property
    def total_chunk_count(self) -> int:
        return sum(counts[0] for counts in self._counts())

    @property
    def active_chunk_count(self) -> int:
        return sum(counts[1] for counts in self._counts())

    @property
    def tombstoned_chunk_count(self) -> int:
        return sum(counts[2] for counts in self._counts())

    # -- documents

    def add(self, documents: list[DocumentDict]) -> list[AddedDocument]:
        """Add or replace documents by id; returns their new (global) chunk ids.

        As `Index.add`: a document that does not convert stores nothing, and
        otherwise the documents before the first one failing its checks are stored
        and that document's error is raised.
        """
        items = list(documents) if isinstance(documents, list) else documents
        # The checks read only the documents and the index's settings, so an empty
        # index of the same settings finds where one index would stop, here, and
        # every shard receives only documents before that point.
        passed, failure = self._probe._check_documents(items)
        # The id the index read: a dict subclass's own `__getitem__` is not asked.
        ids = [dict.__getitem__(items[position], "id") for position in range(passed)]
        placed = self._add_to_shards("add", ids, lambda positions: ([items[p] for p in positions],))
        results = []
        for number, entry in placed:
            entry["chunk_ids"] = [local * self._shard_count + number for local in entry["chunk_ids"]]
            results.append(entry)
        if failure is not None:
            raise failure
        return results

    def add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: Any,
        metadata: Sequence[dict[str, Any] | None] | None = None,
        *,
        progress: bool = False,
    ) -> list[int]:
        """Add or replace one-chunk documents given as arrays; returns each one's new
        (global) chunk id. As `Index.add_arrays`: argument errors store nothing, and
        otherwise the documents before the first one failing its checks are stored
        and that document's error is raised. Each shard receives its rows in one call."""
        passed, failure = self._probe._check_arrays(ids, texts, embeddings, metadata, progress=progress)
        all_ids = list(ids)
        id_items, text_items = all_ids[:passed], list(texts)[:passed]
        metadata_items = None if metadata is None else list(metadata)[:passed]
        rows, columns = _float32_rows(embeddings) if passed else (memoryview(b""), 0)
        row_bytes = 4 * columns

        def arguments(positions: list[int]) -> tuple:
            shard_rows = b"".join(rows[p * row_bytes:(p + 1) * row_bytes] for p in positions)
            return ([id_items[p] for p in positions], [text_items[p] for p in positions], (shard_rows, columns),
                    None if metadata_items is None else [metadata_items[p] for p in positions])

        bar = _progress_bar(progress, len(all_ids))
        try:
            placed = self._add_to_shards("add_arrays", id_items, arguments)
            if bar is not None:
                bar.update(passed)
        finally:
            if bar is not None:
                bar.close()
        if failure is not None:
            raise failure
        return [local * self._shard_count + number for number, local in placed]

    def delete_document(self, document_id: str) -> int:
        """Tombstone a document's live chunks; returns how many."""
        number = shard_of(document_id, self._shard_count) if isinstance(document_id, str) else 0
        with self._changing():
            # Not sent again: a second delete would count nothing.
            return self._gather(lambda _: self._actors[number].call.remote("delete_document", (document_id,), {}),
                                [number], retry=False)[0]

    # -- searches

    def search(
        self, embedding: Sequence[float], *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[SearchHit]:
        """The best `limit` live chunks by similarity over every shard."""
        self._probe.search(embedding, limit=limit, where=where)
        outcomes = self._read_all(("search", embedding, limit, where))
        lists = [self._globalize(number, outcome[1]) for number, outcome in enumerate(outcomes)]
        return _strip_orders(_merge_best(lists, operator.index(limit)))

    def search_batch(
        self, embeddings: Any, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[list[SearchHit]]:
        """One hit list per query (a row of `embeddings`), each exactly what `search`
        returns for that query alone; the whole batch goes to each shard in one call."""
        self._probe.search_batch(embeddings, limit=limit, where=where)
        outcomes = self._read_all(("batch", embeddings, limit, where))
        count = operator.index(limit)
        per_shard = [[self._globalize(number, hits) for hits in outcome[1]] for number, outcome in enumerate(outcomes)]
        return [_strip_orders(_merge_best(list(lists), count)) for lists in zip(*per_shard, strict=True)]

    def keyword_search(
        self, text: str, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[KeywordHit]:
        """The best `limit` live chunks by BM25 over the whole corpus's statistics."""
        self._probe.keyword_search(text, limit=limit, where=where)
        lists = self._read_with_statistics(
            text, lambda statistics, versions: ("keyword", text, limit, where, statistics, versions)
        )
        merged = _merge_best([self._globalize(n, hits) for n, hits in enumerate(lists)], operator.index(limit))
        return _strip_orders(merged)

    def hybrid_search(
        self,
        text: str,
        embedding: Sequence[float],
        *,
        limit: int = 10,
        where: dict[str, Any] | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]:
        """The global vector and keyword candidate lists fused as one `Index` fuses them."""
        self._probe.hybrid_search(text, embedding, limit=limit, where=where, vector_candidates=vector_candidates,
                                  keyword_candidates=keyword_candidates, alpha=alpha)
        lists = self._read_with_statistics(
            text,
            lambda statistics, versions: ("hybrid", text, embedding, limit, where, vector_candidates,
                                          keyword_candidates, alpha, statistics, versions),
        )
        vector_count = _DEFAULT_CANDIDATES if vector_candidates is None else operator.index(vector_candidates)
        keyword_count = _DEFAULT_CANDIDATES if keyword_candidates is None else operator.index(keyword_candidates)
        vector = _merge_best([self._globalize(n, part["vector"]) for n, part in enumerate(lists)], vector_count)
        keyword = _merge_best([self._globalize(n, part["keyword"]) for n, part in enumerate(lists)], keyword_count)
        # The fusion breaks its last ties by chunk id: it is given each candidate's
        # place among them in the add order instead, which one index's ids follow.
        ranked = sorted({(hit["add_order"], hit["chunk_id"]) for hit in itertools.chain(vector, keyword)})
        global_ids = [chunk_id for _, chunk_id in ranked]
        places = {chunk_id: place for place, chunk_id in enumerate(global_ids)}
        chunks = {}
        for hit in itertools.chain(vector, keyword):
            hit["chunk_id"] = places[hit["chunk_id"]]
            chunks[hit["chunk_id"]] = hit
        fused = Index._fuse_hybrid(vector, keyword, limit=limit, alpha=alpha)
        hits = []
        for entry in fused:
            chunk = chunks[entry["chunk_id"]]
            hits.append({
                "chunk_id": global_ids[entry["chunk_id"]],
                "document_id": entry["document_id"],
                "text": chunk["text"],
                "metadata": chunk["metadata"],
                "score": entry["score"],
                "vector_score": entry["vector_score"],
                "keyword_score": entry["keyword_score"],
                "matched_terms": entry["matched_terms"],
                "trace": entry["trace"],
            })
        return hits

    # -- documents as stored

    def _documents(self, method: str, name: str, numbers: Sequence[int], *args: Any, **kwargs: Any) -> list:
        return self._gather(lambda number: getattr(self._actors[number], method).remote(name, args, kwargs), numbers,
                            retry=method == "documents_read")

    def get(self, document_ids: Sequence[str], *, include_embeddings: bool = False) -> list[StoredDocument]:
        """The stored documents among `document_ids`, in the order asked, as `Index.get`
        gives them (with global chunk ids)."""
        self._probe.get(document_ids, include_embeddings=include_embeddings)  # the index's argument errors
        groups: dict[int, list[str]] = {}
        for document_id in dict.fromkeys(document_ids):
            groups.setdefault(shard_of(document_id, self._shard_count), []).append(document_id)
        numbers = sorted(groups)
        found: dict[str, Any] = {}
        answers = self._gather(
            lambda number: self._actors[number].documents_read.remote(
                "get", (groups[number],), {"include_embeddings": include_embeddings}),
            numbers,
        )
        for number, documents in zip(numbers, answers, strict=True):
            for document in documents:
                self._globalize(number, document["chunks"])
                found[document["id"]] = document
        result, given = [], set()
        for document_id in document_ids:
            document = found.get(document_id)
            if document is None:
                continue
            # An id asked twice gets a dict of its own, as from one index.
            result.append(copy.deepcopy(document) if document_id in given else document)
            given.add(document_id)
        return result

    def chunks(
        self,
        where: dict[str, Any] | None = None,
        *,
        limit: int | None = None,
        offset: int = 0,
        include_embeddings: bool = False,
    ) -> list[ListedChunk]:
        """The live chunks matching `where`, in the order of their global chunk ids
        (within a shard the order they were added): `limit` of them (None: all)
        after the first `offset`."""
        self._probe.chunks(where, limit=limit, offset=offset, include_embeddings=include_embeddings)
        start = operator.index(offset)
        stop = None if limit is None else start + operator.index(limit)
        if stop == start:
            return []
        numbers = range(self._shard_count)
        lists = self._documents("documents_read", "chunks", numbers, where, limit=stop,
                                include_embeddings=include_embeddings)
        merged = heapq.merge(*(self._globalize(n, chunks) for n, chunks in enumerate(lists)),
                             key=operator.itemgetter("chunk_id"))
        return list(itertools.islice(merged, start, stop))

    def count(self, where: dict[str, Any] | None = None) -> int:
        """The number of live chunks matching `where`."""
        self._probe.count(where)
        return sum(self._documents("documents_read", "count", range(self._shard_count), where))

    def delete_documents(
        self, document_ids: Sequence[str] | None = None, *, where: dict[str, Any] | None = None
    ) -> int:
        """Delete the named documents, or every document with a live chunk matching
        `where` (exactly one of the two); returns the number of chunks removed."""
        self._probe.delete_documents(document_ids, where=where)  # the index's argument errors; it holds nothing
        with self._changing():
            if document_ids is None:
                return sum(self._documents("documents_write", "delete_documents", range(self._shard_count),
                                           where=where))
            groups: dict[int, list[str]] = {}
            for document_id in document_ids:
                groups.setdefault(shard_of(document_id, self._shard_count), []).append(document_id)
            numbers = sorted(groups)
            return sum(self._gather(
                lambda number: self._actors[number].documents_write.remote("delete_documents", (groups[number],), {}),
                numbers, retry=False))

    def update_metadata(self, document_id: str, metadata: dict[str, Any]) -> None:
        """Replace a document's metadata in place, as `Index.update_metadata` does."""
        number = shard_of(document_id, self._shard_count) if isinstance(document_id, str) else 0
        with self._changing():
            # Sent again when the shard restarts: replacing the metadata twice leaves it once.
            self._gather(lambda _: self._actors[number].documents_write.remote(
                "update_metadata", (document_id, metadata), {}), [number])

    def __len__(self) -> int:
        """The number of documents with a live chunk."""
        return sum(self._documents("documents_read", "__len__", range(self._shard_count)))

    def __contains__(self, document_id: object) -> bool:
        if not isinstance(document_id, str):
            return False
        number = shard_of(document_id, self._shard_count)
        return self._documents("documents_read", "__contains__", [number], document_id)[0]

    # -- maintenance and persistence

    def compact(self) -> CompactionReport:
        """Drop tombstoned chunks on every shard; the report sums the shards'."""
        with self._changing():
            reports = self._call_all("compact")
        return {key: sum(report[key] for report in reports) for key in reports[0]}

    def save(self, path: str | os.PathLike[str], *, include_bm25: bool = True) -> FileSizeReport:
        """Save every shard as an index directory under `path`, then publish the
        manifest `MANIFEST_NAME` naming them by an atomic rename.

        Each save writes directories of its own (``shard-NNNN-<save id>``), so until
        the rename the previous save stays whole and loadable, also when this one
        fails half-way; after it, the previous save's directories are removed.
        Sharded saves into one `path` are serialised by a lock file there, which
        fails instead of waiting. `path` must be reachable at the same name from
        this process and from every shard's worker (a shared file system on a
        cluster). The report sums the shards' reports, the manifest counted in
        "manifest_bytes".
        """
        directory = _directory_argument(path)
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as error:
            raise PersistenceError(f"cannot create {directory}: {error.strerror or error}") from error
        with _save_lock(directory):
            save_id = f"{time.time_ns():016x}"
            names = [f"shard-{number:04d}-{save_id}" for number in range(self._shard_count)]
            try:
                saved = self._gather(
                    lambda number: self._actors[number].save.remote(os.path.join(directory, names[number]),
                                                                    include_bm25),
                    retry=False)
                manifest = self._manifest(names, [(digest, order_digest) for _, digest, order_digest in saved])
                manifest_bytes = _write_manifest(directory, manifest)
            except BaseException:
                # The published save stays; what this one wrote goes.
                for name in names:
                    shutil.rmtree(os.path.join(directory, name), ignore_errors=True)
                raise
            _remove_shard_directories(directory, keep=names)
        reports = [report for report, _, _ in saved]
        total = {key: sum(report[key] for report in reports) for key in reports[0]}
        total["manifest_bytes"] += manifest_bytes
        total["total_bytes"] += manifest_bytes
        return total

    @classmethod
    def load(cls, path: str | os.PathLike[str], *, actor_options: dict[str, Any] | None = None,
             compiled_reads: bool = False) -> ShardedIndex:
        """Load a sharded index saved by `save`, one actor per shard. The manifest is
        checked first; each shard must still be the snapshot the manifest names."""
        directory = _directory_argument(path)
        manifest = _read_manifest(directory)
        # Before any actor starts; each actor checks again right before it loads.
        for number, (name, digest, _) in enumerate(manifest["shards"]):
            _check_shard_digest(number, os.path.join(directory, name), digest)
        if any(_holds_logged_changes(os.path.join(directory, name)) for name, _, _ in manifest["shards"]):
            warnings.warn(
                f"{directory!r} holds changes logged after its last checkpoint, which ShardedIndex.load "
                "leaves out; open it with ShardedIndex.open to apply them",
                UserWarning,
                stacklevel=2,
            )
        self = cls.__new__(cls)
        self._setup(manifest["dimension"], manifest["metric"], manifest["encoding"], len(manifest["shards"]),
                    actor_options)
        shards = manifest["shards"]
        answers = self._gather(
            lambda number: self._actors[number].load.remote(os.path.join(directory, shards[number][0]),
                                                            *shards[number][1:]),
            prefix=True)
        for number, (dimension, last_order) in enumerate(answers):
            if dimension != manifest["dimension"]:
                raise _manifest_error(
                    os.path.join(directory, MANIFEST_NAME),
                    f"shard {number} has dimension {dimension}, the manifest {manifest['dimension']}",
                )
            self._next_order = max(self._next_order, last_order + 1)
        if compiled_reads:
            self._compile()
        return self

    @classmethod
    def open(
        cls,
        path: str | os.PathLike[str],
        dimension: int | None = None,
        metric: str | None = None,
        encoding: str | None = None,
        *,
        shards: int | None = None,
        durability: str = "sync",
        checkpoint_fraction: float = 0.5,
        checkpoint_min_bytes: int = 64 * 1024 * 1024,
        restart_timeout: float = _DEFAULT_RESTART_TIMEOUT,
        actor_options: dict[str, Any] | None = None,
        compiled_reads: bool = False,
    ) -> ShardedIndex:
        """The sharded index in the directory `path`, open live: each shard's actor
        opens its index directory with `Index.open`, so every change is in the
        shards' logs before the call returns, and a shard whose actor dies is
        restarted by Ray and reopens it.

        A directory without a sharded index gets a new one (`dimension` and `shards`
        required; metric "cosine" and encoding "i8" unless given); an existing one
        keeps its settings and shard count, and one given that differs is a
        ValueError. `durability`, `checkpoint_fraction` and `checkpoint_min_bytes`
        are those of `Index.open`: a checkpoint of every shard runs after a change
        once one shard's logs are larger than `checkpoint_fraction` of its snapshot
        and `checkpoint_min_bytes`. A call that meets a restarting shard waits for
        it up to `restart_timeout` seconds, then raises `ShardUnavailableError`.
        The actors get ``max_restarts=-1`` unless `actor_options` says otherwise.
        The directory's lock is held until `close`; `path` must be reachable at the
        same name from this process and every shard's worker.
        """
        directory = _directory_argument(path)
        _check_live_options(durability, checkpoint_fraction, checkpoint_min_bytes)
        timeout = _restart_timeout(restart_timeout)
        existing = os.path.exists(os.path.join(directory, MANIFEST_NAME))
        if existing:
            manifest = _read_manifest(directory)
            saved = {"dimension": manifest["dimension"], "metric": manifest["metric"],
                     "encoding": manifest["encoding"], "shards": len(manifest["shards"])}
            # The index's own errors for values it does not know, then the conflicts.
            Index(saved["dimension"] if dimension is None else dimension,
                  saved["metric"] if metric is None else metric,
                  saved["encoding"] if encoding is None else encoding)
            given = {"dimension": dimension, "metric": metric, "encoding": encoding,
                     "shards": None if shards is None else operator.index(shards)}
            for name, value in given.items():
                if value is not None and value != saved[name]:
                    raise ValueError(
                        f"ShardedIndex.open: the sharded index in {directory!r} has {name} {saved[name]}, "
                        f"not {value}; leave the argument out to take the saved one"
                    )
            dimension, metric, encoding, shard_count = (
                saved["dimension"], saved["metric"], saved["encoding"], saved["shards"])
            names = [name for name, _, _ in manifest["shards"]]
            recorded = [(digest, order_digest) for _, digest, order_digest in manifest["shards"]]
        else:
            if dimension is None or shards is None:
                raise ValueError(
                    f"ShardedIndex.open: {directory!r} holds no sharded index yet; give its dimension and "
                    "shards to create one"
                )
            metric = "cosine" if metric is None else metric
            encoding = "i8" if encoding is None else encoding
            dimension = Index(dimension, metric, encoding).dimension
            shard_count = operator.index(shards)
            if shard_count < 1:
                raise ValueError("shards must be at least 1")
            open_id = f"{time.time_ns():016x}"
            names = [f"shard-{number:04d}-{open_id}" for number in range(shard_count)]
            recorded = None
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as error:
            raise PersistenceError(f"cannot create {directory}: {error.strerror or error}") from error
        descriptor = _take_lock(directory, "the sharded index is open elsewhere, or a sharded save is running")
        self = cls.__new__(cls)
        unlock = weakref.finalize(self, os.close, descriptor)
        try:
            if not existing:
                # What a creation that died before its manifest left.
                _remove_shard_directories(directory, keep=())
            live = {
                "directory": directory, "names": names, "durability": durability,
                "checkpoint_fraction": float(checkpoint_fraction), "checkpoint_min_bytes": checkpoint_min_bytes,
                "restart_timeout": timeout, "digests": recorded, "unlock": unlock,
            }
            self._setup(dimension, metric, encoding, shard_count, actor_options, live)
            try:
                orders = self._gather(lambda number: self._actors[number].high_order.remote(), prefix=True)
                self._next_order = max(orders, default=0) + 1
                # A new directory gets its manifest here; an existing one whose last
                # checkpoint did not reach its manifest (or a save from before add
                # orders were kept) gets a checkpoint that names every shard again.
                current = self._gather(lambda number: self._actors[number].digests.remote(), prefix=True)
                if current != recorded:
                    with self._change_lock.write():
                        self._checkpoint_locked()
            except BaseException:
                self._end_actors()
                raise
        except BaseException:
            unlock()
            raise
        if compiled_reads:
            self._compile()
        return self

    @property
    def restart_timeout(self) -> float:
        """How long, in seconds, a call waits for a restarting shard of a live index
        before it raises `ShardUnavailableError`; settable."""
        return self._restart_timeout

    @restart_timeout.setter
    def restart_timeout(self, value: float) -> None:
        self._restart_timeout = _restart_timeout(value)

    def checkpoint(self) -> FileSizeReport:
        """Every shard of a live index checkpoints (`Index.checkpoint`, and its order
        table) between two changes, then the manifest names the new snapshots. The
        report sums the shards' reports, the manifest counted in "manifest_bytes".
        A checkpoint that fails half-way leaves every shard whole, with its own log
        (the next `open` checkpoints again), and `load` refuses the directory's
        shards that changed until then."""
        if self._live is None:
            raise ValueError("checkpoint: the sharded index was not opened from a directory (ShardedIndex.open)")
        if self._closed:
            raise ValueError(
                f"the sharded index opened from {self._live['directory']!r} is closed: "
                "changes are refused (reopen it with ShardedIndex.open)"
            )
        with self._change_lock.write():
            return self._checkpoint_locked()

    def _checkpoint_locked(self) -> FileSizeReport:
        # Checkpointing twice is as good as once: a restarted shard is asked again.
        saved = self._gather(lambda number: self._actors[number].checkpoint.remote(), prefix=True)
        manifest_bytes = self._write_live_manifest([(digest, order_digest) for _, digest, order_digest in saved])
        self._checkpoint_due = False
        reports = [report for report, _, _ in saved]
        total = {key: sum(report[key] for report in reports) for key in reports[0]}
        total["manifest_bytes"] += manifest_bytes
        total["total_bytes"] += manifest_bytes
        return total

    def _manifest(self, names: list[str], digests: list[tuple[str, str]]) -> dict[str, Any]:
        """`shards.json`: the settings and each shard's directory with its two digests."""
        return {
            "format": _FORMAT,
            "version": _VERSION,
            "chunk_id_scheme": _ID_SCHEME,
            "dimension": self._dimension,
            "metric": self._metric,
            "encoding": self._encoding,
            "shard_count": self._shard_count,
            "shards": [
                {"directory": name, "index_manifest_sha256": digest, "add_order_sha256": order_digest}
                for name, (digest, order_digest) in zip(names, digests, strict=True)
            ],
        }

    def _write_live_manifest(self, digests: list[tuple[str, str]]) -> int:
        live = self._live
        manifest_bytes = _write_manifest(live["directory"], self._manifest(live["names"], digests))
        live["digests"] = [tuple(pair) for pair in digests]
        return manifest_bytes

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved sharded index (the manifest and every shard, as
        `Index.validate` does) in this process, without changing it."""
        directory = _directory_argument(path)
        manifest = _read_manifest(directory)
        for number, (name, digest, order_digest) in enumerate(manifest["shards"]):
            shard_directory = os.path.join(directory, name)
            _check_shard_digest(number, shard_directory, digest)
            _read_orders(number, shard_directory, order_digest)
            try:
                Index.validate(shard_directory)
            except TessarinError as error:
                raise type(error)(f"shard {number}: {error}") from error

    def __repr__(self) -> str:
        return f"ShardedIndex(dimension={self._dimension}, shards={self._shard_count})"
