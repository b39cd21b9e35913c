import os
from collections.abc import Callable, Sequence
from typing import Any, Protocol, TypedDict, TypeVar

from tessarin.types import TextChunk, TimestampMillis

_T = TypeVar("_T")

MetadataValue = str | int | float | bool | TimestampMillis

class SupportsArray(Protocol):
    """A NumPy array, or anything else NumPy reads as one."""

    def __array__(self) -> Any: ...

# A batch of query embeddings: a 2-D array (float32 is read in place when
# C-contiguous; float64 is converted) or a sequence of embeddings.
EmbeddingBatch = Sequence[Sequence[float]] | SupportsArray

class ChunkDict(TypedDict, total=False):
    text: str
    embedding: Sequence[float]
    metadata: dict[str, MetadataValue]

class DocumentDict(TypedDict, total=False):
    id: str
    metadata: dict[str, MetadataValue]
    chunks: list[ChunkDict]

class AddedDocument(TypedDict):
    id: str
    chunk_ids: list[int]

class VectorTrace(TypedDict):
    vector_score: float

class SearchHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    trace: VectorTrace

class KeywordHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    matched_terms: list[str]

class HybridTrace(TypedDict):
    alpha: float
    vector_rank: int | None
    keyword_rank: int | None
    normalized_vector_score: float | None
    normalized_keyword_score: float | None
    matched_terms: list[str]

class HybridHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    vector_score: float | None
    keyword_score: float | None
    matched_terms: list[str]
    trace: HybridTrace

class _StoredChunkBase(TypedDict):
    chunk_id: int
    text: str
    metadata: dict[str, MetadataValue]

class StoredChunk(_StoredChunkBase, total=False):
    embedding: list[float]  # with include_embeddings=True

class StoredDocument(TypedDict):
    id: str
    metadata: dict[str, MetadataValue]
    chunks: list[StoredChunk]

class ListedChunk(StoredChunk):
    document_id: str

class CanonicalRecord(TypedDict):
    id: str
    record_type: str
    fields: dict[str, Any]
    content: str | None

class FileSizeReport(TypedDict):
    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int

class CompactionReport(TypedDict):
    chunks_before: int
    chunks_after: int
    chunks_removed: int
    estimated_bytes_before: int
    estimated_bytes_after: int
    estimated_bytes_reclaimed: int

class KeywordStatistics(TypedDict):
    chunk_count: int
    total_length: int
    document_frequencies: dict[str, int]

class HybridCandidates(TypedDict):
    vector: list[SearchHit]
    keyword: list[KeywordHit]

class Index:
    """Index(dimension, metric="cosine", encoding="i8")

    An in-memory exact vector index of documents cut into chunks. metric: "cosine" or
    "dot_product"; encoding: "i8" (default), "f16", "bf16" or "f32".
    """

    def __init__(self, dimension: int, metric: str = "cosine", encoding: str = "i8") -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def active_chunk_count(self) -> int: ...
    @property
    def total_chunk_count(self) -> int: ...
    @property
    def tombstoned_chunk_count(self) -> int: ...
    def add(self, documents: list[DocumentDict]) -> list[AddedDocument]:
        """Add or replace documents by id; returns their new chunk ids. Every embedding
        must hold finite numbers (ValueError otherwise, and nothing is stored)."""
    def add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: Any,
        metadata: Sequence[dict[str, MetadataValue] | None] | None = None,
        *,
        progress: bool = False,
    ) -> list[int]:
        """Add or replace one-chunk documents given as arrays; returns each one's new
        chunk id. Exactly `add` of the documents
        ``{"id": ids[i], "metadata": metadata[i], "chunks": [{"text": texts[i],
        "embedding": embeddings[i]}]}`` (no "metadata" key where it is None), without a
        dictionary per chunk: the same chunk ids, index and errors of the engine, with
        ``add(...)[i]["chunk_ids"] == [add_arrays(...)[i]]``. `embeddings` is a 2-D array
        with one row per chunk, read in place when it is C-contiguous float32 (float64
        and float16 are converted), or a list or tuple of rows (sequences of numbers
        of one length, converted as `add` converts an embedding, without building an
        array first). Argument errors (TypeError, ValueError, including a
        value that is not finite) are raised before anything is stored. With
        ``progress=True`` a tqdm progress bar is shown (tqdm is an optional dependency:
        ``pip install 'tessarin[progress]'``; ImportError without it)."""
    def delete_document(self, document_id: str) -> int:
        """Tombstone a document's live chunks; returns how many."""
    def search(
        self, embedding: Sequence[float], *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[SearchHit]:
        """The best `limit` live chunks by similarity, optionally filtered by `where`."""
    def search_batch(
        self, embeddings: EmbeddingBatch, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[list[SearchHit]]:
        """One hit list per query (a row of `embeddings`), each exactly what `search`
        returns for that query alone: the same hits, scores and order. The rows of the
        index are read once for a whole group of queries, so many queries cost far less
        than as many searches. Errors name the argument and the row."""
    def keyword_search(
        self, text: str, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[KeywordHit]:
        """The best `limit` live chunks by BM25 score for the words of `text`."""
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
        """Vector and keyword candidates (50 each by default) fused by min-max
        normalised scores: alpha weighs the vector side, 1 - alpha the keyword side.
        alpha=1 is vector-only, alpha=0 keyword-only."""
    def save(self, path: str | os.PathLike[str], *, include_bm25: bool = True) -> FileSizeReport:
        """Save into the directory `path` as a new checksummed snapshot, published by
        an atomic rename; the previous snapshot stays valid until then."""
    @staticmethod
    def load(path: str | os.PathLike[str]) -> Index:
        """Load a saved index, checking sizes, digests and consistency first."""
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved index without changing it."""
    def compact(self) -> CompactionReport:
        """Drop tombstoned chunks from memory; chunk ids stay valid."""
    def get(self, document_ids: Sequence[str], *, include_embeddings: bool = False) -> list[StoredDocument]:
        """The stored documents among `document_ids` (a list or tuple of str), in the
        order asked; unknown ids are left out. Each has its metadata exactly as added
        and its live chunks in stored order; "embedding" (with include_embeddings) is
        the stored row as floats: unit length for cosine, dequantized for int8."""
    def chunks(
        self,
        where: dict[str, Any] | None = None,
        *,
        limit: int | None = None,
        offset: int = 0,
        include_embeddings: bool = False,
    ) -> list[ListedChunk]:
        """The live chunks matching `where` (all without it), in the order they were
        added: `limit` of them (None: all) after the first `offset`."""
    def count(self, where: dict[str, Any] | None = None) -> int:
        """The number of live chunks matching `where`, without building them."""
    def delete_documents(
        self, document_ids: Sequence[str] | None = None, *, where: dict[str, Any] | None = None
    ) -> int:
        """Delete every named document, or every document with a live chunk matching
        `where` (exactly one of the two); returns the number of chunks removed.
        Unknown ids are no error."""
    def update_metadata(self, document_id: str, metadata: dict[str, MetadataValue]) -> None:
        """Replace a document's metadata in place. Its chunks keep their ids, texts,
        rows (scores do not change) and their own metadata, now laid over the new
        document metadata; a save and load keep the ids too. KeyError when no
        document has the id."""
    def __len__(self) -> int:
        """The number of documents with a live chunk."""
    def __contains__(self, document_id: object) -> bool:
        """Whether a document with this id has a live chunk."""
    @property
    def metric(self) -> str:
        """The metric as the constructor takes it: "cosine" or "dot_product"."""
    @property
    def encoding(self) -> str:
        """The row encoding as the constructor takes it: "f32", "f16", "bf16" or "i8"."""
    @staticmethod
    def open(
        path: str | os.PathLike[str],
        dimension: int | None = None,
        metric: str | None = None,
        encoding: str | None = None,
        *,
        durability: str = "sync",
        checkpoint_fraction: float = 0.5,
        checkpoint_min_bytes: int = 67108864,
    ) -> Index:
        """The index saved in `path`, open live: every change (add, add_arrays,
        delete_document, delete_documents, update_metadata, compact) is written to
        the directory's change log before the call returns, and reopening replays
        it. A directory without an index gets a new one (`dimension` required;
        metric "cosine" and encoding "i8" unless given); an existing index keeps its
        settings, and one given that differs is a ValueError. `durability`: "sync"
        flushes each change's record to stable storage (one data flush per call),
        "flush" only writes it (it survives the process, not the machine), "off"
        logs nothing (changes are saved by `checkpoint` and `close`). A checkpoint
        runs by itself after a change once the log is larger than
        `checkpoint_fraction` of the snapshot's files and `checkpoint_min_bytes`.
        The directory's save lock is held until `close`."""
    def checkpoint(self) -> FileSizeReport:
        """Save a snapshot into the open directory and start an empty change log;
        a failed checkpoint leaves the previous snapshot and its log in force."""
    def close(self) -> None:
        """Make what is logged durable ("off": checkpoint) and let the directory go;
        later changes raise ValueError, reads go on. A no-op on other indexes."""
    def __enter__(self) -> Index: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        """`close`."""
    # For a corpus split over several indexes (tessarin.distributed): scoring every
    # part with the whole corpus's keyword statistics, and fusing merged lists.
    def _keyword_statistics(self, text: str) -> KeywordStatistics:
        """This index's BM25 statistics for `text`: live chunk count, their total
        length in tokens, and each distinct query term's document frequency."""
    def _keyword_search_with_statistics(
        self, text: str, statistics: KeywordStatistics, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[KeywordHit]:
        """`keyword_search` scored with `statistics` (summed over every part) instead
        of this index's own."""
    def _hybrid_candidates(
        self,
        text: str,
        embedding: Sequence[float],
        statistics: KeywordStatistics | None,
        *,
        limit: int = 10,
        where: dict[str, Any] | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> HybridCandidates:
        """The two lists `hybrid_search` would fuse, with its checks; the keyword
        side scored with `statistics` when given."""
    @staticmethod
    def _fuse_hybrid(
        vector_hits: list[SearchHit], keyword_hits: list[KeywordHit], *, limit: int = 10, alpha: float = 0.6
    ) -> list[HybridHit]:
        """Two ranked lists fused as `hybrid_search` fuses them: the first `limit`
        hits, without "text" and "metadata"."""
    def _check_documents(self, documents: list[DocumentDict]) -> tuple[int, TessarinError | None]:
        """Where `add(documents)` would stop, without changing anything: the number
        of documents before the first failing one and that document's exception (or
        None). A document that does not convert raises as `add` raises it."""
    def _check_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: Any,
        metadata: Sequence[dict[str, MetadataValue] | None] | None = None,
        *,
        progress: bool = False,
    ) -> tuple[int, TessarinError | None]:
        """Where `add_arrays(...)` would stop, without changing anything, as
        `_check_documents` tells it for `add`; argument errors raise as there."""

class _RetrievalDatabaseBuilder:
    """_RetrievalDatabaseBuilder(corpus_id, metric="cosine", encoding="i8")

    Collects canonical records (record batch JSON) and documents; the first record
    with chunks fixes the dimension. Consumed by its first `build()`.
    """

    def __init__(self, corpus_id: str, metric: str = "cosine", encoding: str = "i8") -> None: ...
    def upsert_document(
        self, document_id: str, text: str, metadata: dict[str, MetadataValue], embedding: Sequence[float]
    ) -> list[int]:
        """Add or replace a document stored as one chunk; returns its chunk id in a list."""
    def add(self, records_json: str) -> list[list[int]]:
        """Add record batches given as JSON; returns each batch's new chunk ids."""
    def build(self) -> _RetrievalDatabase:
        """The database; the builder is consumed whatever the outcome."""
    @property
    def dimension(self) -> int | None: ...

class _RetrievalDatabase:
    @staticmethod
    def load(path: str | os.PathLike[str]) -> _RetrievalDatabase: ...
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None: ...
    def save(self, path: str | os.PathLike[str]) -> FileSizeReport: ...
    def semantic_search(
        self, embedding: Sequence[float], *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[SearchHit]: ...
    def semantic_search_batch(
        self, embeddings: EmbeddingBatch, *, limit: int = 10, where: dict[str, Any] | None = None
    ) -> list[list[SearchHit]]: ...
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
    ) -> list[HybridHit]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def get(self, record_ids: Sequence[str]) -> list[CanonicalRecord]:
        """The canonical records among `record_ids`, as stored, in the order asked."""
    def chunks(
        self,
        where: dict[str, Any] | None = None,
        *,
        limit: int | None = None,
        offset: int = 0,
        include_embeddings: bool = False,
    ) -> list[ListedChunk]: ...
    def count(self, where: dict[str, Any] | None = None) -> int: ...

def chunk_text(
    text: str,
    *,
    max_characters: int,
    overlap_characters: int = 0,
    strategy: str = "sentence",
) -> list[TextChunk]:
    """Split text into windows of at most max_characters characters.

    The "sentence" strategy moves each cut back to the last sentence end, or else
    the last whitespace, inside the window; "fixed" cuts at exact sizes. Each chunk
    is trimmed of whitespace; start_byte and end_byte are UTF-8 byte offsets.
    """

def set_num_threads(num_threads: int) -> None:
    """Set how many threads one search or ingest call may use, the calling thread included.

    At least 1; 1 runs everything on the calling thread. The setting is shared by
    the whole process, and Python threads calling at once share the same workers.
    Results never depend on it: a search split over threads returns exactly what it
    returns on one.
    """

def get_num_threads() -> int:
    """How many threads one search or ingest call may use (default: the CPUs this process may run on)."""


class TessarinError(Exception): ...
class DimensionMismatchError(TessarinError): ...
class PersistenceError(TessarinError): ...
class FilterError(TessarinError): ...
class UnsupportedFormatError(TessarinError): ...
class CorruptIndexError(TessarinError): ...
class InvalidIdentityError(TessarinError): ...
class RetrievalCapabilityUnavailableError(TessarinError): ...

class _LockHold:
    def __enter__(self) -> None: ...
    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None: ...

class _ReadersWriterLock:
    """A readers-writer lock that prefers writers; its bookkeeping is native, so an
    exception from a signal handler never leaves a hold behind. Not reentrant."""

    def __init__(self) -> None: ...
    def run_read(self, function: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
        """Calls `function` holding the lock shared, and gives it back however the call ends."""
    def run_write(self, function: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
        """Calls `function` holding the lock alone, and gives it back however the call ends."""
    def read(self) -> _LockHold: ...
    def write(self) -> _LockHold: ...
    @property
    def _writers_waiting(self) -> int: ...
    @property
    def _readers(self) -> dict[int, int]: ...
    @property
    def _writer(self) -> int | None: ...
    @staticmethod
    def _after_fork_in_child() -> None: ...
