"""The LangChain store against the engine calls it wraps, on the same data in one run.

    .venv/bin/python bench/bench_langchain.py [N=100000] [QUERIES=200]

N one-chunk documents, d = 384 random unit vectors (float32), short texts and two
metadata fields, int8 rows, one worker thread. Prints the median of three runs of
each bulk write, a fresh store or index each time:

- `Index.add_arrays` of the NumPy array (the reference);
- `Index.add_arrays` of the list of lists an Embeddings model returns, converted
  by `np.asarray` first (the engine on the data as LangChain hands it over);
- `TessarinVectorStore.add_texts` whose Embeddings returns the precomputed vectors
  as LangChain's contract has them, a list of lists of floats;
- the same with the vectors returned as one 2-D NumPy array;
- `add_documents` of prebuilt `Document`s (list of lists again);

and the median latency of a k = 10 `similarity_search_by_vector` against
`Index.search` for the same queries, interleaved query by query (fastest of three each), with their
targets (>= 50% of the throughput, within 0.3 ms).
"""

import statistics
import sys
import time

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

import tessarin
from tessarin.langchain import TessarinVectorStore

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
D = 384
RUNS = 3
tessarin.set_num_threads(1)
rng = np.random.default_rng(7)

vectors = rng.standard_normal((N, D), dtype=np.float32)
vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
as_lists = vectors.tolist()
ids = [f"doc-{i}" for i in range(N)]
texts = [f"short text number {i} about topic {i % 97}" for i in range(N)]
metadatas = [{"source": f"file-{i % 100}.txt", "page": i % 50} for i in range(N)]
documents = [Document(page_content=t, metadata=m, id=i) for t, m, i in zip(texts, metadatas, ids)]


class Precomputed(Embeddings):
    """Hands back vectors computed beforehand, so only the store is measured."""

    def __init__(self, rows):
        self.rows = rows

    def embed_documents(self, texts):
        assert len(texts) == len(self.rows)
        return self.rows

    def embed_query(self, text):
        raise NotImplementedError


def time_once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def write_engine():
    tessarin.Index(D).add_arrays(ids, texts, vectors, metadatas)


def write_store(rows):
    return lambda: TessarinVectorStore(Precomputed(rows)).add_texts(texts, metadatas, ids=ids)


def write_documents():
    TessarinVectorStore(Precomputed(as_lists)).add_documents(documents)


def write_engine_from_lists():
    tessarin.Index(D).add_arrays(ids, texts, np.asarray(as_lists, dtype=np.float32), metadatas)


writes = {
    "Index.add_arrays (NumPy array)": write_engine,
    "np.asarray(list of lists) + Index.add_arrays": write_engine_from_lists,
    "add_texts, embeddings as list of lists": write_store(as_lists),
    "add_texts, embeddings as a NumPy array": write_store(vectors),
    "add_documents, embeddings as list of lists": write_documents,
}
seconds = {name: [] for name in writes}
for _ in range(RUNS):
    for name, fn in writes.items():  # interleaved, so load changes hit every path
        seconds[name].append(time_once(fn))

print(f"N = {N:,}, d = {D}, int8, 1 worker thread; load average {open('/proc/loadavg').read().split()[:3]}")
reference = statistics.median(seconds["Index.add_arrays (NumPy array)"])
for name, runs in seconds.items():
    median = statistics.median(runs)
    print(f"{name:<46} {N / median:12,.0f} docs/s  {100 * reference / median:5.0f}% of add_arrays (target >= 50%)")

store = TessarinVectorStore(Precomputed(vectors))
store.add_texts(texts, metadatas, ids=ids)
index = tessarin.Index(D)
index.add_arrays(ids, texts, vectors, metadatas)
queries = (vectors[rng.integers(0, N, QUERIES)] + 0.05 * rng.standard_normal((QUERIES, D), dtype=np.float32)).tolist()
assert [d.id for d in store.similarity_search_by_vector(queries[0], k=10)] == [
    hit["document_id"] for hit in index.search(queries[0], limit=10)
]
# Each query three times on each side, alternating, keeping the fastest of each:
# on a shared machine that drops most of the other processes' interference.
engine_ms, store_ms = [], []
for query in queries:
    engine_runs, store_runs = [], []
    for _ in range(3):
        engine_runs.append(time_once(lambda: index.search(query, limit=10)) * 1e3)
        store_runs.append(time_once(lambda: store.similarity_search_by_vector(query, k=10)) * 1e3)
    engine_ms.append(min(engine_runs))
    store_ms.append(min(store_runs))
engine, wrapped = statistics.median(engine_ms), statistics.median(store_ms)
paired = statistics.median(s - e for s, e in zip(store_ms, engine_ms))
print(f"Index.search k=10                              {engine:8.3f} ms median")
print(f"similarity_search_by_vector k=10               {wrapped:8.3f} ms median")
print(f"  difference per query                         {paired:+8.3f} ms median (target within 0.3 ms)")
print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
