"""LangChain integration: a vector store and a retriever on one Tessarin index.

``TessarinVectorStore(embedding)`` keeps every LangChain document as one Tessarin
document holding one chunk: the document id is the LangChain id (given through
``ids=`` or ``Document.id``, a fresh UUID otherwise), the chunk text is the page
content. The index is made by the first ``add_texts``/``add_documents``, with the
dimension of the first embedding. ``TessarinRetriever`` searches a store by vector,
by BM25 keywords or by the engine's hybrid fusion, which ``as_retriever`` cannot
express.

Metadata comes back exactly as it was given (a dictionary equal to the one added,
with its values of the same types); only the key order is not kept (keys come back
sorted). The engine holds flat values of five kinds under names of the form
``[A-Za-z_][A-Za-z0-9_]{0,63}``, so an entry is stored in one of two ways:

- natively, when its key has that form and its value is a ``str``, an ``int`` that
  fits 64 bits, a finite ``float``, a ``bool`` or a ``TimestampMillis`` (a subclass
  of ``str``, ``int`` or ``float`` comes back as the base type);
- otherwise (``None``, lists, dictionaries with string keys, larger integers, NaN
  and infinities, or any value under a key of another form) as JSON in one private
  field,
  ``_tessarin_langchain``. Values JSON cannot give back exactly (tuples, sets,
  NumPy scalars, dates, non-string keys, ...) are refused with a ``TypeError``.

``filter=`` takes the engine's ``where`` language (``$eq``, ``$ne``, ``$in``,
``$gte``, ``$lte``, ``$exists``, ``$and``, ``$or``) with its exact semantics: values of
different kinds are never equal (1, 1.0 and True are three values), and a range
compares numbers by value. A filter naming only natively stored fields runs inside
the engine. One that names a field some document keeps in the private field is
evaluated exactly in Python over the engine's results, on the metadata as the user
sees it: there a value the engine cannot hold (``None``, a list, a dictionary) is
present for ``$exists``, differs from every filter value for ``$ne``, and matches no
``$eq``, ``$in`` or range. Such searches fetch more candidates from the engine until
``k`` of them match or the index is exhausted.

The synchronous methods are safe to call from several threads; every asynchronous
method awaits the embedding model's own coroutine and runs the engine call on an
executor, so a search never blocks the event loop.
"""

from __future__ import annotations

import json
import math
import os
import re
import threading
import uuid
from array import array
from collections.abc import Callable, Iterable, Sequence
from typing import Any, ClassVar, Literal

try:
    from langchain_core.callbacks import (
        AsyncCallbackManagerForRetrieverRun,
        CallbackManagerForRetrieverRun,
    )
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.retrievers import BaseRetriever
    from langchain_core.runnables.config import run_in_executor
    from langchain_core.vectorstores import VectorStore
    from pydantic import ConfigDict, Field
except ModuleNotFoundError as error:  # pragma: no cover - exercised in a subprocess
    if (error.name or "").partition(".")[0] not in ("langchain_core", "pydantic"):
        raise
    raise ImportError(
        "tessarin.langchain needs langchain-core, which is not installed: "
        "pip install 'tessarin[langchain]'"
    ) from error

try:
    import numpy as _np
except ModuleNotFoundError:  # numpy is optional: arrays are taken when given, MMR runs in Python
    _np = None

from tessarin._filtered_search import first_passing, fuse
from tessarin._native import DimensionMismatchError, FilterError, Index
from tessarin._shared_index import SharedIndex

__all__ = ["TessarinRetriever", "TessarinVectorStore"]

# Metadata entries the engine cannot hold live here as one JSON object. The name is
# a valid field name; a user key spelled the same way is itself kept inside it.
_ENCODED_FIELD = "_tessarin_langchain"
_FIELD_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}")
_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1
_MAX_ID_BYTES = 512
# The same candidate counts as Index.hybrid_search's defaults, raised to k.
_HYBRID_CANDIDATES = 50
_TRUE: dict[str, Any] = {"$and": []}



# ---------------------------------------------------------------------------
# Metadata: split into native entries and the JSON field, and back.


def _is_timestamp(value: object) -> bool:
    try:
        getattr(value, "__tessarin_timestamp_millis__")
    except Exception:
        return False
    return True


def _native_value(value: object) -> bool:
    kind = type(value)
    if kind is str or kind is bool:
        return True
    if kind is int:
        return _I64_MIN <= value <= _I64_MAX  # type: ignore[operator]
    if kind is float:
        # Document metadata becomes record fields, which refuse NaN and infinities.
        return math.isfinite(value)  # type: ignore[arg-type]
    if _is_timestamp(value):
        return True
    if isinstance(value, int):
        return _I64_MIN <= value <= _I64_MAX
    if isinstance(value, float):
        return math.isfinite(value)
    return isinstance(value, str)


def _check_json(value: object, key: str) -> None:
    """Refuses what JSON would not give back equal and of the same type."""
    kind = type(value)
    if value is None or kind in (bool, int, float, str):
        return
    if kind is list:
        for item in value:  # type: ignore[attr-defined]
            _check_json(item, key)
        return
    if kind is dict:
        for inner_key, item in value.items():  # type: ignore[attr-defined]
            if type(inner_key) is not str:
                raise TypeError(
                    f"metadata value of {key!r} holds a dictionary key of type "
                    f"{type(inner_key).__name__}; only str keys round-trip"
                )
            _check_json(item, key)
        return
    raise TypeError(
        f"metadata value of {key!r} has type {kind.__name__}, which the store cannot keep "
        "exactly: use str, int, float, bool, None, TimestampMillis, or lists and "
        "dictionaries of those (without TimestampMillis)"
    )


class _MetadataCodec:
    """Splits LangChain metadata into engine metadata and remembers which field
    names were ever stored outside the engine's reach (filters on them need Python)."""

    def __init__(self) -> None:
        self._valid_keys: dict[str, bool] = {}
        self.encoded_fields: set[str] = {_ENCODED_FIELD}

    def _valid_key(self, key: object) -> bool:
        known = self._valid_keys.get(key)  # type: ignore[arg-type]
        if known is None:
            if type(key) is not str:
                raise TypeError(f"metadata keys must be strings, got {type(key).__name__}")
            known = key != _ENCODED_FIELD and _FIELD_NAME.fullmatch(key) is not None
            if len(self._valid_keys) < 100_000:
                self._valid_keys[key] = known
        return known

    def encode_all(self, metadatas: Iterable[object]) -> tuple[list[dict[str, Any] | None], set[str]]:
        """`encode` of each; the usual dictionary (valid keys, plain values) is
        checked inline and handed to the engine as it is, without a copy."""
        valid = self._valid_keys
        valid_key = self._valid_key
        isfinite = math.isfinite
        low, high = _I64_MIN, _I64_MAX
        result: list[dict[str, Any] | None] = []
        encoded: set[str] = set()
        for metadata in metadatas:
            if type(metadata) is dict:
                for key, value in metadata.items():
                    kind = type(value)
                    if kind is str or kind is bool:
                        pass
                    elif kind is int:
                        if not low <= value <= high:
                            break
                    elif kind is float:
                        if not isfinite(value):
                            break
                    else:
                        break
                    if valid.get(key) is not True and not valid_key(key):
                        break
                else:
                    result.append(metadata or None)
                    continue
            native, extra = self.encode(metadata)
            result.append(native)
            encoded |= extra
        return result, encoded

    def encode(self, metadata: object) -> tuple[dict[str, Any] | None, set[str]]:
        """The engine's metadata for one document and the keys it put in JSON."""
        if metadata is None:
            return None, set()
        if not isinstance(metadata, dict):
            raise TypeError(f"metadata must be a dictionary, got {type(metadata).__name__}")
        if not metadata:
            return None, set()
        valid_key = self._valid_key
        for key, value in metadata.items():
            if not (valid_key(key) and _native_value(value)):
                break
        else:
            return metadata, set()
        native: dict[str, Any] = {}
        extra: dict[str, Any] = {}
        for key, value in metadata.items():
            if valid_key(key) and _native_value(value):
                native[key] = value
            else:
                _check_json(value, key)
                extra[key] = value
        native[_ENCODED_FIELD] = json.dumps(extra, ensure_ascii=False, allow_nan=True)
        return native, set(extra)

    @staticmethod
    def decode(metadata: dict[str, Any]) -> dict[str, Any]:
        encoded = metadata.pop(_ENCODED_FIELD, None)
        if encoded is not None:
            metadata.update(json.loads(encoded))
        return metadata


# ---------------------------------------------------------------------------
# The `where` language evaluated in Python, with the engine's messages and rules.

# A filter value as (kind, payload); kinds of different names are never equal.
_Value = tuple[str, Any]


def _filter_value(value: object) -> _Value:
    if _is_timestamp(value):
        millis = int(value.__tessarin_timestamp_millis__)  # type: ignore[attr-defined]
        if not _I64_MIN <= millis <= _I64_MAX:
            raise OverflowError("int too big to convert")
        return ("timestamp", millis)
    if type(value) is bool:
        return ("bool", value)
    if isinstance(value, str):
        return ("str", str(value))
    if isinstance(value, int) and not isinstance(value, bool):
        if not _I64_MIN <= value <= _I64_MAX:
            raise OverflowError("int too big to convert")
        return ("int", int(value))
    if isinstance(value, float):
        return ("float", float(value))
    raise TypeError("metadata values must be str, int, float, bool, or TimestampMillis")


def _stored_value(value: object) -> _Value | None:
    """A metadata value as the filter sees it; None for values of no engine kind."""
    if _is_timestamp(value):
        return ("timestamp", int(value.__tessarin_timestamp_millis__))  # type: ignore[attr-defined]
    if type(value) is bool:
        return ("bool", value)
    if isinstance(value, str):
        return ("str", value)
    if isinstance(value, int) and not isinstance(value, bool):
        return ("int", value)
    if isinstance(value, float):
        return ("float", value)
    return None


def _numeric(value: _Value) -> float | None:
    kind, payload = value
    if kind == "float":
        return payload
    if kind in ("int", "timestamp"):
        try:
            return float(payload)
        except OverflowError:
            return math.inf if payload > 0 else -math.inf
    return None


def _is_bool(value: object) -> bool:
    kind = type(value)
    return kind is bool or (kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool"))


def _parse_where(where: object, fields: set[str]) -> tuple:
    if not isinstance(where, dict):
        raise TypeError("where must be a dictionary")
    nodes: list[tuple] = []
    for key, value in where.items():
        if not isinstance(key, str):
            raise TypeError("filter keys must be strings")
        if key in ("$or", "$and"):
            if not isinstance(value, list):
                raise FilterError(f"{key} must be a list")
            nodes.append((key[1:], [_parse_where(child, fields) for child in value]))
        elif isinstance(value, dict):
            fields.add(key)
            nodes.append(_parse_operators(key, value))
        else:
            fields.add(key)
            nodes.append(("eq", key, _filter_value(value)))
    if not nodes:
        raise FilterError("where filter cannot be empty")
    return nodes[0] if len(nodes) == 1 else ("and", nodes)


def _parse_operators(field: str, operators: dict) -> tuple:
    conditions: list[tuple] = []
    lower: _Value | None = None
    upper: _Value | None = None
    for operator, value in operators.items():
        if not isinstance(operator, str):
            raise TypeError("filter operators must be strings")
        if operator == "$exists":
            if not _is_bool(value):
                raise FilterError("$exists value must be a boolean")
            if not value:
                raise FilterError("$exists: false is not supported by Tessarin V1 filters")
            conditions.append(("exists", field))
        elif operator == "$eq":
            conditions.append(("eq", field, _filter_value(value)))
        elif operator == "$ne":
            conditions.append(("ne", field, _filter_value(value)))
        elif operator == "$in":
            if not isinstance(value, list):
                raise FilterError("$in value must be a list")
            conditions.append(("in", field, [_filter_value(item) for item in value]))
        elif operator == "$gte":
            lower = _filter_value(value)
        elif operator == "$lte":
            upper = _filter_value(value)
        else:
            raise FilterError(f"unsupported filter operator '{operator}'")
    if lower is not None or upper is not None:
        # The engine refuses a text or boolean bound for every search, matching or not.
        if (lower is not None and _numeric(lower) is None) or (upper is not None and _numeric(upper) is None):
            raise FilterError(f"invalid range filter for metadata field '{field}'")
        conditions.append(("range", field, lower, upper))
    if not conditions:
        raise FilterError("field filter cannot be empty")
    return conditions[0] if len(conditions) == 1 else ("and", conditions)


def _equal(stored: _Value | None, wanted: _Value) -> bool:
    return stored is not None and stored[0] == wanted[0] and stored[1] == wanted[1]


def _matches(node: tuple, metadata: dict[str, Any]) -> bool:
    kind = node[0]
    if kind == "and":
        return all(_matches(child, metadata) for child in node[1])
    if kind == "or":
        return any(_matches(child, metadata) for child in node[1])
    field = node[1]
    if field not in metadata:
        return kind == "ne"
    if kind == "exists":
        return True
    stored = _stored_value(metadata[field])
    if kind == "eq":
        return _equal(stored, node[2])
    if kind == "ne":
        return not _equal(stored, node[2])
    if kind == "in":
        return any(_equal(stored, wanted) for wanted in node[2])
    x = None if stored is None else _numeric(stored)
    if x is None:
        return False
    lower, upper = node[2], node[3]
    # NaN on either side never excludes: both comparisons are false.
    if lower is not None and x < _numeric(lower):  # type: ignore[operator]
        return False
    return not (upper is not None and x > _numeric(upper))  # type: ignore[operator]


def _relax(where: dict[str, Any], encoded: set[str]) -> dict[str, Any] | None:
    """`where` with every condition on an encoded field replaced by "true" (None
    stands for true). Conditions only combine through $and and $or, so the result
    matches a superset of the original."""
    relaxed: dict[str, Any] = {}
    for key, value in where.items():
        if key == "$and":
            kept = [child for child in (_relax(c, encoded) for c in value) if child is not None]
            if kept:
                relaxed[key] = kept
        elif key == "$or":
            children = [_relax(c, encoded) for c in value]
            if any(child is None for child in children):
                continue
            relaxed[key] = children
        elif key not in encoded:
            relaxed[key] = value
    return relaxed or None


class _Where:
    """A parsed filter and what the engine can be given for it."""

    __slots__ = ("engine", "python")

    def __init__(self, where: object, encoded_fields: set[str]) -> None:
        fields: set[str] = set()
        tree = _parse_where(where, fields)
        if fields.isdisjoint(encoded_fields):
            self.engine: dict[str, Any] | None = where  # type: ignore[assignment]
            self.python: tuple | None = None
        else:
            self.engine = _relax(where, encoded_fields)  # type: ignore[arg-type]
            self.python = tree


# ---------------------------------------------------------------------------
# Embeddings as add_arrays takes them.


def _as_rows(vectors: Any, count: int, dimension: int | None) -> tuple[Any, int]:
    """`vectors` checked for shape, and their width. A list of rows goes to the
    engine as it is: it reads the floats straight into its own float32 block,
    faster than any conversion to an array here."""
    if _np is not None and isinstance(vectors, _np.ndarray):
        if vectors.ndim != 2 or vectors.shape[0] != count:
            raise ValueError(
                f"expected {count} embeddings in a 2-D array, got an array of shape {vectors.shape}"
            )
        width = vectors.shape[1]
        if dimension is not None and width != dimension:
            raise _dimension_error(dimension, width)
        if width == 0:
            raise ValueError("embeddings must not be empty")
        return vectors, width
    rows = vectors if isinstance(vectors, (list, tuple)) else list(vectors)
    if len(rows) != count:
        raise ValueError(f"expected {count} embeddings, one per text, got {len(rows)}")
    try:
        width = len(rows[0]) if dimension is None else dimension
        for row in rows:
            if len(row) != width:
                raise _dimension_error(width, len(row))
    except TypeError:
        raise TypeError("each embedding must be a sequence of floats") from None
    if width == 0:
        raise ValueError("embeddings must not be empty")
    return rows, width


def _dimension_error(expected: int, actual: int) -> DimensionMismatchError:
    return DimensionMismatchError(
        f"invalid vector dimension: expected {expected}, got {actual}; "
        "use the same embedding model for indexing and queries"
    )


def _check_ids(ids: Sequence[Any], count: int) -> list[str]:
    if len(ids) != count:
        raise ValueError(f"expected {count} ids, one per text, got {len(ids)}")
    checked: list[str] = []
    for value in ids:
        if value is None:
            value = str(uuid.uuid4())
        elif type(value) is not str:
            raise TypeError(f"document ids must be str, got {type(value).__name__}")
        elif not value or (len(value) > _MAX_ID_BYTES // 4 and len(value.encode()) > _MAX_ID_BYTES):
            raise ValueError(f"document ids must hold 1 to {_MAX_ID_BYTES} UTF-8 bytes, got {value[:40]!r}")
        checked.append(value)
    return checked


def _cosine_rows(query: Sequence[float], rows: list[Sequence[float]]) -> tuple[list[float], list[list[float]]]:
    """Cosine similarity of the query to each row and of the rows to each other."""
    if _np is not None:
        matrix = _np.asarray(rows, dtype=_np.float64)
        norms = _np.linalg.norm(matrix, axis=1)
        norms[norms == 0] = 1.0
        matrix = matrix / norms[:, None]
        q = _np.asarray(query, dtype=_np.float64)
        q_norm = float(_np.linalg.norm(q)) or 1.0
        return (matrix @ (q / q_norm)).tolist(), (matrix @ matrix.T).tolist()

    def unit(vector: Sequence[float]) -> list[float]:
        norm = math.sqrt(math.fsum(x * x for x in vector)) or 1.0
        return [x / norm for x in vector]

    units = [unit(row) for row in rows]
    q = unit(query)
    dot = lambda a, b: math.fsum(x * y for x, y in zip(a, b))  # noqa: E731
    return [dot(q, row) for row in units], [[dot(a, b) for b in units] for a in units]


def _maximal_marginal_relevance(
    query: Sequence[float], rows: list[Sequence[float]], k: int, lambda_mult: float
) -> list[int]:
    """Positions in `rows` picked one at a time for similarity to the query minus
    similarity to those already picked; ties keep the earlier (better ranked) row."""
    if not rows or k <= 0:
        return []
    to_query, between = _cosine_rows(query, rows)
    picked = [max(range(len(rows)), key=lambda i: (to_query[i], -i))]
    while len(picked) < min(k, len(rows)):
        best, best_score = -1, -math.inf
        for i, similarity in enumerate(to_query):
            if i in picked:
                continue
            redundancy = max(between[i][j] for j in picked)
            score = lambda_mult * similarity - (1.0 - lambda_mult) * redundancy
            if score > best_score:
                best, best_score = i, score
        picked.append(best)
    return picked


def _no_extra_arguments(method: str, kwargs: dict[str, Any]) -> None:
    if kwargs:
        names = ", ".join(repr(name) for name in kwargs)
        raise TypeError(f"TessarinVectorStore.{method} got unexpected keyword arguments: {names}")


def _texts_to_add(method: str, texts: Iterable[str], kwargs: dict[str, Any]) -> list[str]:
    _no_extra_arguments(method, kwargs)
    return list(texts)


def _check_k(k: object, name: str = "k") -> int:
    if isinstance(k, bool) or not isinstance(k, int) or k < 0:
        raise ValueError(f"{name} must be a non-negative integer, got {k!r}")
    return k


# ---------------------------------------------------------------------------


class TessarinVectorStore(VectorStore):
    """A LangChain vector store on an in-memory, exactly scored Tessarin index.

    ``TessarinVectorStore(embedding, metric="cosine", encoding="i8", directory=None)``:
    ``metric`` is "cosine" or "dot_product" and ``encoding`` one of "i8", "f16",
    "bf16", "f32" (the engine's row encodings; "i8" keeps a quarter of the memory of
    "f32" at a small cost in score precision). With ``directory``, an index saved
    there is loaded (its metric and encoding then apply; options that contradict
    them are a ``ValueError``) and ``save()`` writes back to it.
    """

    def __init__(
        self,
        embedding: Embeddings,
        *,
        metric: str | None = None,
        encoding: str | None = None,
        directory: str | os.PathLike[str] | None = None,
    ) -> None:
        if not isinstance(embedding, Embeddings):
            raise TypeError(f"embedding must be a langchain Embeddings, got {type(embedding).__name__}")
        self._embedding = embedding
        self._metric, self._encoding = _settings(metric or "cosine", encoding or "i8")
        self._directory = None if directory is None else os.fspath(directory)
        self._index: SharedIndex | None = None
        self._codec = _MetadataCodec()
        self._write_lock = threading.Lock()
        if self._directory is not None and os.path.exists(os.path.join(self._directory, "manifest.json")):
            self._attach_saved(self._directory, metric is not None, encoding is not None)

    # -- construction from saved data ------------------------------------------

    @classmethod
    def load(cls, path: str | os.PathLike[str], embedding: Embeddings) -> TessarinVectorStore:
        """The store saved in `path` (which ``save()`` then writes back to); the
        engine's load errors (``PersistenceError`` for a missing directory,
        ``CorruptIndexError``, ``UnsupportedFormatError``) pass through."""
        store = cls(embedding)
        store._directory = os.fspath(path)
        store._attach_saved(store._directory, False, False)
        return store

    def _attach_saved(self, path: str, check_metric: bool, check_encoding: bool) -> None:
        """Takes the index saved in `path`; the settings given to the constructor
        (when `check_*`) must be the ones it was saved with."""
        index = Index.load(path)
        for name, check, given, saved in (
            ("metric", check_metric, self._metric, index.metric),
            ("encoding", check_encoding, self._encoding, index.encoding),
        ):
            if check and given != saved:
                raise ValueError(f"the index in {path!r} uses the {name} {saved!r}, not {given!r}")
        self._metric, self._encoding = index.metric, index.encoding
        codec = _MetadataCodec()
        for chunk in index.chunks({_ENCODED_FIELD: {"$exists": True}}):
            codec.encoded_fields.update(json.loads(chunk["metadata"][_ENCODED_FIELD]))
        self._codec = codec
        self._index = SharedIndex(index)

    def save(self, path: str | os.PathLike[str] | None = None) -> dict[str, int]:
        """Save the index into `path` (default: the store's directory) as a new
        checksummed snapshot; returns the engine's file size report."""
        target = self._directory if path is None else os.fspath(path)
        if target is None:
            raise ValueError("save() needs a path: pass one, or make the store with directory=...")
        index = self._index
        if index is None:
            raise ValueError(
                "nothing to save: the store has no index until its first document is added "
                "(the dimension comes from the first embedding)"
            )
        return dict(index.save(target))

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> TessarinVectorStore:
        """A new store (``kwargs`` are the constructor's options) holding `texts`."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    # -- writing ---------------------------------------------------------------

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embed and add or replace (by id) the texts; returns their ids."""
        texts = _texts_to_add("add_texts", texts, kwargs)
        if not texts:
            return []
        return self.add_embeddings(texts, self._embedding.embed_documents(texts), metadatas, ids=ids)

    async def aadd_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        texts = _texts_to_add("aadd_texts", texts, kwargs)
        if not texts:
            return []
        vectors = await self._embedding.aembed_documents(texts)
        return await run_in_executor(None, self.add_embeddings, texts, vectors, metadatas, ids=ids)

    def add_embeddings(
        self,
        texts: Sequence[str],
        embeddings: Any,
        metadatas: Sequence[dict[str, Any] | None] | None = None,
        *,
        ids: Sequence[str | None] | None = None,
    ) -> list[str]:
        """Add or replace documents whose embeddings are already computed: a
        sequence of float sequences or a 2-D NumPy array, one row per text. Every
        argument is checked before anything is stored. As in LangChain's own
        stores, an empty `metadatas` or `ids` list counts as none given."""
        texts = list(texts)
        count = len(texts)
        for text in texts:
            if type(text) is not str:
                raise TypeError(f"texts must be str, got {type(text).__name__}")
        if metadatas is not None and len(metadatas) not in (0, count):
            raise ValueError(f"expected {count} metadata dictionaries, one per text, got {len(metadatas)}")
        checked_ids = _check_ids(ids if ids else [None] * count, count)
        if count == 0:
            return []
        codec = self._codec
        metadata: list[dict[str, Any] | None] | None = None
        encoded: set[str] = set()
        if metadatas:
            metadata, encoded = codec.encode_all(metadatas)
        current = self._index
        rows, width = _as_rows(embeddings, count, None if current is None else current.dimension)
        with self._write_lock:
            index = self._index
            if index is None:
                index = SharedIndex(Index(width, self._metric, self._encoding))
            elif index.dimension != width:
                raise _dimension_error(index.dimension, width)
            # Filters must see the new fields as encoded before any search can see
            # a document that holds them.
            codec.encoded_fields |= encoded
            index.add_arrays(checked_ids, texts, rows, metadata)
            self._index = index
        return checked_ids

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Delete the documents with these ids (unknown ids are no error); with
        ``ids=None``, every document."""
        _no_extra_arguments("delete", kwargs)
        with self._write_lock:
            if ids is None:
                if self._index is not None:
                    self._index.delete_documents(where=_TRUE)
                return True
            if isinstance(ids, str):
                raise TypeError("ids must be a list of str, not a str")
            ids = list(ids)
            for value in ids:
                if type(value) is not str:
                    raise TypeError(f"document ids must be str, got {type(value).__name__}")
            if self._index is not None and ids:
                self._index.delete_documents(ids)
        return True

    # -- reading ---------------------------------------------------------------

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents among `ids`, in the order asked; unknown ids are
        left out."""
        if isinstance(ids, str):
            raise TypeError("ids must be a sequence of str, not a str")
        index = self._index
        if index is None:
            return []
        decode = self._codec.decode
        return [
            Document(id=stored["id"], page_content=stored["chunks"][0]["text"], metadata=decode(stored["metadata"]))
            for stored in index.get(list(ids))
            if stored["chunks"]
        ]

    def similarity_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        _no_extra_arguments("similarity_search", kwargs)
        return [document for document, _ in self.similarity_search_with_score(query, k, filter)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """The `k` documents most similar to `query`, best first, with the engine's
        score: for "cosine" the cosine similarity of the query and the stored row
        (-1 to 1, higher is closer); for "dot_product" their inner product. Both are
        computed on the stored encoding (int8 rows by default), so they differ from
        float64 arithmetic in the third decimal or so. LangChain's relevance scores
        (``similarity_search_with_relevance_scores``) are (1 + score) / 2, clipped
        to 0..1, which for "dot_product" assumes unit-length embeddings."""
        _no_extra_arguments("similarity_search_with_score", kwargs)
        if self._index is None:
            return self._vector_search((), k, filter)  # checks the arguments, finds nothing
        return self._vector_search(self._embedding.embed_query(query), k, filter)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        _no_extra_arguments("similarity_search_by_vector", kwargs)
        return [document for document, _ in self._vector_search(embedding, k, filter)]

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None
    ) -> list[tuple[Document, float]]:
        """As ``similarity_search_with_score``, for an embedding already computed."""
        return self._vector_search(embedding, k, filter)

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """`k` documents picked by maximal marginal relevance among the `fetch_k`
        nearest (under `filter`), diversity measured on the stored rows."""
        _no_extra_arguments("max_marginal_relevance_search", kwargs)
        if self._index is None:
            return []
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter
        )

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        _no_extra_arguments("max_marginal_relevance_search_by_vector", kwargs)
        _check_k(k)
        _check_k(fetch_k, "fetch_k")
        if not 0.0 <= lambda_mult <= 1.0:
            raise ValueError(f"lambda_mult must be between 0 and 1, got {lambda_mult!r}")
        index = self._index
        if index is None:
            return []
        found = self._vector_search(embedding, max(fetch_k, k), filter)
        if not found:
            return []
        # The rows as the index holds them (unit length for cosine, dequantized).
        stored = index.get([document.id for document, _ in found], include_embeddings=True)
        rows = {item["id"]: item["chunks"][0]["embedding"] for item in stored if item["chunks"]}
        found = [(document, score) for document, score in found if document.id in rows]
        picked = _maximal_marginal_relevance(
            list(embedding), [rows[document.id] for document, _ in found], k, lambda_mult
        )
        return [found[i][0] for i in picked]

    def keyword_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None
    ) -> list[tuple[Document, float]]:
        """The `k` best documents by the engine's BM25 score for the words of
        `query` (documents sharing no word with it are not returned)."""
        _check_k(k)
        index = self._index
        if index is None:
            if filter is not None:
                _Where(filter, self._codec.encoded_fields)
            return []
        hits = self._filtered(lambda limit, where: index.keyword_search(query, limit=limit, where=where), k, filter)
        return [(self._document(hit), hit["score"]) for hit in hits]

    def hybrid_search_with_score(
        self,
        query: str,
        k: int = 4,
        filter: dict[str, Any] | None = None,
        alpha: float = 0.6,
        *,
        embedding: Sequence[float] | None = None,
    ) -> list[tuple[Document, float]]:
        """The `k` best documents by the engine's hybrid fusion: the vector and
        the BM25 candidates (50 each, or `k` when larger), each side's scores scaled
        to 0..1 and added with the weights `alpha` and 1 - `alpha` (1 is vector-only,
        0 keyword-only). The query is embedded unless `embedding` is given."""
        _check_k(k)
        index = self._index
        if index is None:
            if filter is not None:
                _Where(filter, self._codec.encoded_fields)
            return []
        if embedding is None:
            embedding = self._embedding.embed_query(query)
        return self._hybrid(index, query, embedding, k, filter, alpha)

    # -- async: the embedding model's coroutine, then the engine on an executor --

    async def asimilarity_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        _no_extra_arguments("asimilarity_search", kwargs)
        return [document for document, _ in await self.asimilarity_search_with_score(query, k, filter)]

    async def asimilarity_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        _no_extra_arguments("asimilarity_search_with_score", kwargs)
        if self._index is None:
            return self.similarity_search_with_score(query, k, filter)
        embedding = await self._embedding.aembed_query(query)
        return await run_in_executor(None, self._vector_search, embedding, k, filter)

    async def asimilarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        _no_extra_arguments("asimilarity_search_by_vector", kwargs)
        found = await run_in_executor(None, self._vector_search, embedding, k, filter)
        return [document for document, _ in found]

    async def amax_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        _no_extra_arguments("amax_marginal_relevance_search", kwargs)
        if self._index is None:
            return []
        embedding = await self._embedding.aembed_query(query)
        return await run_in_executor(
            None, self.max_marginal_relevance_search_by_vector, embedding, k, fetch_k, lambda_mult, filter
        )

    async def akeyword_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None
    ) -> list[tuple[Document, float]]:
        return await run_in_executor(None, self.keyword_search_with_score, query, k, filter)

    async def ahybrid_search_with_score(
        self,
        query: str,
        k: int = 4,
        filter: dict[str, Any] | None = None,
        alpha: float = 0.6,
        *,
        embedding: Sequence[float] | None = None,
    ) -> list[tuple[Document, float]]:
        if embedding is None and self._index is not None:
            embedding = await self._embedding.aembed_query(query)
        return await run_in_executor(
            None, self.hybrid_search_with_score, query, k, filter, alpha, embedding=embedding
        )

    # -- internals -------------------------------------------------------------

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        # Cosine similarity (and the inner product of unit vectors) lies in -1..1;
        # quantized rows can overshoot by a hair, which LangChain would warn about.
        return lambda score: min(1.0, max(0.0, (1.0 + score) / 2.0))

    @staticmethod
    def _document(hit: dict[str, Any]) -> Document:
        return Document(id=hit["document_id"], page_content=hit["text"], metadata=hit["metadata"])

    def _vector_search(
        self, embedding: Sequence[float], k: int, filter: dict[str, Any] | None
    ) -> list[tuple[Document, float]]:
        _check_k(k)
        index = self._index
        if index is None:
            if filter is not None:
                _Where(filter, self._codec.encoded_fields)
            return []
        hits = self._filtered(lambda limit, where: index.search(embedding, limit=limit, where=where), k, filter)
        document = self._document
        return [(document(hit), hit["score"]) for hit in hits]

    def _filtered(
        self, search: Callable[[int, dict[str, Any] | None], list[dict[str, Any]]], k: int, filter: object
    ) -> list[dict[str, Any]]:
        """The first `k` hits of `search` that match `filter`, each with its
        metadata decoded (exactly once: a user key named like the private field
        comes out of it)."""
        decode = self._codec.decode
        where = None if filter is None else _Where(filter, self._codec.encoded_fields)
        if where is None or where.python is None:
            hits = search(k, None if where is None else where.engine)
            for hit in hits:
                hit["metadata"] = decode(hit["metadata"])
            return hits
        python = where.python

        def keep(hit: dict[str, Any]) -> bool:
            hit["metadata"] = decode(hit["metadata"])
            return _matches(python, hit["metadata"])

        return first_passing(lambda limit: search(limit, where.engine), k, keep)

    def _hybrid(
        self,
        index: SharedIndex,
        query: str,
        embedding: Sequence[float],
        k: int,
        filter: dict[str, Any] | None,
        alpha: float,
    ) -> list[tuple[Document, float]]:
        candidates = max(_HYBRID_CANDIDATES, k)
        where = None if filter is None else _Where(filter, self._codec.encoded_fields)
        if where is None or where.python is None:
            hits = index.hybrid_search(
                query,
                embedding,
                limit=k,
                where=None if where is None else where.engine,
                vector_candidates=candidates,
                keyword_candidates=candidates,
                alpha=alpha,
            )
            for hit in hits:
                hit["metadata"] = self._codec.decode(hit["metadata"])
        else:
            # Fuse the two candidate lists as the engine would, each already
            # filtered exactly, so that the scaling sees only matching documents.
            index.hybrid_search(query, embedding, limit=0, alpha=alpha)  # the engine's argument checks
            vector_on = _f32(alpha) > 0.0
            keyword_on = _f32(1.0 - _f32(alpha)) > 0.0
            vector_hits = (
                self._filtered(lambda limit, w: index.search(embedding, limit=limit, where=w), candidates, filter)
                if vector_on
                else []
            )
            keyword_hits = (
                self._filtered(lambda limit, w: index.keyword_search(query, limit=limit, where=w), candidates, filter)
                if keyword_on
                else []
            )
            hits = fuse(vector_hits, keyword_hits, limit=k, alpha=alpha)
        return [(self._document(hit), hit["score"]) for hit in hits]


def _f32(value: float) -> float:
    return array("f", [value])[0]


def _settings(metric: str, encoding: str) -> tuple[str, str]:
    """The metric and encoding as the engine names them (it checks both)."""
    probe = Index(1, metric, encoding)
    return probe.metric, probe.encoding


# ---------------------------------------------------------------------------


class TessarinRetriever(BaseRetriever):
    """A retriever over a ``TessarinVectorStore`` by vector similarity ("vector"),
    by BM25 keywords ("keyword", the engine's own index over the page contents) or
    by the engine's hybrid fusion of both ("hybrid", weighted by `alpha`: 1 is
    vector-only, 0 keyword-only). `k`, `filter` and `alpha` may also be given to
    ``invoke`` for one call."""

    vectorstore: TessarinVectorStore
    search_type: Literal["vector", "keyword", "hybrid"] = "vector"
    k: int = Field(default=4, ge=0)
    filter: dict[str, Any] | None = None
    alpha: float = Field(default=0.6, ge=0.0, le=1.0)

    model_config = ConfigDict(arbitrary_types_allowed=True)

    _CALL_OPTIONS: ClassVar[frozenset[str]] = frozenset({"k", "filter", "alpha"})

    def _options(self, kwargs: dict[str, Any]) -> tuple[int, dict[str, Any] | None, float]:
        kwargs.pop("verbose", None)  # LangChain's own, passed along by invoke
        unknown = set(kwargs) - self._CALL_OPTIONS
        if unknown:
            names = ", ".join(sorted(repr(name) for name in unknown))
            raise TypeError(f"TessarinRetriever got unexpected keyword arguments: {names}")
        k = _check_k(kwargs.get("k", self.k))
        alpha = kwargs.get("alpha", self.alpha)
        if not isinstance(alpha, (int, float)) or isinstance(alpha, bool) or not 0.0 <= alpha <= 1.0:
            raise ValueError(f"alpha must be a number between 0 and 1, got {alpha!r}")
        return k, kwargs.get("filter", self.filter), float(alpha)

    def _search(
        self, query: str, k: int, filter: dict[str, Any] | None, alpha: float, embedding: Any
    ) -> list[Document]:
        store = self.vectorstore
        if embedding is None and self.search_type != "keyword" and store._index is not None:
            # Only when the first document arrived since the caller looked.
            embedding = store.embeddings.embed_query(query)
        if self.search_type == "keyword":
            found = store.keyword_search_with_score(query, k, filter)
        elif self.search_type == "hybrid":
            found = store.hybrid_search_with_score(query, k, filter, alpha, embedding=embedding)
        else:
            found = store._vector_search(embedding, k, filter)
        return [document for document, _ in found]

    def _needs_embedding(self) -> bool:
        return self.search_type != "keyword" and self.vectorstore._index is not None

    def _get_relevant_documents(
        self, query: str, *, run_manager: CallbackManagerForRetrieverRun, **kwargs: Any
    ) -> list[Document]:
        k, filter, alpha = self._options(kwargs)
        embedding = self.vectorstore.embeddings.embed_query(query) if self._needs_embedding() else None
        return self._search(query, k, filter, alpha, embedding)

    async def _aget_relevant_documents(
        self, query: str, *, run_manager: AsyncCallbackManagerForRetrieverRun, **kwargs: Any
    ) -> list[Document]:
        k, filter, alpha = self._options(kwargs)
        embedding = await self.vectorstore.embeddings.aembed_query(query) if self._needs_embedding() else None
        return await run_in_executor(None, self._search, query, k, filter, alpha, embedding)
