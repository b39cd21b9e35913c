"""One corpus spread over Ray actors, searched with the answers of one `Index`.

`ShardedIndex` keeps `shards` Ray actors, each owning an ordinary `Index`, and
offers the methods of `Index` with the same arguments, results and errors:

* Documents go to the shard ``blake2b-64(id as UTF-8) % shards`` (the first 8
  bytes of the digest, little-endian), so a replacement lands where the old
  version is, in every process and after a load.
* Chunk ids are global: ``local_id * shards + shard``. A shard's ids come from its
  index's counter and are saved with it, so global ids stay valid across save and
  load; within a shard they rise with the local ids, which is what lets each
  shard's own ranking be merged into the global one.
* Vector search asks every shard for its best `limit` and merges by score (the
  IEEE total order) and then global chunk id. Keyword search first sums the
  shards' BM25 statistics for the query (chunk count, total length, each term's
  document frequency), then has every shard score with those sums, so each score
  is bit for bit the score one index over all documents gives. Hybrid search
  merges the shards' vector and keyword candidate lists into the global ones and
  fuses them with the engine's own fusion. Filters run on the shards.

Results equal those of one `Index` over the same documents except for the order
among hits with equal scores (ties go by global chunk id) and the chunk ids
themselves. A shard whose actor dies makes every call raise
`ShardUnavailableError` naming it; no call returns a partial answer.

Needs Ray (``pip install tessarin[ray]``). It uses the Ray cluster the caller
connected to with ``ray.init(...)``, or starts a local one.
"""

from __future__ import annotations

import builtins
import contextlib
import fcntl
import hashlib
import heapq
import itertools
import json
import operator
import os
import re
import shutil
import struct
import threading
import time
import uuid
from collections import OrderedDict
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

try:
    import ray
    import ray.exceptions
except ImportError as missing:  # pragma: no cover - depends on the environment
    raise ImportError(
        "tessarin.distributed needs Ray; install it with: pip install 'tessarin[ray]'"
    ) from missing

from tessarin import _native
from tessarin._native import (
    CorruptIndexError,
    Index,
    PersistenceError,
    TessarinError,
    UnsupportedFormatError,
)
from tessarin._rwlock import ReadersWriterLock

if TYPE_CHECKING:
    from tessarin._native import (
        AddedDocument,
        CompactionReport,
        DocumentDict,
        FileSizeReport,
        HybridHit,
        KeywordHit,
        SearchHit,
    )

__all__ = ["MANIFEST_NAME", "ShardUnavailableError", "ShardedIndex", "global_chunk_id", "shard_of"]

#: The file under a saved sharded index that names its shards; written last.
MANIFEST_NAME = "shards.json"
_FORMAT = "tessarin-sharded-index"
_VERSION = 1
_ID_SCHEME = "local_id * shard_count + shard"
_DEFAULT_CANDIDATES = 50
_STATISTICS_CACHE_SIZE = 4096
_DEFAULT_ACTOR_OPTIONS = {"scheduling_strategy": "SPREAD", "max_concurrency": 4}


class ShardUnavailableError(TessarinError):
    """A shard's actor died or could not be reached: the call has no complete answer.

    `shard` is the shard's number, `shard_count` the number of shards.
    """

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


def shard_of(document_id: str, shard_count: int) -> int:
    """The shard that holds `document_id` among `shard_count` shards."""
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


def global_chunk_id(shard: int, local_id: int, shard_count: int) -> int:
    """The chunk id a `ShardedIndex` reports for chunk `local_id` of `shard`."""
    return local_id * shard_count + shard


# ---------------------------------------------------------------------------------
# The actor


def _failure(error: BaseException) -> tuple:
    # The module's exception classes live in the extension module, which pickle
    # cannot name: errors travel as their class's name and arguments instead.
    return ("error", type(error).__module__, type(error).__qualname__, error.args, str(error))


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
    elif module == __name__:
        cls = globals().get(name)
    if isinstance(cls, type) and issubclass(cls, BaseException):
        if prefix and args and isinstance(args[0], str) and len(args) == 1:
            args = (prefix + args[0],)
        try:
            return cls(*args)
        except Exception:  # noqa: BLE001 - an unusual signature: keep the text
            pass
    return TessarinError(f"{prefix}{module}.{name}: {text}")


# ---------------------------------------------------------------------------------
# Ranking helpers


def _total_order_key(score: float) -> int:
    # A float's bits as an integer ordered like the IEEE total order (a widened f32
    # keeps its place in that order, NaNs and signed zeros included).
    bits = struct.unpack("<q", struct.pack("<d", score))[0]
    return bits if bits >= 0 else bits ^ 0x7FFF_FFFF_FFFF_FFFF


def _rank_key(hit: dict) -> tuple:
    return (-_total_order_key(hit["score"]), hit["chunk_id"])


def _merge_best(lists: list[list[dict]], limit: int) -> list[dict]:
    # Each list is best first by score and then chunk id, already global: so is the merge.
    return list(itertools.islice(heapq.merge(*lists, key=_rank_key), limit))


def _sum_statistics(parts: list[dict]) -> dict:
    frequencies: dict[str, int] = {}
    for part in parts:
        for term, count in part["document_frequencies"].items():
            frequencies[term] = frequencies.get(term, 0) + count
    return {
        "chunk_count": sum(part["chunk_count"] for part in parts),
        "total_length": sum(part["total_length"] for part in parts),
        "document_frequencies": frequencies,
    }


class _StatisticsCache:
    """The most recently used query texts' statistics parts, shared by threads."""

    def __init__(self, size: int) -> None:
        self._size = size
        self._entries: OrderedDict[str, tuple] = OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: str) -> tuple | None:
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None:
                self._entries.move_to_end(key)
            return entry

    def put(self, key: str, entry: tuple) -> None:
        with self._lock:
            self._entries[key] = entry
            self._entries.move_to_end(key)
            while len(self._entries) > self._size:
                self._entries.popitem(last=False)


def _ensure_ray() -> None:
    if not ray.is_initialized():
        ray.init()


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
    if not isinstance(directory, str):
        Index.validate(path)  # raises the index's own TypeError for this argument
        raise TypeError("argument 'path': expected str or os.PathLike returning str")
    return os.path.abspath(directory)


# ---------------------------------------------------------------------------------
# The manifest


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
    if field("version", int) != _VERSION:
        raise _manifest_error(file, f"unsupported version {manifest['version']} (expected {_VERSION})")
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
        if not isinstance(digest, str) or len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
            raise _manifest_error(file, f"shard {number} has no valid 'index_manifest_sha256'")
        entries.append((name, digest))
    if len({name for name, _ in entries}) != len(entries):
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


_SHARD_DIRECTORY = re.compile(r"shard-[0-9]{4,}-[0-9a-f]{16}")


@contextlib.contextmanager
def _save_lock(directory: str) -> Iterator[None]:
    lock_path = os.path.join(directory, ".shards.lock")
    try:
        descriptor = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise PersistenceError(f"cannot open {lock_path}: {error.strerror or error}") from error
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            raise PersistenceError(
                f"cannot lock {lock_path}: another sharded save may already be running"
            ) from error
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


# ---------------------------------------------------------------------------------
# The index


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
    """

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
               actor_options: dict[str, Any] | None) -> None:
        _ensure_ray()
        self._dimension = dimension
        self._metric = metric
        self._encoding = encoding
        self._shard_count = shard_count
        self._probe = Index(dimension, metric, encoding)  # never holds a document
        self._statistics_cache = _StatisticsCache(_STATISTICS_CACHE_SIZE)
        self._graph: Any = None
        self._graph_lock = threading.Lock()
        options = {**_DEFAULT_ACTOR_OPTIONS, **(actor_options or {})}
        self._actors = [
            _ShardActor.options(**options).remote(dimension, metric, encoding, number)
            for number in range(shard_count)
        ]
        self._gather([actor.counts.remote() for actor in self._actors])  # every actor is up

    # -- plumbing

    def _outcomes(self, refs: list, shards: Sequence[int] | None = None, prefix: bool = False) -> list:
        """The outcomes of one call per shard (`shards` names them, default all in
        order): a dead actor raises `ShardUnavailableError`, a failed call its error."""
        numbers = range(self._shard_count) if shards is None else shards
        try:
            outcomes = ray.get(refs)
        except ray.exceptions.RayError:
            # Which shard: each call on its own (all have ended by now).
            for number, ref in zip(numbers, refs, strict=True):
                try:
                    ray.get(ref)
                except ray.exceptions.RayError as error:
                    raise self._unavailable(number, error) from error
            raise
        for number, outcome in zip(numbers, outcomes):
            if outcome[0] == "error":
                raise _rebuild_error(outcome, f"shard {number}: " if prefix else "")
        return outcomes

    def _unavailable(self, number: int, error: BaseException) -> ShardUnavailableError:
        detail = str(error).splitlines()[0] if str(error) else "no detail"
        return ShardUnavailableError(number, self._shard_count, f"{type(error).__name__}: {detail}")

    def _gather(self, refs: list, shards: Sequence[int] | None = None, prefix: bool = False) -> list:
        return [outcome[1] for outcome in self._outcomes(refs, shards, prefix)]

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
            return self._outcomes([actor.read.remote(request) for actor in self._actors])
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
        reference to the index goes."""
        with self._graph_lock:
            self._end_graph()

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
        return self._gather([actor.call.remote(name, args, kwargs) for actor in self._actors])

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

    def _counts(self) -> list[tuple[int, int, int]]:
        return self._gather([actor.counts.remote() for actor in self._actors])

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
        groups: dict[int, list[tuple[int, Any]]] = {}
        for position in range(passed):
            document = items[position]
            groups.setdefault(shard_of(document["id"], self._shard_count), []).append((position, document))
        numbers = sorted(groups)
        refs = [
            self._actors[number].call.remote("add", ([document for _, document in groups[number]],), {})
            for number in numbers
        ]
        results: list[Any] = [None] * passed
        for number, added in zip(numbers, self._gather(refs, numbers), strict=True):
            for (position, _), entry in zip(groups[number], added, strict=True):
                entry["chunk_ids"] = [local * self._shard_count + number for local in entry["chunk_ids"]]
                results[position] = entry
        if failure is not None:
            raise failure
        return results

    def delete_document(self, document_id: str) -> int:
        """Tombstone a document's live chunks; returns how many."""
        number = shard_of(document_id, self._shard_count) if isinstance(document_id, str) else 0
        ref = self._actors[number].call.remote("delete_document", (document_id,), {})
        return self._gather([ref], [number])[0]

    # -- searches

    def search(
        self, embedding: Sequence[float], *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[SearchHit]:
        """The best `limit` live chunks by similarity over every shard."""
        outcomes = self._read_all(("search", embedding, limit, where))
        lists = [self._globalize(number, outcome[1]) for number, outcome in enumerate(outcomes)]
        return _merge_best(lists, operator.index(limit))

    def keyword_search(
        self, text: str, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[KeywordHit]:
        """The best `limit` live chunks by BM25 over the whole corpus's statistics."""
        lists = self._read_with_statistics(
            text, lambda statistics, versions: ("keyword", text, limit, where, statistics, versions)
        )
        return _merge_best([self._globalize(n, hits) for n, hits in enumerate(lists)], operator.index(limit))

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
        lists = self._read_with_statistics(
            text,
            lambda statistics, versions: ("hybrid", text, embedding, limit, where, vector_candidates,
                                          keyword_candidates, alpha, statistics, versions),
        )
        vector_count = _DEFAULT_CANDIDATES if vector_candidates is None else operator.index(vector_candidates)
        keyword_count = _DEFAULT_CANDIDATES if keyword_candidates is None else operator.index(keyword_candidates)
        vector = _merge_best([self._globalize(n, part["vector"]) for n, part in enumerate(lists)], vector_count)
        keyword = _merge_best([self._globalize(n, part["keyword"]) for n, part in enumerate(lists)], keyword_count)
        chunks = {hit["chunk_id"]: hit for hit in itertools.chain(vector, keyword)}
        fused = Index._fuse_hybrid(vector, keyword, limit=limit, alpha=alpha)
        hits = []
        for entry in fused:
            chunk = chunks[entry["chunk_id"]]
            hits.append({
                "chunk_id": entry["chunk_id"],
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

    # -- maintenance and persistence

    def compact(self) -> CompactionReport:
        """Drop tombstoned chunks on every shard; the report sums the shards'."""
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
            refs = [
                actor.save.remote(os.path.join(directory, name), include_bm25)
                for actor, name in zip(self._actors, names, strict=True)
            ]
            try:
                saved = self._gather(refs)
                manifest = {
                    "format": _FORMAT,
                    "version": _VERSION,
                    "chunk_id_scheme": _ID_SCHEME,
                    "dimension": self._dimension,
                    "metric": self._metric,
                    "encoding": self._encoding,
                    "shard_count": self._shard_count,
                    "shards": [
                        {"directory": name, "index_manifest_sha256": digest}
                        for name, (_, digest) in zip(names, saved, strict=True)
                    ],
                }
                manifest_bytes = _write_manifest(directory, manifest)
            except BaseException:
                # The published save stays; what this one wrote goes.
                for name in names:
                    shutil.rmtree(os.path.join(directory, name), ignore_errors=True)
                raise
            _remove_shard_directories(directory, keep=names)
        reports = [report for report, _ in saved]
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
        for number, (name, digest) in enumerate(manifest["shards"]):
            _check_shard_digest(number, os.path.join(directory, name), digest)
        self = cls.__new__(cls)
        self._setup(manifest["dimension"], manifest["metric"], manifest["encoding"], len(manifest["shards"]),
                    actor_options)
        refs = [
            actor.load.remote(os.path.join(directory, name), digest)
            for actor, (name, digest) in zip(self._actors, manifest["shards"], strict=True)
        ]
        for number, dimension in enumerate(self._gather(refs, prefix=True)):
            if dimension != manifest["dimension"]:
                raise _manifest_error(
                    os.path.join(directory, MANIFEST_NAME),
                    f"shard {number} has dimension {dimension}, the manifest {manifest['dimension']}",
                )
        if compiled_reads:
            self._compile()
        return self

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved sharded index (the manifest and every shard, as
        `Index.validate` does) in this process, without changing it."""
        directory = _directory_argument(path)
        manifest = _read_manifest(directory)
        for number, (name, digest) in enumerate(manifest["shards"]):
            shard_directory = os.path.join(directory, name)
            _check_shard_digest(number, shard_directory, digest)
            try:
                Index.validate(shard_directory)
            except TessarinError as error:
                raise type(error)(f"shard {number}: {error}") from error

    def __repr__(self) -> str:
        return f"ShardedIndex(dimension={self._dimension}, shards={self._shard_count})"
