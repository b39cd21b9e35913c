"""Retrieval databases: canonical records, each projected into searchable chunks.

A record is a typed object with named fields (``{"id": "paper-7", "record_type":
"Paper", "fields": {"title": "...", "year": 2024}}``) and the chunks that stand for
it in searches: texts with embeddings from your own model and flat metadata. A
:class:`RetrievalDatabase` is built once from records or plain documents, searched
by vector similarity or by a fusion of vector and BM25 keyword search, saved as an
index directory and loaded back. It cannot be changed after it is built: a changed
corpus is built again.

Every method waits for the calls of other threads that conflict with it instead of
failing: searches run side by side, while a save or ``close`` waits for the
searches in flight (and new searches wait behind it).
"""

from __future__ import annotations

import json
import math
import os
from array import array
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypedDict

from tessarin._native import _RetrievalDatabase, _RetrievalDatabaseBuilder
from tessarin._rwlock import ReadersWriterLock

if TYPE_CHECKING:
    from types import TracebackType

    from tessarin._native import (
        CanonicalRecord,
        EmbeddingBatch,
        FileSizeReport,
        HybridHit,
        ListedChunk,
        MetadataValue,
        SearchHit,
    )

    RecordValue = None | bool | int | float | str | Sequence["RecordValue"] | Mapping[str, "RecordValue"]

__all__ = ["RetrievalDatabase", "RetrievalDatabaseBuilder"]

_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1
_NOT_FINITE = "a record batch cannot carry NaN or infinity"


class RecordInput(TypedDict, total=False):
    id: str  # required
    record_type: str  # required
    fields: dict[str, RecordValue]
    content: str | None


class ChunkInput(TypedDict, total=False):
    key: str  # required, unique within its record
    text: str  # required
    embedding: Sequence[float]  # required
    metadata: dict[str, MetadataValue]


class RecordBatch(TypedDict, total=False):
    record: RecordInput  # required
    projected_metadata: dict[str, MetadataValue]
    chunks: list[ChunkInput]


class DocumentInput(TypedDict, total=False):
    id: str  # required
    text: str  # required
    embedding: Sequence[float]  # required
    metadata: dict[str, MetadataValue]


# ---------------------------------------------------------------- conversion to batch JSON
#
# Records from Python objects travel to the engine in the record batch JSON, the
# one way records enter it. The conversion only changes the spelling (plain values
# into the tagged forms); every rule about records is the engine's.


def _required(mapping: Mapping[str, Any], key: str, where: str) -> Any:
    try:
        return mapping[key]
    except KeyError:
        raise KeyError(f"{where}: missing required key '{key}'") from None


def _text(value: Any, where: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{where}: expected str, got {type(value).__name__}")
    return value


def _dictionary(value: Any, where: str) -> Mapping[str, Any]:
    if type(value) is not dict and not isinstance(value, Mapping):
        raise TypeError(f"{where}: expected a dictionary, got {type(value).__name__}")
    for key in value:
        if not isinstance(key, str):
            raise TypeError(f"{where}: keys must be strings, got {type(key).__name__}")
    return value


def _i64(value: int, where: str) -> int:
    if not _I64_MIN <= value <= _I64_MAX:
        raise OverflowError(f"{where}: {value} does not fit a signed 64-bit integer")
    return value


def _finite(value: float, where: str) -> float:
    if not math.isfinite(value):
        raise ValueError(f"{where}: {_NOT_FINITE}")
    return float(value)


def _record_value(value: Any, where: str, depth: int = 0) -> Any:
    # Beyond this depth the JSON reader refuses the batch anyway; stop before Python's own limit.
    if depth > 128:
        raise ValueError(f"{where}: record values nest too deeply")
    if value is None:
        return "Null"
    if isinstance(value, bool):
        return {"Bool": value}
    if isinstance(value, int):
        return {"I64": _i64(int(value), where)}
    if isinstance(value, float):
        return {"F64": _finite(value, where)}
    if isinstance(value, str):
        return {"String": str(value)}
    if isinstance(value, (list, tuple)):
        return {"List": [_record_value(item, f"{where}[{i}]", depth + 1) for i, item in enumerate(value)]}
    if isinstance(value, Mapping):
        entries = _dictionary(value, where)
        return {"Map": {key: _record_value(item, f"{where}.{key}", depth + 1) for key, item in entries.items()}}
    raise TypeError(f"{where}: record values must be None, bool, int, float, str, list, tuple or dict, "
                    f"got {type(value).__name__}")


def _metadata_value(value: Any, where: str) -> dict[str, Any]:
    millis = getattr(value, "__tessarin_timestamp_millis__", None)
    if millis is not None:
        return {"TimestampMillis": _i64(millis, where)}
    if isinstance(value, bool):
        return {"Boolean": value}
    if isinstance(value, str):
        return {"String": str(value)}
    if isinstance(value, int):
        return {"Integer": _i64(int(value), where)}
    if isinstance(value, float):
        return {"Float": _finite(value, where)}
    raise TypeError(f"{where}: metadata values must be str, int, float, bool, or TimestampMillis")


def _metadata(value: Any, where: str) -> dict[str, Any]:
    entries = _dictionary(value, where)
    return {key: _metadata_value(item, f"{where}.{key}") for key, item in entries.items()}


# Compact JSON, refusing NaN and infinity (which JSON cannot write).
_dumps = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode
_number_formats: dict[int, str] = {}


def _embedding_json(value: Any, where: str) -> str:
    """The embedding as a JSON array of the float32 values the engine will store.

    Each number is rounded to float32 here, as the engine rounds what it reads, and
    written with nine significant digits: within 5e-9 (relative) of the float32
    value, far closer than the 3e-8 to the nearest rounding boundary, so reading it
    back as a double and rounding to float32 gives exactly that value. It is shorter
    and faster to write and to read than the double's own shortest form.
    """
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{where}: expected a sequence of numbers, got {type(value).__name__}")
    dtype = getattr(value, "dtype", None)
    if getattr(dtype, "kind", None) == "f" and getattr(dtype, "itemsize", None) == 4 and value.ndim == 1:
        numbers: Sequence[float] = value.tolist()  # float32 already
    else:
        # NumPy arrays (and array.array) give their items as Python numbers in one call.
        tolist = getattr(value, "tolist", None)
        items = tolist() if callable(tolist) else value
        try:
            numbers = array("f", items)
        except TypeError as error:
            raise TypeError(f"{where}: expected a sequence of numbers ({error})") from None
    count = len(numbers)
    number_format = _number_formats.get(count)
    if number_format is None:
        number_format = _number_formats.setdefault(count, ",".join(["%.9g"] * count))
    text = number_format % tuple(numbers)
    if "n" in text:  # "inf" or "nan": looked for only then
        for n, number in enumerate(numbers):
            if not math.isfinite(number):
                raise ValueError(f"{where}[{n}]: {number!r} is not a finite 32-bit float")
    return "[" + text + "]"


def _chunk_json(chunk: Any, where: str) -> str:
    chunk = _dictionary(chunk, where)
    key = _text(_required(chunk, "key", where), f"{where}.key")
    text = _text(_required(chunk, "text", where), f"{where}.text")
    embedding = _embedding_json(_required(chunk, "embedding", where), f"{where}.embedding")
    metadata = ""
    if "metadata" in chunk:
        metadata = ',"metadata":' + _dumps(_metadata(chunk["metadata"], f"{where}.metadata"))
    return '{"key":' + _dumps(key) + ',"text":' + _dumps(text) + ',"embedding":' + embedding + metadata + "}"


def _record_batch_json(batch: Any, where: str) -> str:
    batch = _dictionary(batch, where)
    record = _dictionary(_required(batch, "record", where), f"{where}.record")
    fields = _dictionary(record.get("fields", {}), f"{where}.record.fields")
    content = record.get("content")
    converted_record = {
        "id": _text(_required(record, "id", f"{where}.record"), f"{where}.record.id"),
        "record_type": _text(_required(record, "record_type", f"{where}.record"), f"{where}.record.record_type"),
        "fields": {name: _record_value(value, f"{where}.record.fields.{name}") for name, value in fields.items()},
        "content": None if content is None else _text(content, f"{where}.record.content"),
    }
    projected = _metadata(batch.get("projected_metadata", {}), f"{where}.projected_metadata")
    chunks = batch.get("chunks", [])
    if not isinstance(chunks, (list, tuple)):
        raise TypeError(f"{where}.chunks: expected a list, got {type(chunks).__name__}")
    chunks_json = ",".join(_chunk_json(chunk, f"{where}.chunks[{i}]") for i, chunk in enumerate(chunks))
    return ('{"record":' + _dumps(converted_record) + ',"projected_metadata":' + _dumps(projected)
            + ',"chunks":[' + chunks_json + "]}")


def _records_to_json(records: Iterable[RecordBatch]) -> str:
    """The record batch JSON of `records`, as `RetrievalDatabaseBuilder.add_json` takes it."""
    if isinstance(records, (str, bytes, Mapping)):
        raise TypeError("records must be an iterable of record batch dictionaries; "
                        "pass JSON text to add_json or from_json")
    return "[" + ",".join(_record_batch_json(batch, f"records[{i}]") for i, batch in enumerate(records)) + "]"


# ---------------------------------------------------------------- the public classes


class RetrievalDatabaseBuilder:
    """Collects records and documents, then builds a :class:`RetrievalDatabase`.

    ``RetrievalDatabaseBuilder(corpus_id="default", *, metric="cosine", encoding="i8")``:
    the corpus id names the corpus (1 to 128 bytes of UTF-8); ``metric`` is "cosine" or
    "dot_product"; ``encoding`` is "i8", "f16", "bf16" or "f32".

    The embedding dimension is that of the first chunk added. Records without chunks
    that arrive before any chunk wait and are stored when the first chunk arrives.
    ``build()`` can be called once, and ends the builder whatever its outcome.
    """

    __slots__ = ("_lock", "_native")

    def __init__(self, corpus_id: str = "default", *, metric: str = "cosine", encoding: str = "i8") -> None:
        self._lock = ReadersWriterLock()
        self._native = _RetrievalDatabaseBuilder(corpus_id, metric, encoding)

    def add_records(self, records: Iterable[RecordBatch]) -> list[list[int]]:
        """Add or replace records with their chunks; returns each record's new chunk ids.

        Each batch is a dictionary: ``"record"`` (``"id"``, ``"record_type"``, optional
        ``"fields"`` of None, bool, int, float, str, lists and dicts, optional
        ``"content"``), optional ``"projected_metadata"`` (laid under every chunk's
        metadata) and ``"chunks"`` (each with ``"key"``, ``"text"``, ``"embedding"`` and
        optional ``"metadata"``). Input that cannot be converted raises before anything
        is added; an error of the engine stops at the failing record and keeps the
        ones before it.
        """
        text = _records_to_json(records)
        return self._lock.run_write(self._native.add, text)

    def add_json(self, records_json: str) -> list[list[int]]:
        """Add records given as record batch JSON (a JSON array of batches whose
        values are in their tagged forms, e.g. ``{"I64": 3}``). A malformed text raises
        ``ValueError`` with its line and column and adds nothing."""
        return self._lock.run_write(self._native.add, records_json)

    def add_documents(self, documents: Iterable[DocumentInput]) -> list[int]:
        """Add or replace plain documents, each stored as one chunk (its text) and a
        record of type "Document"; returns the new chunk ids. Documents are added in
        order: the first one that fails raises, and those before it stay added."""
        chunk_ids: list[int] = []
        documents = list(documents)  # a generator runs before the lock is taken

        def add_in_order() -> None:
            for i, document in enumerate(documents):
                where = f"documents[{i}]"
                document = _dictionary(document, where)
                arguments = (_required(document, "id", where), _required(document, "text", where),
                             document.get("metadata", {}), _required(document, "embedding", where))
                try:
                    chunk_ids.extend(self._native.upsert_document(*arguments))
                except TypeError as error:
                    raise TypeError(f"{where}: {error}") from error

        self._lock.run_write(add_in_order)
        return chunk_ids

    @property
    def dimension(self) -> int | None:
        """The embedding dimension, once a chunk was added; None before and after ``build``."""
        return self._lock.run_read(getattr, self._native, "dimension")

    def build(self) -> RetrievalDatabase:
        """The database. Raises ``TessarinError`` when no chunk was ever added."""
        return RetrievalDatabase._wrap(self._lock.run_write(self._native.build))


class RetrievalDatabase:
    """A built corpus of records and their chunks, searched and saved.

    Made by :meth:`from_records`, :meth:`from_documents`, :meth:`from_json`,
    :meth:`load` or a :class:`RetrievalDatabaseBuilder`. Use it as a context manager
    (``with RetrievalDatabase.load(path) as db:``) or call :meth:`close` to free its
    memory; a closed database raises ``RuntimeError`` on searches and saves.
    """

    __slots__ = ("_lock", "_native")

    _lock: ReadersWriterLock
    _native: _RetrievalDatabase

    def __init__(self) -> None:
        raise TypeError("use RetrievalDatabase.from_records, from_documents, from_json or load, "
                        "or a RetrievalDatabaseBuilder")

    @classmethod
    def _wrap(cls, native: _RetrievalDatabase) -> RetrievalDatabase:
        database = cls.__new__(cls)
        database._lock = ReadersWriterLock()
        database._native = native
        return database

    @classmethod
    def from_records(cls, records: Iterable[RecordBatch], *, corpus_id: str = "default", metric: str = "cosine",
                     encoding: str = "i8") -> RetrievalDatabase:
        """Build from record batches given as Python objects (see
        :meth:`RetrievalDatabaseBuilder.add_records`)."""
        builder = RetrievalDatabaseBuilder(corpus_id, metric=metric, encoding=encoding)
        builder.add_records(records)
        return builder.build()

    @classmethod
    def from_documents(cls, documents: Iterable[DocumentInput], *, corpus_id: str = "default",
                       metric: str = "cosine", encoding: str = "i8") -> RetrievalDatabase:
        """Build from plain documents: dictionaries with ``"id"``, ``"text"``,
        ``"embedding"`` and optional ``"metadata"``, each searched as one chunk."""
        builder = RetrievalDatabaseBuilder(corpus_id, metric=metric, encoding=encoding)
        builder.add_documents(documents)
        return builder.build()

    @classmethod
    def from_json(cls, records_json: str, *, corpus_id: str = "default", metric: str = "cosine",
                  encoding: str = "i8") -> RetrievalDatabase:
        """Build from record batch JSON (see :meth:`RetrievalDatabaseBuilder.add_json`)."""
        builder = RetrievalDatabaseBuilder(corpus_id, metric=metric, encoding=encoding)
        builder.add_json(records_json)
        return builder.build()

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> RetrievalDatabase:
        """Load a saved directory, checking sizes, digests and consistency first. Any
        saved index loads, including one written by ``Index.save``."""
        return cls._wrap(_RetrievalDatabase.load(path))

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verify a saved directory without changing it; raises what a load would."""
        _RetrievalDatabase.validate(path)

    def semantic_search(self, embedding: Sequence[float], *, limit: int = 10,
                        where: dict[str, Any] | None = None) -> list[SearchHit]:
        """The best ``limit`` chunks by similarity to ``embedding``, filtered by ``where``."""
        return self._lock.run_read(self._native.semantic_search, embedding, limit=limit, where=where)

    def semantic_search_batch(self, embeddings: EmbeddingBatch, *, limit: int = 10,
                              where: dict[str, Any] | None = None) -> list[list[SearchHit]]:
        """One hit list per query (a row of ``embeddings``: a 2-D array or a sequence of
        embeddings), each what :meth:`semantic_search` returns for that query alone;
        the rows are read once for many queries."""
        return self._lock.run_read(self._native.semantic_search_batch, embeddings, limit=limit, where=where)

    def hybrid_search(self, text: str, embedding: Sequence[float], *, limit: int = 10,
                      where: dict[str, Any] | None = None, vector_candidates: int | None = None,
                      keyword_candidates: int | None = None, alpha: float = 0.6) -> list[HybridHit]:
        """Vector and keyword candidates (50 each by default) fused by min-max normalised
        scores: ``alpha`` weighs the vector side, ``1 - alpha`` the keyword side."""
        return self._lock.run_read(self._native.hybrid_search, text, embedding, limit=limit, where=where,
                                   vector_candidates=vector_candidates, keyword_candidates=keyword_candidates,
                                   alpha=alpha)

    def get(self, record_ids: Sequence[str]) -> list[CanonicalRecord]:
        """The canonical records among ``record_ids`` (a list or tuple of str), in the
        order asked, unknown ids left out: each as ``{"id", "record_type", "fields",
        "content"}`` with its fields as stored (a document's timestamps as their
        milliseconds)."""
        return self._lock.run_read(self._native.get, record_ids)

    def chunks(self, where: dict[str, Any] | None = None, *, limit: int | None = None, offset: int = 0,
               include_embeddings: bool = False) -> list[ListedChunk]:
        """The chunks matching ``where`` (all without it), in the order they were added:
        ``limit`` of them (None: all) after the first ``offset``, each with
        ``"chunk_id"``, ``"document_id"`` (its record's id), ``"text"``, ``"metadata"``
        and, with ``include_embeddings``, its stored ``"embedding"``."""
        return self._lock.run_read(self._native.chunks, where, limit=limit, offset=offset,
                                   include_embeddings=include_embeddings)

    def count(self, where: dict[str, Any] | None = None) -> int:
        """The number of chunks matching ``where`` (all without it)."""
        return self._lock.run_read(self._native.count, where)

    def save(self, path: str | os.PathLike[str]) -> FileSizeReport:
        """Save into the directory ``path`` (with the keyword index) as a new checksummed
        snapshot, published by an atomic rename; returns the file sizes."""
        return self._lock.run_write(self._native.save, path)

    def close(self) -> None:
        """Free the database's memory; later searches and saves raise ``RuntimeError``.
        Closing again does nothing."""
        self._lock.run_write(self._native.close)

    @property
    def closed(self) -> bool:
        return self._lock.run_read(getattr, self._native, "closed")

    def __enter__(self) -> RetrievalDatabase:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
