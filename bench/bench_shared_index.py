"""A writer among searching threads: `SharedIndex` against the bare `Index`.

Run after `bash scripts/setup.sh`:
    .venv/bin/python bench/bench_shared_index.py [N=200000] [seconds=10]

Two threads search continuously (vector search, limit 10, d = 384, int8) on an index
of N one-chunk documents. Prints (the first phase lasts `seconds`, the second twice
that):

- the bare `Index`: how many of the `add` calls retried in a loop (1 ms apart) from a
  third thread succeed while the searches run (each failure is "Already borrowed");
- `SharedIndex`: the latency of one `add` every 50 ms while the searches run (median
  and worst), next to the same `add` with no search running; the difference is the
  wait for the searches in flight;
- searches per second of the two threads without adds and with them, in five pairs
  of alternating windows (so both see the same machine), and the share lost.
"""

import statistics
import sys
import threading
import time

import numpy as np

import tessarin

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
D = 384
rng = np.random.default_rng(3)


def build():
    index = tessarin.Index(D)
    vectors = rng.standard_normal((N, D), dtype=np.float32)
    for start in range(0, N, 10_000):
        index.add([{"id": f"d{i}", "chunks": [{"text": "chunk text", "embedding": vectors[i]}]}
                   for i in range(start, min(start + 10_000, N))])
    return index


def new_document(k):
    return [{"id": f"new-{k}", "chunks": [{"text": "new chunk", "embedding": rng.standard_normal(D)}]}]


queries = list(rng.standard_normal((64, D), dtype=np.float32))


class Searchers:
    """Two threads searching `target` until stopped; counts their searches."""

    def __init__(self, target):
        self.target = target
        self.stop = threading.Event()
        self.counts = [0, 0]
        self.errors = []
        self.threads = [threading.Thread(target=self.run, args=(k,)) for k in range(2)]

    def run(self, k):
        i = k
        while not self.stop.is_set():
            try:
                self.target.search(queries[i % len(queries)], limit=10)
                self.counts[k] += 1
            except RuntimeError as error:  # a bare Index refuses a search during an add
                self.errors.append(error)
            i += 2

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        while min(self.counts) == 0:
            time.sleep(0.001)
        self.started = time.perf_counter()
        self.first = sum(self.counts)
        return self

    def __exit__(self, *exc):
        self.rate = (sum(self.counts) - self.first) / (time.perf_counter() - self.started)
        self.stop.set()
        for thread in self.threads:
            thread.join()


index = build()
shared = tessarin.SharedIndex(index)
print(f"N={N} d={D} int8, 2 searching threads, {SECONDS:.0f} s per phase")

with Searchers(index) as searchers:
    tries = successes = 0
    end = time.perf_counter() + SECONDS
    while time.perf_counter() < end:
        tries += 1
        try:
            index.add(new_document(f"bare-{tries}"))
            successes += 1
        except RuntimeError:
            pass
        time.sleep(0.001)
print(f"bare Index: {successes} of {tries} add calls succeeded while searching "
      f"({len(searchers.errors)} searches refused)")

idle = []
for k in range(50):
    start = time.perf_counter()
    shared.add(new_document(f"idle-{k}"))
    idle.append((time.perf_counter() - start) * 1e3)

# Windows without and with adds alternate, so that both see the same machine.
busy, rates, rates_with_adds = [], [], []
window = SECONDS / 5
for round in range(5):
    with Searchers(shared) as baseline:
        time.sleep(window)
    rates.append(baseline.rate)
    with Searchers(shared) as during:
        end = time.perf_counter() + window
        while time.perf_counter() < end:
            start = time.perf_counter()
            shared.add(new_document(f"busy-{len(busy)}"))
            busy.append((time.perf_counter() - start) * 1e3)
            time.sleep(0.05)
    rates_with_adds.append(during.rate)

rate, rate_with_adds = statistics.median(rates), statistics.median(rates_with_adds)
losses = [1 - b / a for a, b in zip(rates, rates_with_adds)]
print(f"SharedIndex add with no search running: median {statistics.median(idle):.2f} ms, "
      f"worst {max(idle):.2f} ms")
print(f"SharedIndex add while 2 threads search ({len(busy)} adds, one per 50 ms): "
      f"median {statistics.median(busy):.2f} ms, worst {max(busy):.2f} ms "
      f"(one search takes {2e3 / rate:.2f} ms on each thread)")
print(f"searches/s of the 2 threads, median of 5 alternating windows: {rate:.1f} without adds, "
      f"{rate_with_adds:.1f} with them; lost per window pair: median {100 * statistics.median(losses):.1f}%, "
      f"range {100 * min(losses):.1f}% to {100 * max(losses):.1f}%")
