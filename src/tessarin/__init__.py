"""Tessarin: an embeddable, exact retrieval engine.

Chunks of text with their embeddings and flat metadata are searched by vector
similarity, BM25 keywords or a fusion of both, filtered by a small ``where``
dictionary language, all in memory and scored exactly. A ``RetrievalDatabase``
holds canonical records (typed records with named fields), each projected into
searchable chunks. ``SharedIndex`` wraps an ``Index`` for threads that search and
change it at once.
"""

from tessarin._native import (
    CorruptIndexError,
    DimensionMismatchError,
    FilterError,
    Index,
    InvalidIdentityError,
    PersistenceError,
    RetrievalCapabilityUnavailableError,
    TessarinError,
    UnsupportedFormatError,
    chunk_text,
    get_num_threads,
    set_num_threads,
)
from tessarin._shared_index import SharedIndex
from tessarin.database import RetrievalDatabase, RetrievalDatabaseBuilder
from tessarin.types import TextChunk, TimestampMillis

__all__ = [
    "CorruptIndexError",
    "DimensionMismatchError",
    "FilterError",
    "Index",
    "InvalidIdentityError",
    "PersistenceError",
    "RetrievalCapabilityUnavailableError",
    "RetrievalDatabase",
    "RetrievalDatabaseBuilder",
    "SharedIndex",
    "TessarinError",
    "TextChunk",
    "TimestampMillis",
    "UnsupportedFormatError",
    "chunk_text",
    "get_num_threads",
    "set_num_threads",
]

__version__ = "0.1.0"
