"""Haystack integration: a document store on a Tessarin index and its retrievers.

`TessarinDocumentStore` keeps Haystack Documents in memory, scored exactly;
`TessarinEmbeddingRetriever`, `TessarinBM25Retriever` and
`TessarinHybridRetriever` are the pipeline components that search it by
embedding, by BM25 keywords, or by the engine's fusion of both.

How Documents are kept: each is one engine document of one chunk (its content
the text, its embedding the row). Meta values the engine stores as fields (str,
bool, float and int within 64 bits, under names of letters, digits and
underscores) are filtered by the engine itself; None, lists, nested dictionaries
and other names travel as JSON in a private field and are filtered in Python.
Filters are pushed into the engine's `where` language where they mean the same
(==, !=, in, not in, and an inclusive bound for each range) and checked exactly
in Python for the rest (strict bounds, NOT over ranges, ISO date strings compared
as dates, None and nested fields), so results are those of Haystack's own filter
semantics; see `tessarin.haystack._filters` for them in full.

Floats in meta must be finite for the engine's fields: NaN is kept in the private
field (it equals nothing and is in no range anyway), an infinity there too and as
the largest finite float of its sign under its own name, so that ranges find it.
Integers in meta must fit a signed 64-bit integer.

Haystack loads pipelines only from trusted modules: pass
``allowed_modules=["tessarin.haystack"]`` to ``Pipeline.loads`` / ``Pipeline.load``.
"""

try:
    import haystack  # noqa: F401
except ImportError as error:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        "tessarin.haystack needs Haystack (the haystack-ai package): pip install 'tessarin[haystack]'"
    ) from error

from tessarin.haystack._document_store import TessarinDocumentStore
from tessarin.haystack._retrievers import (
    TessarinBM25Retriever,
    TessarinEmbeddingRetriever,
    TessarinHybridRetriever,
)

__all__ = [
    "TessarinBM25Retriever",
    "TessarinDocumentStore",
    "TessarinEmbeddingRetriever",
    "TessarinHybridRetriever",
]
