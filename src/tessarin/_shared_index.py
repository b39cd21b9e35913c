"""An `Index` that threads may share: calls wait for each other instead of failing.

A bare `Index` refuses a conflicting call at once ("Already borrowed"), so a writer
retrying against a thread that searches in a loop may never get in. `SharedIndex`
puts a writer-preferring readers-writer lock in front: searches and counts share
it and run in parallel (the native code releases the interpreter lock), while a
change (`add`, `delete_document`, `compact`, `save`) waits for the searches in
flight, and searches arriving after it wait for the change.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from tessarin._native import Index
from tessarin._rwlock import ReadersWriterLock

if TYPE_CHECKING:
    from tessarin._native import (
        AddedDocument,
        CompactionReport,
        DocumentDict,
        ListedChunk,
        MetadataValue,
        StoredDocument,
        EmbeddingBatch,
        FileSizeReport,
        HybridHit,
        KeywordHit,
        SearchHit,
    )


class SharedIndex:
    """SharedIndex(index)

    The same methods and properties as `Index`, safe to call from many threads at
    once: searches and counts run in parallel, changes and saves wait for the
    searches in flight and go before searches that arrive later. Every call on
    `index` should go through this wrapper from then on; a direct call on the
    wrapped `Index` may still fail with "Already borrowed".
    """

    __slots__ = ("_index", "_lock")

    def __init__(self, index: Index) -> None:
        if not isinstance(index, Index):
            raise TypeError(f"SharedIndex wraps a tessarin.Index, got {type(index).__name__}")
        self._index = index
        self._lock = ReadersWriterLock()

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> SharedIndex:
        """Load a saved index (as `Index.load`) and wrap it."""
        return cls(Index.load(path))

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved index without changing it."""
        Index.validate(path)

    @property
    def dimension(self) -> int:
        return self._lock.run_read(getattr, self._index, "dimension")

    @property
    def metric(self) -> str:
        return self._index.metric  # settings never change: no lock needed

    @property
    def encoding(self) -> str:
        return self._index.encoding

    @property
    def active_chunk_count(self) -> int:
        return self._lock.run_read(getattr, self._index, "active_chunk_count")

    @property
    def total_chunk_count(self) -> int:
        return self._lock.run_read(getattr, self._index, "total_chunk_count")

    @property
    def tombstoned_chunk_count(self) -> int:
        return self._lock.run_read(getattr, self._index, "tombstoned_chunk_count")

    def add(self, documents: list[DocumentDict]) -> list[AddedDocument]:
        """Add or replace documents by id; waits for the searches in flight."""
        return self._lock.run_write(self._index.add, documents)

    def add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: Any,
        metadata: Sequence[dict[str, Any] | None] | None = None,
        *,
        progress: bool = False,
    ) -> list[int]:
        """Add or replace one-chunk documents given as arrays (as `Index.add_arrays`);
        waits for the searches in flight."""
        return self._lock.run_write(self._index.add_arrays, ids, texts, embeddings, metadata, progress=progress)

    def delete_document(self, document_id: str) -> int:
        """Tombstone a document's live chunks; returns how many."""
        return self._lock.run_write(self._index.delete_document, document_id)

    def search(
        self, embedding: Sequence[float], *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[SearchHit]:
        """The best `limit` live chunks by similarity, optionally filtered by `where`."""
        return self._lock.run_read(self._index.search, embedding, limit=limit, where=where)

    def search_batch(
        self,
        embeddings: EmbeddingBatch,
        *,
        limit: int = 10,
        where: dict[str, Any] | None = None,
    ) -> list[list[SearchHit]]:
        """One hit list per query, each what `search` returns for that query alone."""
        return self._lock.run_read(self._index.search_batch, embeddings, limit=limit, where=where)

    def keyword_search(
        self, text: str, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[KeywordHit]:
        """The best `limit` live chunks by BM25 score for the words of `text`."""
        return self._lock.run_read(self._index.keyword_search, text, limit=limit, where=where)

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
        """Vector and keyword candidates fused as `Index.hybrid_search` does."""
        return self._lock.run_read(
            self._index.hybrid_search,
            text,
            embedding,
            limit=limit,
            where=where,
            vector_candidates=vector_candidates,
            keyword_candidates=keyword_candidates,
            alpha=alpha,
        )

    def save(self, path: str | os.PathLike[str], *, include_bm25: bool = True) -> FileSizeReport:
        """Save as `Index.save` does; changes and other saves wait meanwhile."""
        return self._lock.run_write(self._index.save, path, include_bm25=include_bm25)

    def compact(self) -> CompactionReport:
        """Drop tombstoned chunks from memory; chunk ids stay valid."""
        return self._lock.run_write(self._index.compact)

    # Documents as stored.

    def get(self, document_ids: Sequence[str], *, include_embeddings: bool = False) -> list[StoredDocument]:
        """The stored documents among `document_ids`, in the order asked (as `Index.get`)."""
        return self._lock.run_read(self._index.get, document_ids, include_embeddings=include_embeddings)

    def chunks(
        self,
        where: dict[str, Any] | None = None,
        *,
        limit: int | None = None,
        offset: int = 0,
        include_embeddings: bool = False,
    ) -> list[ListedChunk]:
        """The live chunks matching `where`, in the order they were added (as `Index.chunks`)."""
        return self._lock.run_read(
            self._index.chunks, where, limit=limit, offset=offset, include_embeddings=include_embeddings
        )

    def count(self, where: dict[str, Any] | None = None) -> int:
        """The number of live chunks matching `where`."""
        return self._lock.run_read(self._index.count, where)

    def delete_documents(
        self, document_ids: Sequence[str] | None = None, *, where: dict[str, Any] | None = None
    ) -> int:
        """Delete the named documents, or those with a live chunk matching `where`;
        returns the number of chunks removed. Waits for the searches in flight."""
        return self._lock.run_write(self._index.delete_documents, document_ids, where=where)

    def update_metadata(self, document_id: str, metadata: dict[str, MetadataValue]) -> None:
        """Replace a document's metadata, keeping its chunks (as `Index.update_metadata`)."""
        self._lock.run_write(self._index.update_metadata, document_id, metadata)

    def __len__(self) -> int:
        return self._lock.run_read(len, self._index)

    def __contains__(self, document_id: object) -> bool:
        return self._lock.run_read(self._index.__contains__, document_id)

    def __repr__(self) -> str:
        return f"SharedIndex({self._lock.run_read(repr, self._index)})"

    # An index open live (Index.open).

    @classmethod
    def open(
        cls,
        path: str | os.PathLike[str],
        dimension: int | None = None,
        metric: str | None = None,
        encoding: str | None = None,
        *,
        durability: str = "sync",
        checkpoint_fraction: float = 0.5,
        checkpoint_min_bytes: int = 67108864,
    ) -> SharedIndex:
        """Open a live directory (as `Index.open`) and wrap it."""
        return cls(Index.open(path, dimension, metric, encoding, durability=durability,
                              checkpoint_fraction=checkpoint_fraction, checkpoint_min_bytes=checkpoint_min_bytes))

    def checkpoint(self) -> FileSizeReport:
        """Save a snapshot into the open directory and start an empty change log
        (as `Index.checkpoint`); waits for the searches in flight."""
        return self._lock.run_write(self._index.checkpoint)

    def close(self) -> None:
        """Let the open directory go (as `Index.close`)."""
        self._lock.run_write(self._index.close)

    def __enter__(self) -> SharedIndex:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self.close()
