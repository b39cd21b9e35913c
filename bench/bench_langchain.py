"""The LangChain store against the engine calls it wraps, on the same data in one run.

    .venv/bin/python bench/bench_langchain.py [N=100000] [QUERIES=200]

N one-chunk documents (see _frameworks.py), two metadata fields, cosine, int8.
Bulk writes: `TessarinVectorStore.add_texts` whose Embeddings hands back the
precomputed vectors as LangChain's contract has them (a list of lists of floats),
the same with one 2-D NumPy array, and `add_documents` of prebuilt `Document`s,
beside `Index.add_arrays`. Search: `similarity_search_by_vector` beside
`Index.search`.
"""

from _frameworks import arguments, compare_searches, compare_writes, corpus, load_average
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

import tessarin
from tessarin.langchain import TessarinVectorStore

N, QUERIES = arguments()
data = corpus(N, QUERIES)
metadatas = [{"source": f"file-{i % 100}.txt", "page": i % 50} for i in range(N)]
documents = [Document(page_content=t, metadata=m, id=i) for t, m, i in zip(data.texts, metadatas, data.ids)]


class Precomputed(Embeddings):
    """Hands back vectors computed beforehand, so only the store is measured."""

    def __init__(self, rows):
        self.rows = rows

    def embed_documents(self, texts):
        assert len(texts) == len(self.rows)
        return self.rows

    def embed_query(self, text):
        raise NotImplementedError


def add_texts(rows):
    return lambda: TessarinVectorStore(Precomputed(rows)).add_texts(data.texts, metadatas, ids=data.ids)


print(f"load average before: {load_average()}")
compare_writes(
    data,
    metadatas,
    {
        "add_texts, embeddings as lists": add_texts(data.lists),
        "add_texts, embeddings as a NumPy array": add_texts(data.vectors),
        "add_documents, embeddings as lists": lambda: TessarinVectorStore(Precomputed(data.lists)).add_documents(documents),
    },
    metric="cosine",
    encoding="i8",
    label="tessarin.langchain",
)

store = TessarinVectorStore(Precomputed(data.lists))
store.add_texts(data.texts, metadatas, ids=data.ids)
index = tessarin.Index(384)
index.add_arrays(data.ids, data.texts, data.vectors, metadatas)
for query in data.queries[:20]:  # warm up, and the two must agree
    assert [d.id for d in store.similarity_search_by_vector(query, k=10)] == [
        hit["document_id"] for hit in index.search(query, limit=10)
    ]
compare_searches(
    data.queries,
    lambda query: index.search(query, limit=10),
    {"similarity_search_by_vector": lambda query: store.similarity_search_by_vector(query, k=10)},
)
print(f"load average after: {load_average()}")
