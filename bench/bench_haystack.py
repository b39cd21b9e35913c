"""tessarin.haystack against the engine calls it wraps, on the same data in one run.

    .venv/bin/python bench/bench_haystack.py [N=100000] [QUERIES=200]

N Documents (see _frameworks.py) with one meta value each, as Haystack hands them
over (embeddings are Python lists of floats), the store's defaults (dot_product,
f32). Bulk write: `TessarinDocumentStore.write_documents` with the default policy,
so with its duplicate check, beside `Index.add_arrays`. Search:
`store.embedding_retrieval` and `TessarinEmbeddingRetriever.run` beside
`Index.search`, on N documents and on 1,000 (the wrapper's cost does not grow with
N; on a small store it stands out of the noise).
"""

from _frameworks import D, arguments, compare_searches, compare_writes, corpus, load_average
from haystack import Document

import tessarin
from tessarin.haystack import TessarinDocumentStore, TessarinEmbeddingRetriever

N, QUERIES = arguments()
data = corpus(N, QUERIES)
metadata = [{"bucket": i % 100} for i in range(N)]
documents = [
    Document(id=data.ids[i], content=data.texts[i], meta=metadata[i], embedding=row) for i, row in enumerate(data.lists)
]

print(f"load average before: {load_average()}")
compare_writes(
    data,
    metadata,
    {"TessarinDocumentStore.write_documents": lambda: TessarinDocumentStore().write_documents(documents)},
    metric="dot_product",
    encoding="f32",
    label="tessarin.haystack",
)


def searches(count):
    index = tessarin.Index(D, metric="dot_product", encoding="f32")
    index.add_arrays(data.ids[:count], data.texts[:count], data.vectors[:count], metadata[:count])
    store = TessarinDocumentStore()
    store.write_documents(documents[:count])
    for query in data.queries[:20]:  # warm up, and the two must agree
        assert [d.id for d in store.embedding_retrieval(query, top_k=10)] == [
            hit["document_id"] for hit in index.search(query, limit=10)
        ]
    retriever = TessarinEmbeddingRetriever(store, top_k=10)
    print(f"search, N = {count:,}")
    compare_searches(
        data.queries,
        lambda query: index.search(query, limit=10),
        {
            "store.embedding_retrieval": lambda query: store.embedding_retrieval(query, top_k=10),
            "TessarinEmbeddingRetriever.run": lambda query: retriever.run(query_embedding=query),
        },
    )


searches(N)
searches(min(N, 1_000))
print(f"load average after: {load_average()}")
