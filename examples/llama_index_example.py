"""Tessarin as a LlamaIndex vector store: vector, keyword and hybrid retrieval.

Needs only ``pip install 'tessarin[llama-index]'``: the embedding model below is a
tiny deterministic stand-in (use any LlamaIndex embedding model instead), and
only retrievers run, so no LLM is called.
"""

import tempfile
import zlib

from llama_index.core import Document, StorageContext, VectorStoreIndex
from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.vector_stores.types import FilterOperator, MetadataFilter, MetadataFilters

from tessarin.llama_index import TessarinVectorStore


class HashedWords(BaseEmbedding):
    """Each word adds to one of 64 dimensions: texts sharing words point alike."""

    def _vector(self, text: str) -> list[float]:
        vector = [0.0] * 64
        for word in text.lower().replace(".", " ").split():
            vector[zlib.crc32(word.encode()) % 64] += 1.0
        return vector

    def _get_text_embedding(self, text: str) -> list[float]:
        return self._vector(text)

    def _get_query_embedding(self, query: str) -> list[float]:
        return self._vector(query)

    async def _aget_query_embedding(self, query: str) -> list[float]:
        return self._vector(query)


documents = [
    Document(text="Snapshots are published by an atomic rename.", metadata={"topic": "storage", "year": 2024}),
    Document(text="BM25 ranks chunks by the words they share with the query.", metadata={"topic": "search", "year": 2023}),
    Document(text="Hybrid search fuses vector and keyword scores.", metadata={"topic": "search", "year": 2025}),
]
store = TessarinVectorStore()  # options: dimension=, metric="cosine" | "dot_product", encoding="i8" | "f16" | "bf16" | "f32"
index = VectorStoreIndex.from_documents(
    documents, storage_context=StorageContext.from_defaults(vector_store=store), embed_model=HashedWords()
)

for mode in ("default", "text_search", "hybrid"):
    retriever = index.as_retriever(similarity_top_k=2, vector_store_query_mode=mode, alpha=0.5)
    for hit in retriever.retrieve("keyword scores of the query"):
        print(f"{mode:<12} {hit.score:.3f}  {hit.node.text}")

recent = MetadataFilters(
    filters=[
        MetadataFilter(key="topic", value="search"),
        MetadataFilter(key="year", operator=FilterOperator.GTE, value=2025),
    ]
)
print([hit.node.text for hit in index.as_retriever(filters=recent).retrieve("search")])

with tempfile.TemporaryDirectory() as directory:
    store.persist(f"{directory}/store")
    loaded = TessarinVectorStore.from_persist_path(f"{directory}/store")
    again = VectorStoreIndex.from_vector_store(loaded, embed_model=HashedWords())
    print("after loading:", again.as_retriever(similarity_top_k=1).retrieve("atomic rename")[0].node.text)
