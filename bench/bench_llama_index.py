"""tessarin.llama_index against the engine calls it wraps, on the same data in one run.

    .venv/bin/python bench/bench_llama_index.py [N=100000] [QUERIES=200]

N TextNodes (see _frameworks.py) with two metadata entries and a source document
each, the store's defaults (cosine, int8). Bulk write: `TessarinVectorStore.add`
beside `Index.add_arrays` of the same engine metadata, and what `add` spends
converting the nodes. Search: a k = 10 `query` in the default mode beside
`Index.search`.
"""

import statistics

from _frameworks import D, TOPICS, arguments, compare_searches, compare_writes, corpus, load_average, seconds
from llama_index.core.schema import NodeRelationship, ObjectType, RelatedNodeInfo, TextNode
from llama_index.core.vector_stores.types import VectorStoreQuery

import tessarin
from tessarin.llama_index import TessarinVectorStore, _convert

N, QUERIES = arguments()
data = corpus(N, QUERIES)
nodes = [
    TextNode(
        id_=data.ids[i],
        text=data.texts[i],
        embedding=data.lists[i],
        metadata={"group": i % 10, "topic": TOPICS[i % len(TOPICS)]},
        relationships={
            NodeRelationship.SOURCE: RelatedNodeInfo(node_id=f"source-{i // 20}", node_type=ObjectType.DOCUMENT)
        },
    )
    for i in range(N)
]
_, _, _, metadata = _convert(nodes, D)  # the engine metadata the store writes

print(f"load average before: {load_average()}")
compare_writes(
    data,
    metadata,
    {"TessarinVectorStore.add(nodes)": lambda: TessarinVectorStore().add(nodes)},
    metric="cosine",
    encoding="i8",
    label="tessarin.llama_index",
)
convert = statistics.median(seconds(lambda: _convert(nodes, D)) for _ in range(3))
print(f"  of which converting the nodes                {convert * 1e6 / N:8.2f} us/node")

store = TessarinVectorStore()
store.add(nodes)
index = tessarin.Index(D)
index.add_arrays(data.ids, data.texts, data.vectors, metadata)
for query in data.queries[:20]:  # warm up, and the two must agree
    assert store.query(VectorStoreQuery(query_embedding=query, similarity_top_k=10)).ids == [
        hit["document_id"] for hit in index.search(query, limit=10)
    ]
compare_searches(
    data.queries,
    lambda query: index.search(query, limit=10),
    {"TessarinVectorStore.query": lambda query: store.query(VectorStoreQuery(query_embedding=query, similarity_top_k=10))},
)
print(f"load average after: {load_average()}")
