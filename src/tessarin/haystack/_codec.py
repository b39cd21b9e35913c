"""Haystack Documents to engine rows and back.

A Document is stored as one engine document of one chunk: its id, its content as
the chunk text, its embedding as the chunk's row, and its meta as the document's
metadata. The engine keeps str, int, float and bool under names matching
[A-Za-z_][A-Za-z0-9_]{0,63}; every other meta entry (None, lists, nested dicts, a
name the engine refuses or one starting with the reserved prefix), the key order
where the engine's sorted order would change it, a content of None, the blob and
the sparse embedding travel as JSON in one private string field. Private fields
all start with ``_tessarin_`` and never reach the caller.
"""

from __future__ import annotations

import base64
import json
import math
import re
import struct
import sys
from typing import Any

import numpy as np
from haystack.dataclasses import ByteStream, Document, SparseEmbedding

PRIVATE_PREFIX = "_tessarin_"
EXTRA_KEY = "_tessarin_extra"
NO_EMBEDDING_KEY = "_tessarin_no_embedding"
NORM_KEY = "_tessarin_norm"

_I64_MIN = -(2**63)
# The engine keeps only finite floats in document metadata. An infinite meta
# value is kept exactly in the private field and as the largest finite float of
# its sign under its own name, so that range filters still find it.
FLOAT_MAX = sys.float_info.max
_I64_MAX = 2**63 - 1
_FIELD_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}\Z")
# Meta keys repeat across documents; the verdict on each name is remembered.
_engine_keys: dict[str, bool] = {}


def engine_key(key: str) -> bool:
    """Whether the engine can keep this meta key as a field of its own."""
    verdict = _engine_keys.get(key)
    if verdict is None:
        verdict = bool(_FIELD_NAME.match(key)) and not key.startswith(PRIVATE_PREFIX)
        if len(_engine_keys) < 65536:
            _engine_keys[key] = verdict
    return verdict


def engine_value(value: Any) -> bool:
    """Whether the engine stores this value exactly (exact types only: a str
    subclass would come back as a plain str)."""
    kind = type(value)
    if kind is float:
        return -FLOAT_MAX <= value <= FLOAT_MAX
    return kind is str or kind is bool or (kind is int and _I64_MIN <= value <= _I64_MAX)


def _check_json(value: Any, where: str) -> None:
    kind = type(value)
    if value is None or kind is str or kind is float or kind is bool:
        return
    if kind is int:
        if not _I64_MIN <= value <= _I64_MAX:
            raise ValueError(f"{where}: integer {value} does not fit a signed 64-bit integer")
        return
    if kind is list:
        for position, item in enumerate(value):
            _check_json(item, f"{where}[{position}]")
        return
    if kind is dict:
        for key, item in value.items():
            if type(key) is not str:
                raise TypeError(f"{where}: nested dictionary keys must be str, not {type(key).__name__}")
            _check_json(item, f"{where}[{key!r}]")
        return
    raise TypeError(
        f"{where}: meta values must be str, int, float, bool, None, or lists and dictionaries of them, "
        f"not {kind.__module__}.{kind.__qualname__}"
    )


def encode_meta(
    document_id: str,
    meta: dict[str, Any],
    *,
    content_is_none: bool = False,
    blob: ByteStream | None = None,
    sparse: SparseEmbedding | None = None,
) -> dict[str, Any] | None:
    """The engine metadata of a document, or None when it has none. Raises
    TypeError or ValueError naming the document and key of a value that cannot
    be kept exactly."""
    if type(meta) is not dict:
        if not isinstance(meta, dict):
            raise TypeError(f"document {document_id!r}: meta must be a dictionary, not {type(meta).__name__}")
        meta = dict(meta)
    native: dict[str, Any] = {}
    extra_meta: dict[str, Any] | None = None
    for key, value in meta.items():
        if type(key) is not str:
            raise TypeError(f"document {document_id!r}: meta keys must be str, not {type(key).__name__}")
        if engine_value(value) and engine_key(key):
            native[key] = value
            continue
        _check_json(value, f"document {document_id!r}, meta key {key!r}")
        if type(value) is float and math.isinf(value) and engine_key(key):
            native[key] = math.copysign(FLOAT_MAX, value)
        if extra_meta is None:
            extra_meta = {}
        extra_meta[key] = value
    extra: dict[str, Any] = {}
    if extra_meta is not None:
        extra["m"] = extra_meta
    if len(meta) > 1:
        keys = list(meta)
        rebuilt = sorted(native) + [key for key in extra_meta or () if key not in native]
        if keys != rebuilt:
            extra["o"] = keys
    if content_is_none:
        extra["n"] = 1
    if blob is not None:
        _check_json(blob.meta, f"document {document_id!r}, blob meta")
        extra["b"] = {
            "d": base64.b64encode(bytes(blob.data)).decode("ascii"),
            "m": blob.meta,
            "t": blob.mime_type,
        }
    if sparse is not None:
        extra["s"] = [list(sparse.indices), list(sparse.values)]
        _check_json(extra["s"], f"document {document_id!r}, sparse embedding")
    if extra:
        native[EXTRA_KEY] = json.dumps(extra, ensure_ascii=False, separators=(",", ":"))
    return native or None


def decode(
    document_id: str,
    text: str,
    metadata: dict[str, Any],
    embedding: list[float] | None = None,
    score: float | None = None,
) -> Document:
    """The Document stored under these engine values. `embedding` is the stored
    row (or None when not asked for)."""
    private = [key for key in metadata if key.startswith(PRIVATE_PREFIX)]
    if not private:
        return Document(id=document_id, content=text, meta=metadata, embedding=embedding, score=score)
    extra = json.loads(metadata[EXTRA_KEY]) if EXTRA_KEY in metadata else {}
    if embedding is not None:
        if NO_EMBEDDING_KEY in metadata:
            embedding = None
        elif NORM_KEY in metadata:
            # Cosine rows are stored at unit length; the norm gives back the embedding as written.
            embedding = (np.asarray(embedding, dtype=np.float64) * metadata[NORM_KEY]).astype(np.float32).tolist()
    meta = {key: value for key, value in metadata.items() if not key.startswith(PRIVATE_PREFIX)}
    if "m" in extra:
        meta.update(extra["m"])
    if "o" in extra:
        meta = {key: meta[key] for key in extra["o"]}
    blob = None
    if "b" in extra:
        stored = extra["b"]
        blob = ByteStream(data=base64.b64decode(stored["d"]), meta=stored["m"], mime_type=stored["t"])
    sparse = SparseEmbedding(indices=extra["s"][0], values=extra["s"][1]) if "s" in extra else None
    return Document(
        id=document_id,
        content=None if "n" in extra else text,
        meta=meta,
        embedding=embedding,
        score=score,
        blob=blob,
        sparse_embedding=sparse,
    )


def private_fields(metadata: dict[str, Any]) -> dict[str, Any]:
    """The per-row private fields that a meta update must carry over."""
    return {key: metadata[key] for key in (NO_EMBEDDING_KEY, NORM_KEY) if key in metadata}


def embedding_matrix(documents: list[Document], positions: list[int], dimension: int) -> np.ndarray:
    """The embeddings of documents[positions] as one C-contiguous float32 matrix,
    converted in bulk (one packed buffer; far cheaper than numpy reading the
    nested lists). Every embedding must already have `dimension` values."""
    row = struct.Struct(f"={dimension}f")
    pack = row.pack
    try:
        buffer = b"".join([pack(*documents[position].embedding) for position in positions])
    except (struct.error, TypeError, OverflowError):
        for position in positions:
            document = documents[position]
            try:
                pack(*document.embedding)
            except (struct.error, TypeError, OverflowError) as error:
                raise ValueError(
                    f"document {document.id!r}: the embedding must hold numbers within float32's range ({error})"
                ) from None
        raise
    matrix = np.frombuffer(buffer, dtype=np.float32).reshape(len(positions), dimension)
    finite = np.isfinite(matrix).all(axis=1)
    if not finite.all():
        bad = documents[positions[int(np.argmin(finite))]]
        raise ValueError(f"document {bad.id!r}: the embedding holds a value that is not finite")
    return matrix
