"""Tessarin as a LangChain vector store and retriever.

Needs only `pip install 'tessarin[langchain]'`. The embedding model here is a toy
(hashed word counts), so that the example runs anywhere; use a real one in practice.
"""

import hashlib
import math
import tempfile

from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

from tessarin.langchain import TessarinRetriever, TessarinVectorStore


class HashedWords(Embeddings):
    """Each word adds 1 to one of `size` slots chosen by its hash: texts that share
    words get similar vectors."""

    def __init__(self, size: int = 64) -> None:
        self.size = size

    def embed_query(self, text: str) -> list[float]:
        vector = [0.0] * self.size
        for word in text.lower().split():
            slot = int.from_bytes(hashlib.sha256(word.strip(".,?!").encode()).digest()[:4], "little")
            vector[slot % self.size] += 1.0
        norm = math.sqrt(sum(x * x for x in vector)) or 1.0
        return [x / norm for x in vector]

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return [self.embed_query(text) for text in texts]


store = TessarinVectorStore(HashedWords())
store.add_documents(
    [
        Document("Snapshots are published by an atomic rename.", id="save", metadata={"topic": "storage", "year": 2024}),
        Document("Every chunk is scored exactly, in memory.", id="search", metadata={"topic": "search", "year": 2023}),
        Document("Keyword search ranks chunks by BM25.", id="bm25", metadata={"topic": "search", "year": 2025}),
        Document("Filters use a small where language.", id="filters", metadata={"topic": "search", "tags": ["where", "$in"]}),
    ]
)

print("similar to 'how are chunks scored':")
for document, score in store.similarity_search_with_score("how are chunks scored", k=2):
    print(f"  {score:.3f} {document.id}: {document.page_content}")

print("search topic since 2024:")
for document in store.similarity_search("chunks", k=3, filter={"topic": "search", "year": {"$gte": 2024}}):
    print(f"  {document.id} {document.metadata}")

for search_type in ("keyword", "hybrid"):
    retriever = TessarinRetriever(vectorstore=store, search_type=search_type, k=2)
    print(f"{search_type} retriever for 'BM25 keyword ranking':", [d.id for d in retriever.invoke("BM25 keyword ranking")])

with tempfile.TemporaryDirectory() as directory:
    store.save(directory)
    loaded = TessarinVectorStore.load(directory, HashedWords())
    print("after save and load:", [d.metadata for d in loaded.get_by_ids(["filters"])])
