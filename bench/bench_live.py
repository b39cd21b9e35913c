"""What a live directory (Index.open) costs beside an index in memory, each figure
beside its target.

    .venv/bin/python bench/bench_live.py [N=1000000] [DIRECTORY]

N one-chunk documents, d = 384, int8, texts of 30 words, in batches of 1,000; the
directory (default: a fresh one under the system's temporary directory) should be
on the disk being measured. Prints, in rounds that alternate plain and live:
- throughput of `add` and of `add_arrays` in batches of 1,000, plain and live with
  durability="sync" (target: live at least 0.8 of plain);
- one one-document `add`, plain and live, beside one 200-byte append and
  `fdatasync` of a file on the same disk (target: at most that plus 0.2 ms);
- opening a snapshot of N chunks with a log of N/10 more, beside `Index.load` of the
  snapshot plus `add_arrays` of those chunks (target: no slower);
- log bytes per chunk beside a chunk's share of the snapshot (target: at most 1.2x).
"""

import os
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

import tessarin

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
WORK = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else pathlib.Path(tempfile.mkdtemp(prefix="bench-live-"))
D = 384
BATCH = 1_000
rng = np.random.default_rng(7)
words_rng = random.Random(7)
WORDS = [f"w{i}" for i in range(5000)]


def batch(start, count):
    ids = [f"d{i}" for i in range(start, start + count)]
    texts = [" ".join(words_rng.choices(WORDS, k=30)) for _ in range(count)]
    rows = rng.standard_normal((count, D), dtype=np.float32)
    return ids, texts, rows


def as_documents(ids, texts, rows):
    return [{"id": i, "metadata": {"n": k}, "chunks": [{"text": t, "embedding": r}]}
            for k, (i, t, r) in enumerate(zip(ids, texts, rows))]


def fresh(name):
    path = WORK / name
    shutil.rmtree(path, ignore_errors=True)
    return path


def timed_adds(index, batches, method):
    start = time.perf_counter()
    for ids, texts, rows in batches:
        if method == "add_arrays":
            index.add_arrays(ids, texts, rows)
        else:
            index.add(as_documents(ids, texts, rows))
    return time.perf_counter() - start


def fsync_latency_ms(directory, repeats=200):
    path = directory / "fsync-probe"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            os.write(fd, b"x" * 200)
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        path.unlink()
    return statistics.median(times) * 1e3


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    print(f"N={N:,} d={D} int8, batches of {BATCH:,}, directory {WORK}, load {os.getloadavg()[0]:.2f}")
    batches = [batch(start, min(BATCH, N - start)) for start in range(0, N, BATCH)]

    # Bulk adds: plain and live in alternating rounds, the fastest of each.
    for method in ("add_arrays", "add"):
        plain_times, live_times = [], []
        rounds = 2 if method == "add" else 3
        subset = batches if method == "add_arrays" else batches[: max(1, len(batches) // 4)]
        chunks = sum(len(b[0]) for b in subset)
        for _ in range(rounds):
            plain_times.append(timed_adds(tessarin.Index(D), subset, method))
            with tessarin.Index.open(fresh("bulk"), D, durability="sync",
                                     checkpoint_min_bytes=1 << 40) as live:
                live_times.append(timed_adds(live, subset, method))
        plain, live = min(plain_times), min(live_times)
        print(f"{method:<11} in batches of {BATCH:,} ({chunks:,} chunks): plain {chunks / plain:,.0f}/s, "
              f"live sync {chunks / live:,.0f}/s: {plain / live:.2f} of plain (target >= 0.8)")

    # One document at a time.
    ids, texts, rows = batch(10**9, 200)
    documents = as_documents(ids, texts, rows)
    plain_index = tessarin.Index(D)
    plain_index.add_arrays(*batches[0])
    with tessarin.Index.open(fresh("single"), D) as live:
        live.add_arrays(*batches[0])
        plain_ms, live_ms = [], []
        for document in documents:
            start = time.perf_counter()
            plain_index.add([document])
            plain_ms.append((time.perf_counter() - start) * 1e3)
            start = time.perf_counter()
            live.add([document])
            live_ms.append((time.perf_counter() - start) * 1e3)
    fsync_ms = fsync_latency_ms(WORK)
    plain1, live1 = statistics.median(plain_ms), statistics.median(live_ms)
    print(f"one-document add: plain {plain1:.3f} ms, live sync {live1:.3f} ms, fdatasync of 200 bytes "
          f"{fsync_ms:.3f} ms: live - plain - fsync = {live1 - plain1 - fsync_ms:+.3f} ms (target <= +0.2 ms)")

    # Open of a snapshot plus a log of N/10 chunks, against load plus add_arrays.
    path = fresh("open")
    extra = batches[: max(1, len(batches) // 10)]
    extra = [(["x" + i for i in ids], texts, rows) for ids, texts, rows in extra]
    with tessarin.Index.open(path, D, durability="off") as bulk:
        for ids, texts, rows in batches:
            bulk.add_arrays(ids, texts, rows)
    with tessarin.Index.open(path) as reopened:
        snapshot_bytes = reopened.checkpoint()["total_bytes"]
    with tessarin.Index.open(path, checkpoint_min_bytes=1 << 40) as live:
        for ids, texts, rows in extra:
            live.add_arrays(ids, texts, rows)
    log_bytes = (path / "changes.log").stat().st_size
    extra_chunks = sum(len(b[0]) for b in extra)
    open_times, baseline_times = [], []

    def timed_open():
        start = time.perf_counter()
        with tessarin.Index.open(path, checkpoint_min_bytes=1 << 40) as reopened:
            open_times.append(time.perf_counter() - start)
            assert reopened.active_chunk_count == N + extra_chunks

    def timed_baseline():
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the logged changes it leaves out are the point here
            loaded = tessarin.Index.load(path)
        for ids, texts, rows in extra:
            loaded.add_arrays(ids, texts, rows)
        baseline_times.append(time.perf_counter() - start)

    # Alternating which goes first: this host gives the first to touch fresh
    # memory a slower start.
    for round_number in range(4):
        for run in ((timed_open, timed_baseline) if round_number % 2 == 0 else (timed_baseline, timed_open)):
            run()
    print(f"open times {[round(t, 2) for t in open_times]}, load + add_arrays {[round(t, 2) for t in baseline_times]}")
    print(f"open of {N:,} chunks + a log of {extra_chunks:,}: {min(open_times):.2f} s; load + add_arrays of "
          f"them {min(baseline_times):.2f} s: {min(open_times) / min(baseline_times):.2f} (target <= 1.0)")
    share = snapshot_bytes / N
    per_chunk = log_bytes / extra_chunks
    print(f"log bytes per chunk {per_chunk:,.0f}, a chunk's share of the snapshot {share:,.0f}: "
          f"{per_chunk / share:.2f} (target <= 1.2)")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
