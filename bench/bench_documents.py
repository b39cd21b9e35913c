"""The document-store methods of Index through the Python API, each figure beside its target.

    .venv/bin/python bench/bench_documents.py [N=1000000]

N one-chunk documents, d = 384, int8, one worker thread. Each document carries
"bucket" (its number mod 100, so one bucket is a 1% filter) and "group" (mod 10).
Prints the median of several runs of: `get` of 1,000 random ids (Python objects
included), `count()` and `count(where)` of a 1% filter, `chunks(where, limit=100)`
of a 1% filter, `delete_documents(where=...)` of 10,000 documents (three buckets
in turn), `update_metadata` of one document at 100,000 chunks and at N, and
`delete_document` of one document of N chunks in an index of its own.
"""

import statistics
import sys
import time
import timeit

import numpy as np

import tessarin

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
D = 384
BATCH = 10_000
tessarin.set_num_threads(1)
rng = np.random.default_rng(3)


def build(count):
    index = tessarin.Index(D, encoding="i8")
    for start in range(0, count, BATCH):
        stop = min(start + BATCH, count)
        numbers = range(start, stop)
        index.add_arrays(
            [f"d{i}" for i in numbers],
            [f"chunk {i}" for i in numbers],
            rng.standard_normal((stop - start, D), dtype=np.float32),
            [{"bucket": i % 100, "group": i % 10} for i in numbers],
        )
    return index


def median_ms(fn, repeats=21):
    return statistics.median(timeit.repeat(fn, number=1, repeat=repeats)) * 1e3


def report(name, ms, target):
    print(f"{name:<52} {ms:10.3f} ms   (target {target})")


index = build(N)
ids = [f"d{i}" for i in rng.integers(0, N, size=1000)]
one_percent = {"bucket": 7}
assert len(index.get(ids)) == 1000 and index.count(one_percent) == N // 100 + (N % 100 > 7)

report("get of 1,000 random ids", median_ms(lambda: index.get(ids)), "<= 3 ms")
report(f"count() at N={N:,}", median_ms(lambda: index.count()), "O(1)")
report("count(where) of a 1% filter", median_ms(lambda: index.count(one_percent)), "<= 0.5 ms")
report("chunks(where, limit=100) of a 1% filter",
       median_ms(lambda: index.chunks(one_percent, limit=100)), "<= 1 ms")

SMALL = min(100_000, N)
small = build(SMALL)
report(f"count() at N={SMALL:,}", median_ms(lambda: small.count()), "the same as at N")
new_metadata = iter({"bucket": 1000 + k, "group": -1} for k in range(10_000))
report(f"update_metadata of one document at N={SMALL:,}",
       median_ms(lambda: small.update_metadata(f"d{SMALL // 2}", next(new_metadata))), "the same as at N")
report(f"update_metadata of one document at N={N:,}",
       median_ms(lambda: index.update_metadata(f"d{SMALL // 2}", next(new_metadata))), "independent of N")
del small

deletions = []
for bucket in (11, 12, 13):
    start = time.perf_counter()
    removed = index.delete_documents(where={"bucket": bucket})
    deletions.append((time.perf_counter() - start) * 1e3)
report(f"delete_documents(where) of {removed:,} documents", statistics.median(deletions), "<= 50 ms for 10,000")
del index

rows = rng.standard_normal((N, D), dtype=np.float32)
big = tessarin.Index(D, encoding="i8")
big.add([{"id": "big", "metadata": {"source": "one"},
          "chunks": [{"text": f"chunk {i}", "embedding": rows[i]} for i in range(N)]}])
del rows
start = time.perf_counter()
removed = big.delete_document("big")
report(f"delete_document of one document of {removed:,} chunks", (time.perf_counter() - start) * 1e3,
       "<= 500 ms")
