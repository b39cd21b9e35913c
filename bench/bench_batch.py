"""Batch search and the split scan of one query, through the Python API.

Run after `bash scripts/setup.sh` (bench/README.md):
    .venv/bin/python bench/bench_batch.py [--n N] [--encodings i8,f32,f16] [--repeats R]

For each encoding, on one index of N random rows (d = 384, cosine, limit 10):
- 64 queries as 64 `search` calls and as one `search_batch`, one thread: the
  throughput ratio (targets: i8 >= 10, f32 and f16 >= 5);
- f32 only: NumPy's `Q @ X.T` plus `argpartition` for the same 64 queries on one
  thread (BLAS threads set to 1 before NumPy loads), per query against
  `search_batch` (target: ratio <= 1);
- i8 and f32: one query with 2 threads against 1 thread (target: >= 1.7x).
Every Tessarin result is checked hit for hit and score for score against
single-threaded `search`; a difference stops the run. The machine's load
(`/proc/loadavg`) is printed before and after: the figures are only as clean as
the cores were idle.
"""

import os

# Before NumPy loads its BLAS: one thread, like the Tessarin side.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tessarin  # noqa: E402

D = 384
LIMIT = 10
BATCH = 64
TARGETS = {"i8": 10.0, "f32": 5.0, "f16": 5.0, "bf16": None}


def load():
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def build(encoding, vectors):
    index = tessarin.Index(D, encoding=encoding)
    step = 10_000
    for start in range(0, len(vectors), step):
        index.add([{"id": f"d{i}", "chunks": [{"text": "t", "embedding": vectors[i]}]}
                   for i in range(start, min(start + step, len(vectors)))])
    return index


def seconds(fn, repeats):
    """The median wall time of `repeats` calls, and the last call's result."""
    wall, _, result = timed(fn, repeats)
    return wall, result


def timed(fn, repeats):
    """Median wall and CPU seconds of `repeats` calls, and the last call's result. On
    one thread, CPU time is what the call cost even when other processes took turns
    on its core."""
    walls, cpus = [], []
    result = None
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - start_cpu)
    return statistics.median(walls), statistics.median(cpus), result


def key(hits):
    return [(h["chunk_id"], h["score"]) for h in hits]


def check_same(name, got, want):
    if [key(h) for h in got] != [key(h) for h in want]:
        raise SystemExit(f"{name}: results differ from single-threaded search")


def run(encoding, vectors, queries, repeats, rows_note):
    index = build(encoding, vectors)
    print(f"\n{encoding}: {rows_note}")

    tessarin.set_num_threads(1)
    single_s, single_cpu, single = timed(lambda: [index.search(q, limit=LIMIT) for q in queries], repeats)
    batch_s, batch_cpu, batched = timed(lambda: index.search_batch(queries, limit=LIMIT), repeats)
    check_same(f"{encoding} search_batch", batched, single)
    ratio, cpu_ratio = single_s / batch_s, single_cpu / batch_cpu
    target = TARGETS.get(encoding)
    verdict = "" if target is None else (" (target >= %.0f: %s)" % (target, "met" if ratio >= target else "MISSED"))
    print(f"  64 searches, 1 thread:      {single_s * 1e3:9.1f} ms wall, {single_cpu * 1e3:9.1f} ms CPU"
          f"  ({single_s / BATCH * 1e3:.2f} ms per query)")
    print(f"  search_batch(64), 1 thread: {batch_s * 1e3:9.1f} ms wall, {batch_cpu * 1e3:9.1f} ms CPU"
          f"  ({batch_s / BATCH * 1e3:.2f} ms per query)")
    print(f"  throughput ratio: {ratio:.1f}x wall{verdict}, {cpu_ratio:.1f}x CPU")

    if encoding == "f32":
        matrix = np.ascontiguousarray(vectors / np.linalg.norm(vectors, axis=1, keepdims=True), dtype=np.float32)

        def numpy_top():
            scores = queries @ matrix.T
            part = np.argpartition(-scores, LIMIT, axis=1)[:, :LIMIT]
            picked = np.take_along_axis(scores, part, axis=1)
            return np.take_along_axis(part, np.argsort(-picked, axis=1, kind="stable"), axis=1)

        numpy_s, numpy_cpu, _ = timed(numpy_top, repeats)
        del matrix
        print(f"  NumPy Q @ X.T + argpartition, 1 thread: {numpy_s * 1e3:9.1f} ms wall, {numpy_cpu * 1e3:9.1f} ms CPU"
              f" ({numpy_s / BATCH * 1e3:.2f} ms per query)")
        print(f"  search_batch / NumPy per query: {batch_s / numpy_s:.2f} wall (target <= 1: "
              f"{'met' if batch_s <= numpy_s else 'MISSED'}), {batch_cpu / numpy_cpu:.2f} CPU")

    if encoding in ("i8", "f32"):
        # One query at a time, 1 and 2 threads in alternating rounds, so that load
        # from elsewhere falls on both alike.
        probe = queries[:16]
        one, two = [], []
        for _ in range(repeats):
            tessarin.set_num_threads(1)
            t, _ = seconds(lambda: [index.search(q, limit=LIMIT) for q in probe], 1)
            one.append(t)
            tessarin.set_num_threads(2)
            t, parallel = seconds(lambda: [index.search(q, limit=LIMIT) for q in probe], 1)
            two.append(t)
            check_same(f"{encoding} 2 threads", parallel, single[:16])
        one_s, two_s = statistics.median(one), statistics.median(two)
        speedup = one_s / two_s
        print(f"  one query, 1 thread: {one_s / len(probe) * 1e3:.2f} ms; 2 threads: {two_s / len(probe) * 1e3:.2f} ms;"
              f" speedup {speedup:.2f}x (target >= 1.7: {'met' if speedup >= 1.7 else 'MISSED'})")
        tessarin.set_num_threads(2)
        check_same(f"{encoding} search_batch, 2 threads", index.search_batch(queries, limit=LIMIT), single)
    tessarin.set_num_threads(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000, help="rows in the index (default 1,000,000)")
    parser.add_argument("--encodings", default="i8,f32,f16", help="comma-separated (default i8,f32,f16)")
    parser.add_argument("--repeats", type=int, default=3, help="timed repetitions, median kept (default 3)")
    args = parser.parse_args()

    print(f"N = {args.n:,}, d = {D}, limit {LIMIT}, batch {BATCH}, cosine; CPUs {os.cpu_count()}")
    print(f"load average before: {load()}")
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((args.n, D), dtype=np.float32)
    queries = rng.standard_normal((BATCH, D), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    for encoding in args.encodings.split(","):
        run(encoding, vectors, queries, args.repeats, f"{args.n:,} rows")
    print(f"\nload average after: {load()}")


if __name__ == "__main__":
    main()
