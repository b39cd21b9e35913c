"""A ShardedIndex on a local Ray cluster against one Index holding the same chunks.

Run after `bash scripts/setup.sh` (with Ray: `pip install -e '.[ray]'` or the dev
requirements):
    .venv/bin/python bench/bench_sharded.py [--chunks N] [--shards S] [--queries Q] [--compiled]

Defaults: 2,000,000 int8 chunks of d = 384 in 2 shards, each chunk one document
with a short text (8 words of a 5,000-word vocabulary). Prints, for one Index and
for the ShardedIndex over the same chunks:

- latency of vector, keyword and hybrid search (limit 10; median and 95th
  percentile over Q queries, one at a time),
- vector search throughput with one and with four client threads,
- the fan-out overhead per query: the same searches on a tiny index (1,000 chunks
  per shard, so the scan costs almost nothing) as sharded latency minus one-index
  latency, with ordinary actor calls and with `compiled_reads=True`, next to an
  empty call to S actors both ways (Ray's own floor in the same run), and at full
  size as sharded latency minus the scan of one shard (one Index of N / S chunks,
  measured in this process),
- with --compiled, the full-size sharded index uses `compiled_reads=True` (its idle
  actors poll their channels, so the one-Index figures of that run are slower too),
- the merge cost (heap merge of the shards' hits, and the fusion) on its own,
- the per-shard scan rate in chunks per second, for sizing (docs/distributed.md).

Both sides share the machine: on 2 cores the shards scan in parallel with each
other but not with anything else, so run it on an otherwise idle machine and read
`uptime` next to the figures.
"""

from __future__ import annotations

import argparse
import os
import statistics
import threading
import time

import numpy as np
import ray
from ray.dag import InputNode, MultiOutputNode

import tessarin
from tessarin.distributed import ShardedIndex, _merge_best

D = 384
VOCABULARY = [f"w{n}" for n in range(5000)]


def documents(rng: np.random.Generator, start: int, count: int, prefix: str = "d") -> list[dict]:
    vectors = rng.standard_normal((count, D), dtype=np.float32)
    words = rng.zipf(1.3, size=(count, 8)) % len(VOCABULARY)
    return [
        {
            "id": f"{prefix}{start + i}",
            "chunks": [{"text": " ".join(VOCABULARY[w] for w in words[i]), "embedding": vectors[i]}],
        }
        for i in range(count)
    ]


def fill(targets: list, chunks: int, seed: int, batch: int = 20_000) -> float:
    rng = np.random.default_rng(seed)
    start = time.perf_counter()
    for first in range(0, chunks, batch):
        part = documents(rng, first, min(batch, chunks - first))
        for target in targets:
            target.add(part)
    return time.perf_counter() - start


def latencies_ms(call, arguments: list) -> list[float]:
    times = []
    for argument in arguments:
        start = time.perf_counter()
        call(argument)
        times.append((time.perf_counter() - start) * 1e3)
    return times


def summary(times: list[float]) -> str:
    ordered = sorted(times)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
    return f"median {statistics.median(ordered):8.2f} ms   p95 {p95:8.2f} ms"


def throughput(call, arguments: list, threads: int) -> float:
    share = len(arguments) // threads

    def work(k: int) -> None:
        for argument in arguments[k * share:(k + 1) * share]:
            call(argument)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return share * threads / (time.perf_counter() - start)


def measure(label: str, index, queries: list, texts: list, report: dict) -> None:
    vector = latencies_ms(lambda q: index.search(q, limit=10), queries)
    keyword = latencies_ms(lambda t: index.keyword_search(t, limit=10), texts)
    hybrid = latencies_ms(lambda qt: index.hybrid_search(qt[1], qt[0], limit=10), list(zip(queries, texts)))
    report[label] = {
        "vector": statistics.median(vector),
        "keyword": statistics.median(keyword),
        "hybrid": statistics.median(hybrid),
    }
    print(f"  {label:<28} vector  {summary(vector)}")
    print(f"  {'':<28} keyword {summary(keyword)}")
    print(f"  {'':<28} hybrid  {summary(hybrid)}")


@ray.remote
class _Empty:
    def echo(self, value):
        return value

    def pid(self) -> int:
        return os.getpid()


def empty_calls(shards: int) -> None:
    """Ray's floor: an empty call to `shards` actors at once, ordinary and compiled,
    and the CPU that idle actors of a compiled graph use."""
    actors = [_Empty.options(max_concurrency=4).remote() for _ in range(shards)]
    pids = ray.get([actor.pid.remote() for actor in actors])

    def cpu_seconds() -> float:  # user and system time of the actors' processes (Linux)
        total = 0
        for pid in pids:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    calls = range(300)
    latencies_ms(lambda _: ray.get([actor.echo.remote(None) for actor in actors]), range(20))
    plain = latencies_ms(lambda _: ray.get([actor.echo.remote(None) for actor in actors]), calls)
    with InputNode() as request:
        graph = MultiOutputNode([actor.echo.bind(request) for actor in actors]).experimental_compile()
    latencies_ms(lambda _: ray.get(graph.execute(None)), range(20))
    compiled = latencies_ms(lambda _: ray.get(graph.execute(None)), calls)
    before = cpu_seconds()
    time.sleep(2.0)
    idle = (cpu_seconds() - before) / 2.0
    graph.teardown()
    print(f"empty call to {shards} actors: ordinary {summary(plain)}; compiled {summary(compiled)}")
    print(f"  idle actors of a compiled graph use {idle:.2f} CPU cores together")
    for actor in actors:
        ray.kill(actor)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=2_000_000)
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--queries", type=int, default=60)
    parser.add_argument("--compiled", action="store_true", help="compiled_reads=True at full size")
    args = parser.parse_args()
    n, shards = args.chunks, args.shards

    print(f"load before: {os.getloadavg()[0]:.2f} (1-minute average), {os.cpu_count()} cores")
    ray.init(
        num_cpus=os.cpu_count(),
        object_store_memory=512 * 1024 * 1024,
        include_dashboard=False,
        log_to_driver=False,
        runtime_env={"env_vars": {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}},
    )
    rng = np.random.default_rng(7)
    queries = list(rng.standard_normal((args.queries, D), dtype=np.float32))
    texts = [" ".join(VOCABULARY[w % len(VOCABULARY)] for w in rng.zipf(1.3, size=3)) for _ in queries]
    report: dict[str, dict[str, float]] = {}

    # The fan-out on its own: shards that hold almost nothing.
    empty_calls(shards)
    tiny_single = tessarin.Index(D)
    fill([tiny_single], 1000 * shards, seed=3)
    print(f"tiny: {1000 * shards} chunks")
    latencies_ms(lambda q: tiny_single.search(q, limit=10), queries[:5])
    measure("one Index", tiny_single, queries, texts, report)
    # One sharded index at a time: the idle actors of a compiled graph keep cores busy.
    for compiled, label in ((False, f"ShardedIndex ({shards} shards)"), (True, "  compiled_reads=True")):
        tiny = ShardedIndex(D, shards=shards, compiled_reads=compiled)
        fill([tiny], 1000 * shards, seed=3)
        latencies_ms(lambda q: tiny.search(q, limit=10), queries[:5])  # warm up
        latencies_ms(lambda t: tiny.keyword_search(t, limit=10), texts)  # keyword statistics kept
        measure(label, tiny, queries, texts, report)
        overhead = {kind: report[label][kind] - report["one Index"][kind] for kind in ("vector", "keyword", "hybrid")}
        print("  fan-out overhead per query (sharded - one index): "
              + ", ".join(f"{kind} {value:.2f} ms" for kind, value in overhead.items()))
        # The first keyword search of a text, before its statistics are kept.
        cold = [f"{text} w{4999 - k}" for k, text in enumerate(texts)]
        print(f"  {'':<28} keyword, first search of a text: "
              f"{summary(latencies_ms(lambda t: tiny.keyword_search(t, limit=10), cold))}")
        tiny.close()
        del tiny
    del tiny_single

    # Merging on its own: each shard's best 10 (50 for hybrid) into the global lists.
    lists = [[{"chunk_id": k * shards + s, "add_order": k * shards + s, "score": float(np.float32(1.0 - k / 64 - s / 128)),
               "document_id": "d", "matched_terms": []} for k in range(50)] for s in range(shards)]
    merge = latencies_ms(lambda _: _merge_best(lists, 10), range(2000))
    fuse = latencies_ms(lambda _: tessarin.Index._fuse_hybrid(_merge_best(lists, 50), _merge_best(lists, 50),
                                                              limit=10), range(500))
    print(f"merge of {shards} x 10 hits: {statistics.median(merge) * 1e3:.1f} us; "
          f"hybrid merge and fusion of 2 x {shards} x 50: {statistics.median(fuse) * 1e3:.1f} us")

    # Full size: one Index of every chunk, the sharded index, and one shard's worth.
    single = tessarin.Index(D)
    sharded = ShardedIndex(D, shards=shards, compiled_reads=args.compiled)
    seconds = fill([single], n, seed=11)
    print(f"\n{n:,} chunks: one Index filled in {seconds:.0f} s ({n / seconds:,.0f} chunks/s)")
    seconds = fill([sharded], n, seed=11)
    print(f"  ShardedIndex filled in {seconds:.0f} s ({n / seconds:,.0f} chunks/s), "
          f"{sharded.active_chunk_count:,} chunks")
    assert sharded.search(queries[0], limit=10)[0]["score"] == single.search(queries[0], limit=10)[0]["score"]
    latencies_ms(lambda q: single.search(q, limit=10), queries[:3])
    latencies_ms(lambda q: sharded.search(q, limit=10), queries[:3])
    measure("one Index", single, queries, texts, report)
    measure(f"ShardedIndex ({shards} shards)", sharded, queries, texts, report)
    for threads in (1, 4):
        single_qps = throughput(lambda q: single.search(q, limit=10), queries, threads)
        sharded_qps = throughput(lambda q: sharded.search(q, limit=10), queries, threads)
        print(f"  vector throughput, {threads} client thread(s): one Index {single_qps:6.1f} q/s, "
              f"ShardedIndex {sharded_qps:6.1f} q/s")
    full = dict(report)
    del single

    part = tessarin.Index(D)
    fill([part], n // shards, seed=11)
    shard_scan = statistics.median(latencies_ms(lambda q: part.search(q, limit=10), queries))
    del part
    print(f"  one shard's scan ({n // shards:,} chunks, alone): median {shard_scan:.2f} ms "
          f"= {n // shards / shard_scan * 1e3 / 1e6:.1f} M chunks/s on one core")
    print(f"  fan-out overhead at full size (sharded - one shard's scan): "
          f"{full[f'ShardedIndex ({shards} shards)']['vector'] - shard_scan:.2f} ms")
    print(f"load after: {os.getloadavg()[0]:.2f} (1-minute average)")
    sharded.close()
    del sharded
    ray.shutdown()


if __name__ == "__main__":
    main()
