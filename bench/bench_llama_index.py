"""TessarinVectorStore (tessarin.llama_index) against the Index calls it wraps.

    .venv/bin/python bench/bench_llama_index.py [N=100000]

N TextNodes, d = 384 random unit vectors as Python lists (as LlamaIndex holds
them), short texts, a little metadata and a source document each, int8, cosine,
one worker thread. Prints:

- add(nodes) throughput beside Index.add_arrays of the same ids, texts, metadata
  and rows given as a ready float32 array (target: at least 50% of it), and
  beside add_arrays given the rows as the nodes hold them (Python lists, converted
  with numpy first), the cost any caller holding nodes pays; each the median of
  three runs into a fresh index, the three kinds interleaved.
- what add(nodes) spends converting the nodes (rows, and everything else).
- k = 10 DEFAULT query latency beside Index.search of the same embedding on an
  index of the same data (target: within 0.3 ms), the two interleaved query by
  query, medians over the queries.
"""

import array
import statistics
import sys
import time

import numpy as np
from llama_index.core.schema import NodeRelationship, ObjectType, RelatedNodeInfo, TextNode
from llama_index.core.vector_stores.types import VectorStoreQuery

import tessarin
from tessarin.llama_index import TessarinVectorStore, _convert

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
D = 384
QUERIES = 300
tessarin.set_num_threads(1)
rng = np.random.default_rng(11)

rows = rng.standard_normal((N, D), dtype=np.float32)
rows /= np.linalg.norm(rows, axis=1, keepdims=True)
row_lists = rows.tolist()
topics = ["rivers", "mountains", "forests", "deserts", "oceans", "valleys", "glaciers"]
nodes = [
    TextNode(
        id_=f"node-{i}",
        text=f"a short note {i} about {topics[i % 7]}",
        embedding=row_lists[i],
        metadata={"group": i % 10, "topic": topics[i % 7]},
        relationships={
            NodeRelationship.SOURCE: RelatedNodeInfo(node_id=f"doc-{i // 20}", node_type=ObjectType.DOCUMENT)
        },
    )
    for i in range(N)
]
ids, texts, matrix, metadata = _convert(nodes, D)
assert np.array_equal(matrix, rows)


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def arrays_ready():
    tessarin.Index(D).add_arrays(ids, texts, rows, metadata)


def arrays_from_lists():
    tessarin.Index(D).add_arrays(ids, texts, np.array([node.embedding for node in nodes], dtype=np.float32), metadata)


def store_add():
    TessarinVectorStore().add(nodes)


timings = {arrays_ready: [], arrays_from_lists: [], store_add: []}
for _ in range(3):
    for fn, runs in timings.items():
        runs.append(seconds(fn))
ready, from_lists, adapter = (statistics.median(runs) for runs in timings.values())
print(f"N = {N:,}, d = {D}, load average {open('/proc/loadavg').read().split()[0]}")
print(f"Index.add_arrays, float32 array       {N / ready:12,.0f} nodes/s")
print(f"Index.add_arrays, rows from lists     {N / from_lists:12,.0f} nodes/s")
print(f"TessarinVectorStore.add(nodes)        {N / adapter:12,.0f} nodes/s   "
      f"{ready / adapter:.0%} of the first (target >= 50%), {from_lists / adapter:.0%} of the second")  # fmt: skip



def rows_only():
    buffer = array.array("f")
    for node in nodes:
        buffer.fromlist(node.embedding)


convert = statistics.median(seconds(lambda: _convert(nodes, D)) for _ in range(3))
rows_part = statistics.median(seconds(rows_only) for _ in range(3))
print(f"  converting the nodes                {convert * 1e6 / N:12.2f} us/node, "
      f"of which the rows {rows_part * 1e6 / N:.2f} us/node")  # fmt: skip

store = TessarinVectorStore()
store.add(nodes)
index = tessarin.Index(D)
index.add_arrays(ids, texts, rows, metadata)
queries = rng.standard_normal((QUERIES, D), dtype=np.float32)
queries /= np.linalg.norm(queries, axis=1, keepdims=True)
queries = queries.tolist()
engine_ms, store_ms = [], []
for query in queries:
    request = VectorStoreQuery(query_embedding=query, similarity_top_k=10)
    engine_ms.append(seconds(lambda: index.search(query, limit=10)) * 1e3)
    store_ms.append(seconds(lambda: store.query(request)) * 1e3)
assert store.query(request).ids == [hit["document_id"] for hit in index.search(query, limit=10)]
engine, adapter_query = statistics.median(engine_ms), statistics.median(store_ms)
print(f"Index.search, k = 10                  {engine:12.3f} ms")
print(f"TessarinVectorStore.query, k = 10     {adapter_query:12.3f} ms   "
      f"+{adapter_query - engine:.3f} ms (target <= 0.3 ms)")  # fmt: skip
print(f"load average {open('/proc/loadavg').read().split()[0]}")
