"""Ingest: `Index.add` on one and two worker threads, `Index.add_arrays`, and memory.

    python bench/bench_ingest.py [N=1000000] [--dimension 384] [--batch 1000]
                                 [--runs add1,add2,arrays2,arrays1,short2,bm25] [--repeat 1]

N chunks of 30 to 70 Zipf-distributed words (mean 50; the corpus of the peer suite's
BM25 table), unit-length float32 embeddings of the given dimension as one NumPy
array, int8 cosine index, one chunk per document, ids "d{i}", in batches of `batch`
documents. Each run is a fresh process with the data already resident; only the
ingest calls are timed (for `add`, the document dictionaries of a batch are built
before its call is timed, as the peer suite does).

- add1 / add2: `Index.add` with `tessarin.set_num_threads(1)` / `(2)`.
- arrays2 / arrays1: `Index.add_arrays(ids, texts, embeddings)` on slices of the same
  data (ids and texts as lists, embeddings as a view of the array: no copy).
- short2: `add_arrays` with 10-byte texts ("chunk text").
- bm25: the BM25 index alone (the bench module's `bm25_build_seconds`, texts already
  in C++ strings) on one and two threads; only when `_tessarin_bench` is importable
  (PYTHONPATH=build/bench-peers or build/bench).

With `--repeat K` the runs are made K times, in rounds (add1, add2, ..., then again),
so that a stretch of a busy machine slows every kind alike; the summary takes each kind's
fastest run (its best case, least disturbed by the machine) and its median, and gives the
ratios of both.

Memory per run: resident bytes of the finished index (RSS after, minus RSS before the
index was made, `malloc_trim` first) and the peak during ingest (the kernel's
high-water mark, reset just before the index is made, minus the same baseline), both
per chunk, and their ratio; the CPU time (user and system, all threads) and page faults
inside the timed calls, which tell work from waiting on a shared machine. Prints
`uptime` first and last: the figures are only as good as the machine was idle. A smaller N (say 100000) is for development.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

TEXT_SEED, DATA_SEED = 3, 1
_libc = ctypes.CDLL("libc.so.6")


def corpus_texts(n):
    rng = np.random.default_rng(TEXT_SEED)
    syllables = [c + v for c in "bcdfghjklmnprstvwz" for v in "aeiou"]
    words = set()
    while len(words) < 50_000:
        words.add("".join(rng.choice(syllables, size=rng.integers(1, 5))))
    vocabulary = sorted(words)
    rng.shuffle(vocabulary)
    weights = 1.0 / np.arange(1, len(vocabulary) + 1) ** 1.07
    weights /= weights.sum()
    lengths = rng.integers(30, 71, size=n)
    draws = rng.choice(len(vocabulary), size=int(lengths.sum()), p=weights).astype(np.int32)
    ends = np.cumsum(lengths)
    return [" ".join(map(vocabulary.__getitem__, draws[end - length:end].tolist()))
            for end, length in zip(ends, lengths)]


def unit_rows(n, dimension):
    rng = np.random.default_rng(DATA_SEED)
    rows = np.empty((n, dimension), dtype=np.float32)
    for start in range(0, n, 100_000):
        block = rows[start:start + 100_000]
        block[:] = rng.standard_normal(block.shape, dtype=np.float32)
        block /= np.linalg.norm(block, axis=1, keepdims=True)
    return rows


def resident_bytes():
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


class CpuTime:
    """CPU time of every thread of the process and its page faults, summed over the timed calls."""

    def __init__(self):
        self.user = self.system = 0.0
        self.faults = 0

    def count(self, before):
        after = resource.getrusage(resource.RUSAGE_SELF)
        self.user += after.ru_utime - before.ru_utime
        self.system += after.ru_stime - before.ru_stime
        self.faults += after.ru_minflt - before.ru_minflt


def run_one(kind, cache, n, dimension, batch):
    """One measurement in this process; returns a dict of figures."""
    import tessarin

    with open(os.path.join(cache, "texts.json")) as f:
        texts = json.load(f)[:n]
    vectors = np.load(os.path.join(cache, "vectors.npy"), mmap_mode=None)[:n]
    ids = [f"d{i}" for i in range(n)]
    threads = 1 if kind.endswith("1") else 2
    if kind == "short2":
        texts = ["chunk text"] * n
    if kind == "bm25":
        import _tessarin_bench
        out = {}
        for count in (1, 2):  # the bench module has a worker pool of its own
            out[f"bm25_seconds_{count}"] = _tessarin_bench.bm25_build_seconds(texts, batch, count)
        return out
    tessarin.set_num_threads(threads)
    before = resident_bytes()
    reset_peak()
    index = tessarin.Index(dimension, metric="cosine", encoding="i8")
    elapsed = 0.0
    cpu = CpuTime()
    if kind.startswith("add"):
        for start in range(0, n, batch):
            stop = min(start + batch, n)
            documents = [{"id": ids[i], "chunks": [{"text": texts[i], "embedding": vectors[i]}]}
                         for i in range(start, stop)]
            started, usage = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
            index.add(documents)
            elapsed += time.perf_counter() - started
            cpu.count(usage)
        del documents
    else:
        for start in range(0, n, batch):
            stop = min(start + batch, n)
            batch_ids, batch_texts, batch_rows = ids[start:stop], texts[start:stop], vectors[start:stop]
            started, usage = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
            index.add_arrays(batch_ids, batch_texts, batch_rows)
            elapsed += time.perf_counter() - started
            cpu.count(usage)
    peak = peak_bytes()
    after = resident_bytes()
    assert index.total_chunk_count == n
    return {"seconds": elapsed, "chunks_per_second": n / elapsed, "index_bytes_per_chunk": (after - before) / n,
            "peak_bytes_per_chunk": (peak - before) / n, "peak_over_index": (peak - before) / (after - before),
            "user_seconds": cpu.user, "system_seconds": cpu.system, "page_faults": cpu.faults}


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def measure(kind, args):
    """One run of `kind` in a fresh process, printed; its figures, or None."""
    if kind == "bm25":
        try:
            import _tessarin_bench  # noqa: F401
        except ImportError:
            print("bm25: skipped (_tessarin_bench not on PYTHONPATH)")
            return None
    command = [sys.executable, __file__, str(args.n), "--dimension", str(args.dimension),
               "--batch", str(args.batch), "--child", kind, "--cache", args.cache]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{kind}: failed\n{done.stderr}")
        return None
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    if kind == "bm25":
        print(f"bm25 (index alone): 1 thread {figures['bm25_seconds_1']:.2f} s, "
              f"2 threads {figures['bm25_seconds_2']:.2f} s")
    else:
        print(f"{kind}: {figures['seconds']:.2f} s, {figures['chunks_per_second']:,.0f} chunks/s; "
              f"index {figures['index_bytes_per_chunk']:,.0f} B/chunk, "
              f"peak {figures['peak_bytes_per_chunk']:,.0f} B/chunk "
              f"({figures['peak_over_index']:.2f}x the index); in the calls CPU user "
              f"{figures['user_seconds']:.2f} s, system {figures['system_seconds']:.2f} s, "
              f"{figures['page_faults']:,} page faults")
    return figures


def summarize(runs, n):
    """The targets' ratios from each kind's fastest run and from its median run."""
    def seconds(kind, pick):
        times = sorted(figures["seconds"] for figures in runs[kind])
        return times[0] if pick == "fastest" else times[(len(times) - 1) // 2]

    picks = ("fastest", "median") if max(map(len, runs.values()), default=1) > 1 else ("fastest",)
    for pick in picks:
        label = f" ({pick} runs)" if len(picks) > 1 else ""
        if "add1" in runs and "add2" in runs:
            print(f"add, 2 threads over 1{label}: {seconds('add1', pick) / seconds('add2', pick):.2f}x (target 1.6)")
        if "add2" in runs and "arrays2" in runs:
            print(f"add_arrays over add (2 threads){label}: "
                  f"{seconds('add2', pick) / seconds('arrays2', pick):.2f}x (target 1.5)")
        if "add1" in runs and "arrays1" in runs:
            print(f"add_arrays over add (1 thread){label}: {seconds('add1', pick) / seconds('arrays1', pick):.2f}x")
        if "short2" in runs:
            print(f"add_arrays, 10-byte texts{label}: {n / seconds('short2', pick):,.0f} chunks/s (target 500,000)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("n", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--batch", type=int, default=1_000)
    parser.add_argument("--runs", default="add1,add2,arrays2,arrays1,short2,bm25")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child, args.cache, args.n, args.dimension, args.batch)))
        return

    print("before:", uptime())
    with tempfile.TemporaryDirectory(prefix="bench-ingest-") as cache:
        args.cache = cache
        started = time.perf_counter()
        with open(os.path.join(cache, "texts.json"), "w") as f:
            json.dump(corpus_texts(args.n), f)
        np.save(os.path.join(cache, "vectors.npy"), unit_rows(args.n, args.dimension))
        print(f"data: N = {args.n:,} chunks, d = {args.dimension}, batches of {args.batch:,} "
              f"(made in {time.perf_counter() - started:.1f} s)")
        runs = {}
        for _ in range(args.repeat):
            for kind in args.runs.split(","):
                figures = measure(kind, args)
                if figures is not None:
                    runs.setdefault(kind, []).append(figures)
    summarize(runs, args.n)
    print("after:", uptime())


if __name__ == "__main__":
    main()
