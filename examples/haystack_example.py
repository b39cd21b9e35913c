"""Tessarin as a Haystack document store: write Documents, then search them in a
Pipeline by embedding, by BM25 keywords, or by both fused.

Needs only `pip install 'tessarin[haystack]'`. The embedding here is a tiny
deterministic stand-in (hashed words); use your own embedder in practice.
"""

import hashlib
import math
import tempfile

from haystack import Document, Pipeline, component

from tessarin.haystack import (
    TessarinBM25Retriever,
    TessarinDocumentStore,
    TessarinEmbeddingRetriever,
    TessarinHybridRetriever,
)

DIMENSION = 64


def embed(text: str) -> list[float]:
    """Every word adds 1 to one of DIMENSION slots; the vector has unit length."""
    vector = [0.0] * DIMENSION
    for word in text.lower().split():
        vector[int(hashlib.sha256(word.encode()).hexdigest(), 16) % DIMENSION] += 1.0
    norm = math.sqrt(sum(value * value for value in vector)) or 1.0
    return [value / norm for value in vector]


@component
class ToyTextEmbedder:
    """The query side of `embed`, as a pipeline component."""

    @component.output_types(embedding=list[float])
    def run(self, text: str) -> dict[str, list[float]]:
        return {"embedding": embed(text)}


texts = {
    "a": ("the engine keeps every chunk in memory", {"topic": "storage", "year": 2024}),
    "b": ("snapshots are saved with checksums", {"topic": "storage", "year": 2025}),
    "c": ("hybrid search fuses vectors and keywords", {"topic": "search", "year": 2025}),
    "d": ("keyword search scores words with bm25", {"topic": "search", "year": 2023}),
}
store = TessarinDocumentStore()  # metric "dot_product", embeddings kept as float32
store.write_documents(
    [Document(id=key, content=text, meta=meta, embedding=embed(text)) for key, (text, meta) in texts.items()]
)
print(store.count_documents(), "documents")

pipeline = Pipeline()
pipeline.add_component("embedder", ToyTextEmbedder())
pipeline.add_component("retriever", TessarinEmbeddingRetriever(store, top_k=2))
pipeline.connect("embedder.embedding", "retriever.query_embedding")
result = pipeline.run({"embedder": {"text": "which search fuses keywords"}})
for document in result["retriever"]["documents"]:
    print(f"vector   {document.score:.3f} {document.id} {document.content!r}")

# Haystack filters; "year > 2023" is exact here although the engine's own bounds are inclusive.
recent = {"field": "meta.year", "operator": ">", "value": 2023}
for document in TessarinBM25Retriever(store, filters=recent).run(query="search keywords")["documents"]:
    print(f"bm25     {document.score:.3f} {document.id} {document.content!r}")

query = "search with keywords"
hybrid = TessarinHybridRetriever(store, top_k=3, alpha=0.5)
for document in hybrid.run(query=query, query_embedding=embed(query))["documents"]:
    print(f"hybrid   {document.score:.3f} {document.id} {document.content!r}")

# Saved to a directory, and loaded from it by a store made with that directory.
with tempfile.TemporaryDirectory() as directory:
    store.save(directory)
    again = TessarinDocumentStore(directory=directory)
    print("loaded", again.count_documents(), "documents;", again.filter_documents(recent)[0].meta)
