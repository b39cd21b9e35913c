"""tessarin.haystack against the engine calls it wraps, each figure beside its target.

    python bench/bench_haystack.py [N=100000]

N Documents with a random unit embedding (d = 384), a short text and one meta
value, as Haystack hands them over (embeddings are Python lists of floats).
- Write: `TessarinDocumentStore.write_documents` (default policy, so with its
  duplicate check) against `Index.add_arrays` of the same ids, texts, metadata and
  embeddings already in a float32 array, and against the same call preceded by the
  conversion a caller holding the lists would make (`np.asarray(..., float32)`).
  Target: the store at >= 50% of `add_arrays`' throughput.
- Search: k = 10, over 300 queries given as Python lists, each run through all three
  in turn (the overhead is the median of the per-query differences), of
  `TessarinEmbeddingRetriever.run` and of `store.embedding_retrieval` against
  `Index.search` on an index of the same data. Target: within 0.3 ms.
Both sides use the metric "dot_product" and the encoding "f32" (the store's
defaults) on one worker thread. Print `cat /proc/loadavg` beside the figures.
"""

import statistics
import sys
import time

import numpy as np
from haystack import Document

import tessarin
from tessarin.haystack import TessarinDocumentStore, TessarinEmbeddingRetriever

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
D = 384
QUERIES = 300
REPEATS = 3
tessarin.set_num_threads(1)

rng = np.random.default_rng(5)
matrix = rng.standard_normal((N, D), dtype=np.float32)
matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
ids = [f"doc-{i}" for i in range(N)]
texts = [f"short text number {i} about topic {i % 97}" for i in range(N)]
metadata = [{"bucket": i % 100} for i in range(N)]
documents = [
    Document(id=ids[i], content=texts[i], meta=metadata[i], embedding=row)
    for i, row in enumerate(matrix.tolist())
]


def engine_write():
    tessarin.Index(D, metric="dot_product", encoding="f32").add_arrays(ids, texts, matrix, metadata)


def engine_write_from_lists():
    embeddings = np.asarray([document.embedding for document in documents], dtype=np.float32)
    tessarin.Index(D, metric="dot_product", encoding="f32").add_arrays(ids, texts, embeddings, metadata)


def store_write():
    TessarinDocumentStore().write_documents(documents)


# Rounds interleave the three, so that a change of load on a shared machine falls on all of them.
writes = {"engine": engine_write, "lists": engine_write_from_lists, "store": store_write}
seconds = {name: [] for name in writes}
for _ in range(REPEATS):
    for name, write in writes.items():
        start = time.perf_counter()
        write()
        seconds[name].append(time.perf_counter() - start)
engine_s, lists_s, store_s = (min(seconds[name]) for name in writes)
print(f"N = {N}, d = {D}; best of {REPEATS} interleaved rounds")
print(f"{'Index.add_arrays (float32 array)':<48} {N / engine_s:12,.0f} docs/s")
print(f"{'np.asarray(lists) + Index.add_arrays':<48} {N / lists_s:12,.0f} docs/s")
print(
    f"{'TessarinDocumentStore.write_documents':<48} {N / store_s:12,.0f} docs/s"
    f"   {engine_s / store_s:4.0%} of add_arrays, {lists_s / store_s:4.0%} of asarray + add_arrays"
    "   (target >= 50% of add_arrays)"
)

index = tessarin.Index(D, metric="dot_product", encoding="f32")
index.add_arrays(ids, texts, matrix, metadata)
store = TessarinDocumentStore()
store.write_documents(documents)
queries = rng.standard_normal((QUERIES, D), dtype=np.float32).tolist()


for query in queries[:20]:  # warm up, and the two must agree
    assert [d.id for d in store.embedding_retrieval(query, top_k=10)] == [
        hit["document_id"] for hit in index.search(query, limit=10)
    ]


def overheads(index, store, label):
    """Each query runs through the three back to back; the overhead is the median
    of the per-query differences."""
    retriever = TessarinEmbeddingRetriever(store, top_k=10)
    calls = {
        "engine": lambda query: index.search(query, limit=10),
        "store": lambda query: store.embedding_retrieval(query, top_k=10),
        "retriever": lambda query: retriever.run(query_embedding=query),
    }
    ms = {name: [] for name in calls}
    for query in queries:
        for name, call in calls.items():
            start = time.perf_counter()
            call(query)
            ms[name].append((time.perf_counter() - start) * 1e3)
    engine_ms = statistics.median(ms["engine"])
    print(f"{'Index.search, k = 10, ' + label:<48} {engine_ms:9.3f} ms")
    for name, call_label in (("store", "store.embedding_retrieval"), ("retriever", "TessarinEmbeddingRetriever.run")):
        extra = statistics.median(b - a for a, b in zip(ms["engine"], ms[name]))
        target = "   (target within 0.3 ms)" if name == "retriever" else ""
        print(f"{call_label + ', ' + label:<48} {statistics.median(ms[name]):9.3f} ms   {extra:+.3f} ms{target}")


overheads(index, store, f"N = {N}")
# The wrapper's cost does not grow with N; on a small store it stands out of the noise.
SMALL = 1_000
small_index = tessarin.Index(D, metric="dot_product", encoding="f32")
small_index.add_arrays(ids[:SMALL], texts[:SMALL], matrix[:SMALL], metadata[:SMALL])
small_store = TessarinDocumentStore()
small_store.write_documents(documents[:SMALL])
overheads(small_index, small_store, f"N = {SMALL}")
