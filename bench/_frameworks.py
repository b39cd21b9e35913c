"""Data and timing shared by bench_langchain.py, bench_haystack.py and
bench_llama_index.py, so that the three adapters are measured on the same shape of
data, against the same two engine references, the same way.

Each benchmark builds its framework's own objects from `Corpus` (the embeddings as
the Python lists of floats the frameworks hold) and reports:

- the adapter's bulk write beside `Index.add_arrays` given the rows as a float32
  array and given the very same lists (the engine reading them itself): the
  median of three runs into a fresh store or index, the runs interleaved so that
  a change of load on a shared machine falls on every side;
- a k = 10 search through the adapter beside the engine call it wraps, query by
  query, the fastest of three each, and the median of the per-query differences.
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

import tessarin

D = 384
RUNS = 3
TOPICS = ("rivers", "mountains", "forests", "deserts", "oceans", "valleys", "glaciers")


def arguments() -> tuple[int, int]:
    """N (documents, default 100,000) and the number of queries (default 200)."""
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    queries = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    return n, queries


def load_average() -> str:
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


@dataclass
class Corpus:
    ids: list[str]
    texts: list[str]
    vectors: np.ndarray  # float32, unit rows
    lists: list[list[float]]  # the same rows as Python floats
    queries: list[list[float]]


def corpus(n: int, queries: int, seed: int = 7) -> Corpus:
    """N one-chunk documents with random unit embeddings and short texts, and
    queries near some of them."""
    tessarin.set_num_threads(1)
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, D), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    near = vectors[rng.integers(0, n, queries)] + 0.05 * rng.standard_normal((queries, D), dtype=np.float32)
    return Corpus(
        ids=[f"doc-{i}" for i in range(n)],
        texts=[f"a short note {i} about {TOPICS[i % len(TOPICS)]}" for i in range(n)],
        vectors=vectors,
        lists=vectors.tolist(),
        queries=near.tolist(),
    )


def seconds(fn: Callable[[], Any]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare_writes(
    data: Corpus,
    metadata: list[dict[str, Any]] | None,
    adapter_writes: dict[str, Callable[[], Any]],
    *,
    metric: str,
    encoding: str,
    label: str,
) -> None:
    """Times the adapter's writes beside the two engine references (the engine with
    the adapter's metric, encoding and engine metadata) and prints each throughput
    as a share of both."""
    reference = "Index.add_arrays, float32 array"
    same_lists = "Index.add_arrays, the same lists"

    def engine(rows: Any) -> Callable[[], Any]:
        return lambda: tessarin.Index(D, metric, encoding).add_arrays(data.ids, data.texts, rows, metadata)

    writes = {reference: engine(data.vectors), same_lists: engine(data.lists), **adapter_writes}
    runs: dict[str, list[float]] = {name: [] for name in writes}
    for _ in range(RUNS):
        for name, write in writes.items():
            runs[name].append(seconds(write))
    median = {name: statistics.median(times) for name, times in runs.items()}
    n = len(data.ids)
    print(f"{label}: N = {n:,}, d = {D}, {metric}, {encoding}, 1 worker thread; median of {RUNS} interleaved runs")
    print(f"{'':<46} {'docs/s':>12}  {'vs array':>8}  {'vs lists':>8}")
    for name, time_s in median.items():
        print(
            f"{name:<46} {n / time_s:12,.0f}  {median[reference] / time_s:8.0%}  {median[same_lists] / time_s:8.0%}"
        )
    print("(target: the adapter at >= 50% of add_arrays on the float32 array)")


def compare_searches(
    queries: list[list[float]], engine: Callable[[list[float]], Any], wrapped: dict[str, Callable[[list[float]], Any]]
) -> None:
    """Each query through the engine and every wrapper in turn, three times, the
    fastest of each kept; prints the medians and the median per-query overhead."""
    calls = {"engine": engine, **wrapped}
    fastest: dict[str, list[float]] = {name: [] for name in calls}
    for query in queries:
        runs: dict[str, list[float]] = {name: [] for name in calls}
        for _ in range(3):
            for name, call in calls.items():
                runs[name].append(seconds(lambda: call(query)) * 1e3)
        for name, times in runs.items():
            fastest[name].append(min(times))
    engine_ms = fastest.pop("engine")
    print(f"{'engine call, k = 10':<46} {statistics.median(engine_ms):8.3f} ms median")
    for name, times in fastest.items():
        extra = statistics.median(t - e for t, e in zip(times, engine_ms))
        print(f"{name + ', k = 10':<46} {statistics.median(times):8.3f} ms median, {extra:+.3f} ms per query (target within 0.3 ms)")
