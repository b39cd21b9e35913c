"""Saving and loading an index, against rebuilding it and against FAISS plus pickle.

    python bench/bench_persist.py [N] [--peers]

Builds N chunks (default 1,000,000; d = 384, int8, texts of about 50 words, one
metadata field per document) with `Index.add`, then in the same run measures:

- save: `Index.save` (compressed, hashed, synced) against `faiss.write_index` of the
  same vectors as an 8-bit `IndexScalarQuantizer` plus `pickle.dump` of the same ids,
  texts and metadata, with `os.fsync` of both files (`--peers`, needs faiss);
- load: `Index.load` in a fresh process against rebuilding with `add`, and against
  `faiss.read_index` plus `pickle.load` in a fresh process (`--peers`);
- memory: peak resident bytes during save and during load next to the loaded index's
  own resident size (peaks from VmHWM, reset before each step).

Run it with a Python that imports `tessarin` (and, with --peers, faiss-cpu and numpy).
"""

import json
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessarin

D = 384
WORDS_PER_TEXT = 50


def resident():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def reset_peak():
    # Writing 5 resets VmHWM to the current resident size (Linux 4.0 and later).
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def corpus(n, seed=7):
    rng = np.random.default_rng(seed)
    vocabulary = [f"w{i}" for i in range(30_000)]
    # Zipf-like word frequencies, as in natural text.
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    weights /= weights.sum()
    words = rng.choice(len(vocabulary), size=(n, WORDS_PER_TEXT), p=weights)
    texts = [" ".join(vocabulary[w] for w in row) for row in words]
    vectors = rng.standard_normal((n, D), dtype=np.float32)
    topics = [f"topic-{i % 100}" for i in range(n)]
    return texts, vectors, topics


def build(texts, vectors, topics):
    index = tessarin.Index(D)
    batch = 10_000
    for start in range(0, len(texts), batch):
        index.add([{"id": f"d{i}", "metadata": {"topic": topics[i]},
                    "chunks": [{"text": texts[i], "embedding": vectors[i]}]}
                   for i in range(start, min(start + batch, len(texts)))])
    return index


LOAD_CHILD = """
import json, sys, time
sys.path[:0] = json.loads(sys.argv[3])
from bench_persist import resident, reset_peak
before, _ = resident()
reset_peak()
start = time.perf_counter()
if sys.argv[1] == "tessarin":
    import tessarin
    loaded = tessarin.Index.load(sys.argv[2])
else:
    import faiss, pickle
    index = faiss.read_index(sys.argv[2] + "/vectors.faiss")
    with open(sys.argv[2] + "/chunks.pickle", "rb") as f:
        loaded = (index, pickle.load(f))
elapsed = time.perf_counter() - start
after, peak = resident()
print(json.dumps({"seconds": elapsed, "resident": after - before, "peak": peak - before}))
"""


def load_in_child(kind, directory):
    here = str(pathlib.Path(__file__).resolve().parent)
    # The child imports what this process imports, from the same places.
    paths = [here] + [p for p in sys.path if p]
    child = subprocess.run([sys.executable, "-c", LOAD_CHILD, kind, str(directory), json.dumps(paths)],
                           capture_output=True, text=True, check=True)
    return json.loads(child.stdout)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(args[0]) if args else 1_000_000
    peers = "--peers" in sys.argv
    work = pathlib.Path(tempfile.mkdtemp(prefix="tessarin-bench-persist-"))
    try:
        texts, vectors, topics = corpus(n)
        start = time.perf_counter()
        index = build(texts, vectors, topics)
        build_seconds = time.perf_counter() - start
        print(f"N = {n:,}, d = {D}, int8, {WORDS_PER_TEXT} words per text")
        print(f"build with add:            {build_seconds:8.2f} s")

        rss, _ = resident()
        reset_peak()
        start = time.perf_counter()
        report = index.save(work / "tessarin")
        save_seconds = time.perf_counter() - start
        _, peak = resident()
        print(f"Index.save:                {save_seconds:8.2f} s   files {report['total_bytes'] / 2**20:,.0f} MiB, "
              f"peak resident +{(peak - rss) / 2**20:,.0f} MiB over the process's {rss / 2**20:,.0f} MiB")

        loaded = load_in_child("tessarin", work / "tessarin")
        print(f"Index.load (fresh process):{loaded['seconds']:8.2f} s   "
              f"index resident {loaded['resident'] / 2**20:,.0f} MiB, peak {loaded['peak'] / 2**20:,.0f} MiB "
              f"({loaded['peak'] / loaded['resident']:.2f}x)")
        print(f"  rebuilding with add / load: {build_seconds / loaded['seconds']:.1f}x")

        if peers:
            import faiss

            start = time.perf_counter()
            quantizer = faiss.IndexScalarQuantizer(D, faiss.ScalarQuantizer.QT_8bit)
            quantizer.train(vectors)
            quantizer.add(vectors)
            faiss_build = time.perf_counter() - start
            peer_dir = work / "peer"
            peer_dir.mkdir()
            rows = [(f"d{i}", texts[i], {"topic": topics[i]}) for i in range(n)]
            start = time.perf_counter()
            faiss.write_index(quantizer, str(peer_dir / "vectors.faiss"))
            with open(peer_dir / "chunks.pickle", "wb") as f:
                pickle.dump(rows, f, protocol=pickle.HIGHEST_PROTOCOL)
                f.flush()
                os.fsync(f.fileno())
            with open(peer_dir / "vectors.faiss", "rb") as f:
                os.fsync(f.fileno())
            peer_save = time.perf_counter() - start
            peer_load = load_in_child("faiss", peer_dir)
            print(f"FAISS SQ8 + pickle save:   {peer_save:8.2f} s   (train+add {faiss_build:.2f} s)")
            print(f"FAISS SQ8 + pickle load:   {peer_load['seconds']:8.2f} s   "
                  f"resident {peer_load['resident'] / 2**20:,.0f} MiB")
            print(f"  save ratio (Tessarin / peer): {save_seconds / peer_save:.2f}  (target at most 1.5)")
            print(f"  load ratio (Tessarin / peer): {loaded['seconds'] / peer_load['seconds']:.2f}  (target at most 1.0)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
