"""Building a retrieval database from record batches.

    python bench/bench_database.py [records=10000]

Records of two chunks each (d = 384, unit-length float32 embeddings written with
nine significant digits, the precision that reads back to the same float32; chunk
texts of 30 Zipf-distributed words; three fields and two projected metadata
values per record): about 100 MB of record batch JSON for 10,000 records. Figures,
each the median of three runs on a fresh builder (cosine, int8):

- `_RetrievalDatabaseBuilder.add` of the whole text, end to end, in MB/s and
  records/s;
- the same text's parse alone: `add` on a consumed builder reads and converts the
  whole text exactly as `add` does, then stops at the consumed check;
- the rest (the engine's upserts and freeing the parsed batches): the difference;
  `build/bench/bench_database` breaks it down further;
- the public face from Python objects (NumPy float32 embeddings):
  `RetrievalDatabaseBuilder.add_records`, split into the conversion to batch JSON
  and the `add` of that text, in records/s; and `add_documents` of one chunk per
  document, in chunks/s.

Run it with a Python that imports `tessarin` and numpy.
"""

import json
import statistics
import sys
import time

import numpy as np

import tessarin
from tessarin import database as database_module
from tessarin._native import _RetrievalDatabaseBuilder

D = 384
WORDS_PER_CHUNK = 30


def make_records(count, seed=11):
    rng = np.random.default_rng(seed)
    vocabulary = [f"w{i}" for i in range(20_000)]
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    weights /= weights.sum()
    words = rng.choice(len(vocabulary), size=(count * 2, WORDS_PER_CHUNK), p=weights)
    vectors = rng.standard_normal((count * 2, D), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    records = []
    for r in range(count):
        records.append({
            "record": {"id": f"doc-{r}", "record_type": "Article",
                       "fields": {"title": f"Article number {r}", "year": 1990 + r % 35,
                                  "tags": ["news", "science" if r % 2 else "sport"]},
                       "content": None},
            "projected_metadata": {"lang": ["en", "de", "fr"][r % 3], "year": 1990 + r % 35},
            "chunks": [{"key": f"c{c}", "text": " ".join(vocabulary[w] for w in words[2 * r + c]),
                        "embedding": vectors[2 * r + c]} for c in range(2)],
        })
    return records


def batch_json(records):
    """The records as a pipeline writes them: the batch JSON with nine significant digits."""
    parts = []
    for batch in records:
        record = batch["record"]
        head = json.dumps({
            "record": {"id": record["id"], "record_type": record["record_type"],
                       "fields": {"title": {"String": record["fields"]["title"]},
                                  "year": {"I64": record["fields"]["year"]},
                                  "tags": {"List": [{"String": t} for t in record["fields"]["tags"]]}},
                       "content": None},
            "projected_metadata": {"lang": {"String": batch["projected_metadata"]["lang"]},
                                   "year": {"Integer": batch["projected_metadata"]["year"]}},
        })
        chunks = ",".join(
            '{"key":%s,"text":%s,"embedding":[%s]}'
            % (json.dumps(chunk["key"]), json.dumps(chunk["text"]),
               ",".join(np.char.mod("%.9g", chunk["embedding"]).tolist()))
            for chunk in batch["chunks"])
        parts.append(head[:-1] + ',"chunks":[' + chunks + "]}")
    return "[" + ",\n".join(parts) + "]"


def median_seconds(work, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    records = make_records(count)
    text = batch_json(records)
    megabytes = len(text.encode()) / 1e6
    print(f"{count:,} records, {2 * count:,} chunks, d = {D}: {megabytes:.1f} MB of batch JSON")

    consumed = _RetrievalDatabaseBuilder("bench")
    try:
        consumed.build()  # fails (nothing searchable) and leaves the builder consumed
    except tessarin.TessarinError:
        pass

    def parse_only():
        try:
            consumed.add(text)
        except RuntimeError:
            return
        raise AssertionError("a consumed builder accepted the batch")

    def add_json():
        builder = _RetrievalDatabaseBuilder("bench")
        assert len(builder.add(text)) == count

    parse = median_seconds(parse_only)
    whole = median_seconds(add_json)
    print(f"add(records_json), end to end: {whole * 1e3:8.1f} ms  {megabytes / whole:7.1f} MB/s  "
          f"{count / whole:9,.0f} records/s")
    print(f"  parse alone                  {parse * 1e3:8.1f} ms  {megabytes / parse:7.1f} MB/s")
    print(f"  the rest (upserts, freeing)  {(whole - parse) * 1e3:8.1f} ms")

    def face_records():
        builder = tessarin.RetrievalDatabaseBuilder("bench")
        assert len(builder.add_records(records)) == count

    conversion = median_seconds(lambda: database_module._records_to_json(records))
    face = median_seconds(face_records)
    print(f"RetrievalDatabaseBuilder.add_records (Python objects): {face * 1e3:8.1f} ms  "
          f"{count / face:9,.0f} records/s")
    print(f"  conversion to batch JSON     {conversion * 1e3:8.1f} ms")
    print(f"  add of that text             {(face - conversion) * 1e3:8.1f} ms")

    documents = [{"id": f"{batch['record']['id']}-{c}", "text": chunk["text"], "embedding": chunk["embedding"],
                  "metadata": {"lang": batch["projected_metadata"]["lang"]}}
                 for batch in records for c, chunk in enumerate(batch["chunks"])]

    def face_documents():
        builder = tessarin.RetrievalDatabaseBuilder("bench")
        assert len(builder.add_documents(documents)) == len(documents)

    seconds = median_seconds(face_documents)
    print(f"RetrievalDatabaseBuilder.add_documents: {len(documents):,} documents of one chunk in "
          f"{seconds * 1e3:.1f} ms  {len(documents) / seconds:9,.0f} chunks/s")


if __name__ == "__main__":
    main()
