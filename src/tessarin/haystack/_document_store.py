"""TessarinDocumentStore: a Haystack DocumentStore on one in-memory Tessarin index."""

from __future__ import annotations

import json
import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from haystack import default_from_dict, default_to_dict
from haystack.dataclasses import Document
from haystack.document_stores.errors import DuplicateDocumentError
from haystack.document_stores.types import DuplicatePolicy
from haystack.errors import FilterError

from tessarin._filtered_search import first_passing, fuse
from tessarin._native import DimensionMismatchError, Index
from tessarin._shared_index import SharedIndex
from tessarin.haystack import _codec
from tessarin.haystack._filters import CompiledFilter, compile_filters

_SETTINGS_FILE = "haystack_store.json"
_INDEX_DIRECTORY = "index"
_FORMAT = 1
# Placeholder dimension of a store that has not seen an embedding yet.
_NO_DIMENSION = 1
_MAX_ID_BYTES = 512
_WITHOUT_EMBEDDING = {_codec.NO_EMBEDDING_KEY: {"$ne": True}}


class TessarinDocumentStore:
    """A Haystack document store kept in memory by Tessarin, scored exactly.

    Every Document becomes one engine document of one chunk. ids, content, meta,
    blob and sparse embedding come back exactly; embeddings come back as written to
    float32 rounding with the default encoding "f32" (to a few float32 ulps with the
    metric "cosine", which stores rows at unit length; the stored approximation
    with "f16", "bf16" or "i8"). Meta values are str, int (signed 64-bit), float,
    bool, None, and lists and dictionaries of them.

    Documents without an embedding are stored and found by filters and BM25, never
    by embedding search. The first embedding fixes the dimension for as long as the
    store holds a document with an embedding; another dimension is a
    DimensionMismatchError.

    :param directory: where `save` writes; when it holds a saved store, the store
        starts from it.
    :param metric: "dot_product" (Haystack's default) or "cosine". A loaded store
        keeps its own; a different one given here is a ValueError.
    :param encoding: "f32", "f16", "bf16" or "i8" (as for `tessarin.Index`).
    """

    __module__ = "tessarin.haystack"

    def __init__(
        self,
        directory: str | os.PathLike[str] | None = None,
        metric: str | None = None,
        encoding: str | None = None,
    ) -> None:
        self.directory = os.fspath(directory) if directory is not None else None
        self._mutex = threading.RLock()
        settings = self._read_settings() if self.directory is not None else None
        if settings is not None:
            index = SharedIndex.load(Path(self.directory) / _INDEX_DIRECTORY)
            for name, given in (("metric", metric), ("encoding", encoding)):
                saved = getattr(index, name)
                if given is not None and _canonical(name, given) != saved:
                    raise ValueError(f"the store saved in {self.directory!r} has the {name} {saved!r}, not {given!r}")
            self.metric, self.encoding = index.metric, index.encoding
            self._index = index
        else:
            self.metric = _canonical("metric", metric or "dot_product")
            self.encoding = _canonical("encoding", encoding or "f32")
            self._index = self._new_index(_NO_DIMENSION)
        self._without_embedding = self._index.count({_codec.NO_EMBEDDING_KEY: True})

    # Serialisation and persistence

    def to_dict(self) -> dict[str, Any]:
        """The store's settings (not its documents: `save` writes those)."""
        return default_to_dict(self, directory=self.directory, metric=self.metric, encoding=self.encoding)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TessarinDocumentStore:
        """A store from `to_dict`'s output; it loads its directory's saved documents."""
        return default_from_dict(cls, data)

    def save(self, directory: str | os.PathLike[str] | None = None) -> None:
        """Save every document into `directory` (default: the store's own), which a
        store made with that directory loads again. The engine's snapshot is
        published atomically; the previous save stays readable until then."""
        target = os.fspath(directory) if directory is not None else self.directory
        if target is None:
            raise ValueError("save needs a directory: none was given here or to the store")
        root = Path(target)
        root.mkdir(parents=True, exist_ok=True)
        settings = {"format": _FORMAT}  # the metric and encoding are the index's own
        with self._mutex:
            self._index.save(root / _INDEX_DIRECTORY)
            temporary = root / (_SETTINGS_FILE + ".tmp")
            temporary.write_text(json.dumps(settings), encoding="utf-8")
            os.replace(temporary, root / _SETTINGS_FILE)

    def _read_settings(self) -> dict[str, Any] | None:
        path = Path(self.directory) / _SETTINGS_FILE
        if not path.exists():
            return None
        settings = json.loads(path.read_text(encoding="utf-8"))
        if settings.get("format") != _FORMAT:
            raise ValueError(f"{path} is not a store this version reads (format {settings.get('format')!r})")
        return settings

    def _new_index(self, dimension: int) -> SharedIndex:
        return SharedIndex(Index(dimension, metric=self.metric, encoding=self.encoding))

    # Counting and reading

    def count_documents(self) -> int:
        """The number of documents stored."""
        return self._index.count()

    def count_documents_by_filter(self, filters: dict[str, Any]) -> int:
        """The number of documents matching `filters`."""
        compiled = compile_filters(filters)
        if compiled.check is None:
            return self._index.count(compiled.where)
        return len(self._matching(compiled, include_embeddings=compiled.needs_embedding))

    def filter_documents(self, filters: dict[str, Any] | None = None) -> list[Document]:
        """The documents matching `filters` (all without), in the order written;
        an overwritten document counts as written last."""
        return self._matching(compile_filters(filters), include_embeddings=True)

    def _matching(self, compiled: CompiledFilter, *, include_embeddings: bool) -> list[Document]:
        chunks = self._index.chunks(compiled.where, include_embeddings=include_embeddings)
        documents = [
            _codec.decode(chunk["document_id"], chunk["text"], chunk["metadata"], chunk.get("embedding"))
            for chunk in chunks
        ]
        if compiled.check is not None:
            documents = [document for document in documents if compiled.check(document)]
        return documents

    # Writing

    def write_documents(self, documents: list[Document], policy: DuplicatePolicy = DuplicatePolicy.NONE) -> int:
        """Write `documents`; returns how many were written. `DuplicatePolicy.NONE`
        is FAIL: a document whose id is stored already, or repeated in the call,
        raises DuplicateDocumentError and nothing is written. SKIP keeps the stored
        (or first) one; OVERWRITE replaces it (the last one of the call wins) and
        counts every document given. Any error leaves the store unchanged."""
        if not isinstance(documents, (list, tuple)):
            raise ValueError(f"write_documents takes a list of Documents, not {type(documents).__name__}")
        for position, document in enumerate(documents):
            if not isinstance(document, Document):
                raise ValueError(
                    f"write_documents takes a list of Documents; item {position} is a {type(document).__name__}"
                )
        if not isinstance(policy, DuplicatePolicy):
            raise ValueError(f"policy must be a DuplicatePolicy, not {policy!r}")
        if policy == DuplicatePolicy.NONE:
            policy = DuplicatePolicy.FAIL
        with self._mutex:
            batch, written = self._resolve_duplicates(list(documents), policy)
            if batch:
                self._write(batch)
            return written

    def _resolve_duplicates(self, documents: list[Document], policy: DuplicatePolicy) -> tuple[list[Document], int]:
        if policy == DuplicatePolicy.OVERWRITE:
            if len({document.id for document in documents}) == len(documents):
                return documents, len(documents)
            # The last of equal ids wins, in its own place.
            last = {document.id: position for position, document in enumerate(documents)}
            kept = [document for position, document in enumerate(documents) if last[document.id] == position]
            return kept, len(documents)
        stored = {entry["id"] for entry in self._index.get([document.id for document in documents])}
        seen: set[str] = set()
        kept = []
        for document in documents:
            if document.id in stored or document.id in seen:
                if policy == DuplicatePolicy.FAIL:
                    where = "is stored already" if document.id in stored else "occurs twice in the documents given"
                    raise DuplicateDocumentError(f"ID '{document.id}' {where}")
                continue
            seen.add(document.id)
            kept.append(document)
        return kept, len(kept)

    def _write(self, documents: list[Document]) -> None:
        ids = []
        texts = []
        metadata = []
        embedded = []
        for position, document in enumerate(documents):
            document_id = document.id
            if not isinstance(document_id, str) or not 0 < len(document_id.encode("utf-8")) <= _MAX_ID_BYTES:
                raise ValueError(f"document id {document_id!r} must be a str of 1 to {_MAX_ID_BYTES} UTF-8 bytes")
            content = document.content
            entry = _codec.encode_meta(
                document_id,
                document.meta,
                content_is_none=content is None,
                blob=document.blob,
                sparse=document.sparse_embedding,
            )
            if document.embedding is None:
                entry = {**(entry or {}), _codec.NO_EMBEDDING_KEY: True}
            else:
                embedded.append(position)
            ids.append(document_id)
            texts.append(content if content is not None else "")
            metadata.append(entry)

        dimension = self._dimension_for(documents, embedded)
        rows = self._rows(documents, metadata, embedded, dimension)
        if dimension != self._index.dimension:
            self._rebuild(dimension)
        try:
            self._index.add_arrays(ids, texts, rows, metadata)
        except (TypeError, ValueError):
            if isinstance(rows, list):
                # The engine's message may not say which document: the
                # conversion here names it (and raises nothing when the
                # embeddings were not the fault).
                _codec.embedding_matrix(documents, embedded, dimension)
            raise
        if self._without_embedding or len(embedded) < len(documents):
            self._without_embedding = self._index.count({_codec.NO_EMBEDDING_KEY: True})

    def _rows(
        self, documents: list[Document], metadata: list[Any], embedded: list[int], dimension: int
    ) -> np.ndarray | list[Any]:
        """The engine rows of `documents` (zeros for those without an embedding).
        With "dot_product" they are the documents' own lists, which the engine reads
        straight into its float32 block, faster than any conversion here. "cosine"
        stores rows at unit length, so each embedded document's metadata gets its
        norm, computed on one float32 array."""
        if self.metric != "cosine":
            if len(embedded) == len(documents):
                return [document.embedding for document in documents]
            zeros = [0.0] * dimension
            return [zeros if document.embedding is None else document.embedding for document in documents]
        if len(embedded) == len(documents):
            matrix = _codec.embedding_matrix(documents, embedded, dimension)
        else:
            matrix = np.zeros((len(documents), dimension), dtype=np.float32)
            if embedded:
                matrix[embedded] = _codec.embedding_matrix(documents, embedded, dimension)
        if self.metric == "cosine" and embedded:
            norms = np.sqrt(np.einsum("ij,ij->i", matrix[embedded], matrix[embedded], dtype=np.float64))
            for position, norm in zip(embedded, norms.tolist()):
                metadata[position] = {**(metadata[position] or {}), _codec.NORM_KEY: norm}
        return matrix

    def _dimension_for(self, documents: list[Document], embedded: list[int]) -> int:
        """The dimension the index must have to take `documents`; raises when it
        holds embeddings of another one."""
        current = self._index.dimension
        if not embedded:
            return current
        first = documents[embedded[0]]
        dimension = len(first.embedding)
        for position in embedded:
            other = documents[position]
            if not other.embedding:
                raise ValueError(f"document {other.id!r} has an empty embedding")
            if len(other.embedding) != dimension:
                raise DimensionMismatchError(
                    f"document {other.id!r} has an embedding of dimension {len(other.embedding)}, "
                    f"document {first.id!r} one of dimension {dimension}: a store holds one dimension"
                )
        if dimension != current and self._embedded_count() > 0:
            raise DimensionMismatchError(
                f"document {first.id!r} has an embedding of dimension {dimension}, "
                f"but the store holds embeddings of dimension {current}"
            )
        return dimension

    def _embedded_count(self) -> int:
        return self._index.count() - self._without_embedding

    def _rebuild(self, dimension: int) -> None:
        """A new index of `dimension` holding the current documents, none of which
        has an embedding (their rows are zeros in any dimension)."""
        chunks = self._index.chunks()
        index = self._new_index(dimension)
        if chunks:
            index.add_arrays(
                [chunk["document_id"] for chunk in chunks],
                [chunk["text"] for chunk in chunks],
                np.zeros((len(chunks), dimension), dtype=np.float32),
                [chunk["metadata"] for chunk in chunks],
            )
        self._index = index

    # Deleting and updating

    def delete_documents(self, document_ids: list[str]) -> None:
        """Delete the documents with these ids; unknown ids are no error."""
        ids = _id_list(document_ids)
        with self._mutex:
            self._index.delete_documents(ids)
            self._recount()

    def delete_all_documents(self, recreate_index: bool = False) -> None:
        """Delete every document. With `recreate_index` the store starts over on a
        new index (the memory of the old one is freed at once, the dimension is
        forgotten); without, the documents are deleted from the index in place."""
        with self._mutex:
            if recreate_index:
                self._index = self._new_index(_NO_DIMENSION)
            else:
                self._index.delete_documents(where={"$and": []})
                self._index.compact()
            self._without_embedding = 0

    def delete_by_filter(self, filters: dict[str, Any]) -> int:
        """Delete the documents matching `filters` (which must not be empty);
        returns how many."""
        compiled = _required_filters(filters)
        with self._mutex:
            if compiled.check is None:
                deleted = self._index.delete_documents(where=compiled.where)
            else:
                ids = [document.id for document in self._matching(compiled, include_embeddings=compiled.needs_embedding)]
                deleted = self._index.delete_documents(ids) if ids else 0
            self._recount()
            return deleted

    def update_by_filter(self, filters: dict[str, Any], meta: dict[str, Any]) -> int:
        """Merge `meta` into the meta of every document matching `filters` (which
        must not be empty); returns how many. A bad meta value changes nothing."""
        compiled = _required_filters(filters)
        if not isinstance(meta, dict):
            raise TypeError(f"meta must be a dictionary, not {type(meta).__name__}")
        _codec.encode_meta("(update)", meta)
        with self._mutex:
            chunks = self._index.chunks(compiled.where, include_embeddings=compiled.needs_embedding)
            updated = 0
            for chunk in chunks:
                stored = chunk["metadata"]
                document = _codec.decode(chunk["document_id"], chunk["text"], stored, chunk.get("embedding"))
                if compiled.check is not None and not compiled.check(document):
                    continue
                entry = _codec.encode_meta(
                    document.id,
                    {**document.meta, **meta},
                    content_is_none=document.content is None,
                    blob=document.blob,
                    sparse=document.sparse_embedding,
                )
                self._index.update_metadata(document.id, {**(entry or {}), **_codec.private_fields(stored)})
                updated += 1
            return updated

    def _recount(self) -> None:
        if self._without_embedding:
            self._without_embedding = self._index.count({_codec.NO_EMBEDDING_KEY: True})

    # Retrieval, for the retriever components

    def embedding_retrieval(
        self,
        query_embedding: list[float],
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        return_embedding: bool = False,
    ) -> list[Document]:
        """The `top_k` documents with an embedding most similar to
        `query_embedding` by the store's metric, best first, each with its
        similarity as `score`."""
        compiled = compile_filters(filters)
        _check_top_k(top_k)
        if top_k == 0 or self._embedded_count() == 0:
            return []
        where = self._only_embedded(compiled.where)
        hits = self._collect(
            lambda limit: self._index.search(query_embedding, limit=limit, where=where), compiled, top_k
        )
        return self._documents(hits, return_embedding)

    def bm25_retrieval(
        self, query: str, filters: dict[str, Any] | None = None, top_k: int = 10, return_embedding: bool = False
    ) -> list[Document]:
        """The `top_k` documents best matching the words of `query` by BM25, best
        first, each with its BM25 score as `score`."""
        compiled = compile_filters(filters)
        _check_top_k(top_k)
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        if top_k == 0:
            return []
        hits = self._collect(
            lambda limit: self._index.keyword_search(query, limit=limit, where=compiled.where), compiled, top_k
        )
        return self._documents(hits, return_embedding)

    def hybrid_retrieval(
        self,
        query: str,
        query_embedding: list[float],
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        alpha: float = 0.6,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        return_embedding: bool = False,
    ) -> list[Document]:
        """The `top_k` documents by the engine's fusion of an embedding search and
        a BM25 search (`vector_candidates` and `keyword_candidates` of each, 50 by
        default), their min-max normalised scores weighed `alpha` to `1 - alpha`."""
        compiled = compile_filters(filters)
        _check_top_k(top_k)
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0 <= alpha <= 1:
            raise ValueError(f"alpha must be a number from 0 to 1, not {alpha!r}")
        if top_k == 0:
            return []
        if compiled.check is None and self._without_embedding == 0 and self._embedded_count() > 0:
            hits = self._index.hybrid_search(
                query,
                query_embedding,
                limit=top_k,
                where=compiled.where,
                vector_candidates=vector_candidates,
                keyword_candidates=keyword_candidates,
                alpha=alpha,
            )
            return self._documents(hits, return_embedding)
        # Fuse the two lists here, each exactly filtered (and the vector side kept to
        # documents with an embedding), as the engine fuses its own two.
        vector_limit = 50 if vector_candidates is None else vector_candidates
        keyword_limit = 50 if keyword_candidates is None else keyword_candidates
        vector_hits: list[dict[str, Any]] = []
        if alpha > 0 and vector_limit > 0 and self._embedded_count() > 0:
            where = self._only_embedded(compiled.where)
            vector_hits = self._collect(
                lambda limit: self._index.search(query_embedding, limit=limit, where=where), compiled, vector_limit
            )
        keyword_hits: list[dict[str, Any]] = []
        if alpha < 1 and keyword_limit > 0:
            keyword_hits = self._collect(
                lambda limit: self._index.keyword_search(query, limit=limit, where=compiled.where),
                compiled,
                keyword_limit,
            )
        hits = fuse(vector_hits, keyword_hits, limit=top_k, alpha=alpha)
        return self._documents(hits, return_embedding)

    def _only_embedded(self, where: dict[str, Any] | None) -> dict[str, Any] | None:
        if self._without_embedding == 0:
            return where
        return _WITHOUT_EMBEDDING if where is None else {"$and": [where, _WITHOUT_EMBEDDING]}

    def _collect(
        self, search: Callable[[int], list[dict[str, Any]]], compiled: CompiledFilter, wanted: int
    ) -> list[dict[str, Any]]:
        """The best `wanted` hits of `search` that pass the filter exactly."""
        if compiled.check is None:
            return search(wanted)
        return first_passing(search, wanted, lambda hit: self._passes(hit, compiled))

    def _passes(self, hit: dict[str, Any], compiled: CompiledFilter) -> bool:
        embedding = None
        if compiled.needs_embedding:
            embedding = self._index.get([hit["document_id"]], include_embeddings=True)[0]["chunks"][0]["embedding"]
        document = _codec.decode(hit["document_id"], hit["text"], hit["metadata"], embedding)
        return compiled.check(document)

    def _documents(self, hits: list[dict[str, Any]], return_embedding: bool) -> list[Document]:
        embeddings: list[Any] = [None] * len(hits)
        if return_embedding and hits:
            stored = self._index.get([hit["document_id"] for hit in hits], include_embeddings=True)
            embeddings = [entry["chunks"][0]["embedding"] for entry in stored]
        return [
            _codec.decode(hit["document_id"], hit["text"], hit["metadata"], embedding, hit["score"])
            for hit, embedding in zip(hits, embeddings)
        ]


def _canonical(name: str, value: str) -> str:
    """The metric or encoding `value` as the engine names it (it checks the name)."""
    return getattr(Index(1, **{name: value}), name)


def _id_list(document_ids: Any) -> list[str]:
    if isinstance(document_ids, str) or not isinstance(document_ids, (list, tuple)):
        raise TypeError(f"document_ids must be a list of str, not {type(document_ids).__name__}")
    for document_id in document_ids:
        if not isinstance(document_id, str):
            raise TypeError(f"document ids must be str, not {type(document_id).__name__}")
    return list(document_ids)


def _required_filters(filters: dict[str, Any]) -> CompiledFilter:
    if not filters:
        raise FilterError("filters must not be empty (delete_all_documents removes every document)")
    return compile_filters(filters)


def _check_top_k(top_k: int) -> None:
    if isinstance(top_k, bool) or not isinstance(top_k, int) or top_k < 0:
        raise ValueError(f"top_k must be an int of 0 or more, not {top_k!r}")


__all__ = ["TessarinDocumentStore"]
