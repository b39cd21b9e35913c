"""tessarin.RetrievalDatabase, the public face of the retrieval database: records
and documents from Python objects, the context manager, paths, and waiting instead
of failing when threads conflict."""

import json
import math
import pathlib
import threading

import numpy as np
import pytest

import tessarin
from tessarin import RetrievalDatabase, RetrievalDatabaseBuilder, TimestampMillis
from tessarin._native import _RetrievalDatabaseBuilder

DIMENSION = 6
WORDS = "alpha beta gamma delta epsilon zeta eta theta".split()


def python_records(count=12, seed=0):
    """Records as a user writes them, with every kind of value."""
    rng = np.random.default_rng(seed)
    records = []
    for r in range(count):
        chunks = [{"key": f"part-{c}", "text": " ".join(WORDS[(r + c + k) % 8] for k in range(3)),
                   "embedding": rng.standard_normal(DIMENSION).astype(np.float32)}
                  for c in range(1 + r % 3)]
        chunks[0]["metadata"] = {"first": True, "weight": r / 4}
        if r % 2:
            chunks[-1]["embedding"] = chunks[-1]["embedding"].tolist()  # plain lists too
        if r % 3 == 2:
            # Doubles, which the engine rounds to float32 as it stores them.
            chunks[0]["embedding"] = rng.standard_normal(DIMENSION)
            chunks[1]["embedding"] = [float(x) * 1e-30 for x in rng.standard_normal(DIMENSION)]
        records.append({
            "record": {"id": f"paper-{r}", "record_type": "Paper",
                       "fields": {"title": f"Title {r}", "year": 2000 + r, "score": -0.0 if r == 0 else r / 3,
                                  "draft": r % 3 == 0, "tags": ["x", None, [1, 2.5]], "meta": {"pages": r}},
                       **({"content": f"body {r}"} if r % 2 else {})},
            "projected_metadata": {"lang": ["en", "de"][r % 2], "at": TimestampMillis(1000 * r)},
            "chunks": chunks,
        })
    return records


def tagged(value):
    if value is None:
        return "Null"
    if isinstance(value, bool):
        return {"Bool": value}
    if isinstance(value, int):
        return {"I64": value}
    if isinstance(value, float):
        return {"F64": value}
    if isinstance(value, str):
        return {"String": value}
    if isinstance(value, list):
        return {"List": [tagged(item) for item in value]}
    return {"Map": {key: tagged(item) for key, item in value.items()}}


def tagged_metadata(metadata):
    def one(value):
        if isinstance(value, TimestampMillis):
            return {"TimestampMillis": value.millis}
        kind = {bool: "Boolean", str: "String", int: "Integer", float: "Float"}[type(value)]
        return {kind: value}
    return {key: one(value) for key, value in metadata.items()}


def written_by_hand(records):
    """The same records in the record batch JSON, written independently of the package."""
    batches = []
    for batch in records:
        record = batch["record"]
        batches.append({
            "record": {"id": record["id"], "record_type": record["record_type"],
                       "fields": {name: tagged(value) for name, value in record["fields"].items()},
                       "content": record.get("content")},
            "projected_metadata": tagged_metadata(batch["projected_metadata"]),
            "chunks": [{"key": chunk["key"], "text": chunk["text"],
                        "embedding": [float(x) for x in chunk["embedding"]],
                        **({"metadata": tagged_metadata(chunk["metadata"])} if "metadata" in chunk else {})}
                       for chunk in batch["chunks"]],
        })
    return json.dumps(batches)


def everything(database, seed=1):
    rng = np.random.default_rng(seed)
    seen = []
    for query in rng.standard_normal((3, DIMENSION)):
        seen.append(database.semantic_search(query, limit=8))
        seen.append(database.semantic_search(query, limit=8, where={"lang": "de", "first": True}))
        seen.append(database.hybrid_search("gamma delta", query, limit=5, alpha=0.4))
    return seen


@pytest.mark.parametrize("encoding", ["f32", "i8"])
def test_records_from_python_objects_equal_the_json_batch(tmp_path, encoding):
    records = python_records()
    from_objects = RetrievalDatabase.from_records(records, corpus_id="papers", encoding=encoding)
    from_json = RetrievalDatabase.from_json(written_by_hand(records), corpus_id="papers", encoding=encoding)
    assert everything(from_objects) == everything(from_json)
    hit = from_objects.semantic_search(records[5]["chunks"][0]["embedding"], limit=1)[0]
    assert hit["document_id"] == "paper-5"
    assert hit["metadata"] == {"at": TimestampMillis(5000), "first": True, "lang": "de", "weight": 1.25}
    # The stored records are the same too: both directories hold identical record files.
    from_objects.save(tmp_path / "a")
    from_json.save(tmp_path / "b")
    assert [p.read_bytes() for p in sorted((tmp_path / "a").glob(".snapshots/*/records.bin"))] == \
           [p.read_bytes() for p in sorted((tmp_path / "b").glob(".snapshots/*/records.bin"))]


def test_documents_from_python_objects():
    rng = np.random.default_rng(2)
    documents = [{"id": f"doc-{d}", "text": f"{WORDS[d % 8]} words", "embedding": rng.standard_normal(DIMENSION),
                  **({"metadata": {"n": d}} if d % 2 else {})} for d in range(10)]
    database = RetrievalDatabase.from_documents(documents, metric="dot_product", encoding="f32")
    native = _RetrievalDatabaseBuilder("default", "dot_product", "f32")
    for document in documents:
        native.upsert_document(document["id"], document["text"], document.get("metadata", {}),
                               document["embedding"])
    assert everything(database) == everything(native.build())


def test_a_builder_mixes_records_documents_and_json():
    builder = RetrievalDatabaseBuilder("mixed", metric="dot_product", encoding="f32")
    assert builder.add_records([{"record": {"id": "waits", "record_type": "Note"}}]) == [[]]
    assert builder.dimension is None
    assert builder.add_json('[{"record": {"id": "j", "record_type": "T", "fields": {}}, '
                            '"chunks": [{"key": "k", "text": "from json", "embedding": [0, 1]}]}]') == [[0]]
    assert builder.add_documents([{"id": "d", "text": "a document", "embedding": (1.0, 0.0)}]) == [1]
    assert builder.dimension == 2
    with builder.build() as database:
        assert [hit["document_id"] for hit in database.semantic_search([1, 0.5])] == ["d", "j"]
    assert builder.dimension is None
    with pytest.raises(RuntimeError, match="^retrieval builder has already been consumed$"):
        builder.build()
    with pytest.raises(tessarin.TessarinError, match="at least one searchable document is required"):
        RetrievalDatabase.from_records([])


def record(**changes):
    batch = {"record": {"id": "r", "record_type": "T"}, "chunks": [{"key": "k", "text": "t", "embedding": [1.0]}]}
    for path, value in changes.items():
        target = batch
        *parents, last = path.split("__")
        for part in parents:
            target = target[int(part)] if isinstance(target, list) else target[part]
        if value is KeyError:
            del target[last]
        else:
            target[last] = value
    return batch


# (batch, exception class, exact message): refused while converting, before anything is added.
CONVERSION_ERRORS = [
    ("not a dict", TypeError, "records[0]: expected a dictionary, got str"),
    (record(record=KeyError), KeyError, "\"records[0]: missing required key 'record'\""),
    (record(record__id=KeyError), KeyError, "\"records[0].record: missing required key 'id'\""),
    (record(record__id=7), TypeError, "records[0].record.id: expected str, got int"),
    (record(record__content=b"x"), TypeError, "records[0].record.content: expected str, got bytes"),
    (record(record__fields={"s": {1, 2}}), TypeError,
     "records[0].record.fields.s: record values must be None, bool, int, float, str, list, tuple or dict, got set"),
    (record(record__fields={"m": {"a": [0, {1: 2}]}}), TypeError,
     "records[0].record.fields.m.a[1]: keys must be strings, got int"),
    (record(record__fields={"big": [2**63]}), OverflowError,
     "records[0].record.fields.big[0]: 9223372036854775808 does not fit a signed 64-bit integer"),
    (record(record__fields={"x": {"y": math.nan}}), ValueError,
     "records[0].record.fields.x.y: a record batch cannot carry NaN or infinity"),
    (record(projected_metadata={"a": [1]}), TypeError,
     "records[0].projected_metadata.a: metadata values must be str, int, float, bool, or TimestampMillis"),
    (record(projected_metadata={"a": -math.inf}), ValueError,
     "records[0].projected_metadata.a: a record batch cannot carry NaN or infinity"),
    (record(chunks={"key": "k"}), TypeError, "records[0].chunks: expected a list, got dict"),
    (record(chunks__0__text=KeyError), KeyError, "\"records[0].chunks[0]: missing required key 'text'\""),
    (record(chunks__0__metadata={"n": -(2**63) - 1}), OverflowError,
     "records[0].chunks[0].metadata.n: -9223372036854775809 does not fit a signed 64-bit integer"),
    (record(chunks__0__embedding="1.0"), TypeError, "records[0].chunks[0].embedding: expected a sequence of numbers, "
                                                    "got str"),
    (record(chunks__0__embedding=[1.0, "2"]), TypeError,
     "records[0].chunks[0].embedding: expected a sequence of numbers (must be real number, not str)"),
    (record(chunks__0__embedding=np.ones((2, 2))), TypeError,
     "records[0].chunks[0].embedding: expected a sequence of numbers (must be real number, not list)"),
    (record(chunks__0__embedding=[1e39]), ValueError,
     "records[0].chunks[0].embedding[0]: inf is not a finite 32-bit float"),
    (record(chunks__0__embedding=[0.5, math.inf]), ValueError,
     "records[0].chunks[0].embedding[1]: inf is not a finite 32-bit float"),
]


@pytest.mark.parametrize(("bad", "error", "message"), CONVERSION_ERRORS)
def test_conversion_errors_add_nothing(bad, error, message):
    builder = RetrievalDatabaseBuilder()
    with pytest.raises(error) as caught:
        builder.add_records([record(record__id="before"), bad])
    assert type(caught.value) is error
    assert str(caught.value) == message.replace("records[0]", "records[1]")
    assert builder.dimension is None


def test_engine_errors_keep_what_came_before():
    builder = RetrievalDatabaseBuilder(metric="dot_product", encoding="f32")
    two = record(record__id="two", chunks__0__embedding=[1.0, 0.0])
    with pytest.raises(tessarin.DimensionMismatchError):
        builder.add_records([record(record__id="one"), two, record(record__id="three")])
    with pytest.raises(TypeError, match=r"^documents\[1\]: argument 'embedding': "):
        builder.add_documents([{"id": "d1", "text": "t", "embedding": [2.0]},
                               {"id": "d2", "text": "t", "embedding": "x"}])
    with pytest.raises(KeyError, match="documents\\[0\\]: missing required key 'text'"):
        builder.add_documents([{"id": "d3", "embedding": [2.0]}])
    with pytest.raises(tessarin.InvalidIdentityError):
        builder.add_documents([{"id": "", "text": "t", "embedding": [2.0]}])
    with pytest.raises(TypeError, match="^records must be an iterable"):
        builder.add_records('[{"record": {}}]')
    database = builder.build()
    assert [hit["document_id"] for hit in database.semantic_search([1.0], limit=10)] == ["d1", "one"]


def test_context_manager_paths_load_and_validate(tmp_path):
    records = python_records(5)
    with pytest.raises(TypeError, match="^use RetrievalDatabase.from_records"):
        RetrievalDatabase()
    with RetrievalDatabase.from_records(records) as database:
        expected = everything(database)
        report = database.save(tmp_path / "db")
        assert report["bm25_bytes"] > 0
    assert database.closed
    with pytest.raises(RuntimeError, match="^retrieval database has been closed$"):
        database.semantic_search([0.0] * DIMENSION)
    database.close()

    assert RetrievalDatabase.validate(tmp_path / "db") is None
    assert RetrievalDatabase.validate(str(tmp_path / "db")) is None
    with pytest.raises(ZeroDivisionError):
        with RetrievalDatabase.load(pathlib.Path(tmp_path, "db")) as loaded:
            assert everything(loaded) == expected
            raise ZeroDivisionError  # leaving by an exception closes too, and it propagates
    assert loaded.closed
    with pytest.raises(tessarin.PersistenceError):
        RetrievalDatabase.load(tmp_path / "missing")
    # An index saved by Index.save is a database too.
    index = tessarin.Index(DIMENSION)
    index.add([{"id": "x", "chunks": [{"text": "alpha", "embedding": [1.0] * DIMENSION}]}])
    index.save(tmp_path / "ix")
    with RetrievalDatabase.load(tmp_path / "ix") as from_index:
        assert from_index.semantic_search([1.0] * DIMENSION) == index.search([1.0] * DIMENSION)


class Hold:
    """An embedding item whose conversion runs `action` in another thread and gives
    it `seconds` to finish while the converting call holds its lock."""

    def __init__(self, action, seconds=0.2):
        self.action, self.seconds = action, seconds
        self.thread, self.outcome, self.finished_while_held = None, None, None

    def __float__(self):
        def target():
            try:
                self.outcome = ("returned", self.action())
            except Exception as error:  # noqa: BLE001 - the outcome is what the test checks
                self.outcome = (type(error).__name__, str(error))

        self.thread = threading.Thread(target=target)
        self.thread.start()
        self.thread.join(self.seconds)
        self.finished_while_held = not self.thread.is_alive()
        return 1.0


def test_conflicting_calls_wait_instead_of_failing():
    database = RetrievalDatabase.from_documents([{"id": "d", "text": "alpha", "embedding": [1.0, 0.0]}])
    # A search from another thread runs beside this one; a close waits for it.
    searching = Hold(lambda: len(database.semantic_search([1.0, 0.0])))
    closing = Hold(database.close)
    assert len(database.semantic_search([searching, 0.0])) == 1
    assert searching.finished_while_held and searching.outcome == ("returned", 1)
    assert len(database.hybrid_search("alpha", [closing, 0.0])) == 1
    assert not closing.finished_while_held
    closing.thread.join(10)
    assert closing.outcome == ("returned", None)
    assert database.closed

    builder = RetrievalDatabaseBuilder()
    adding = Hold(lambda: builder.add_documents([{"id": "b", "text": "beta", "embedding": [0.0, 1.0]}]))
    asking = Hold(lambda: builder.dimension)
    builder.add_documents([{"id": "a", "text": "alpha", "embedding": [adding, 0.0]},
                           {"id": "c", "text": "gamma", "embedding": [asking, 1.0]}])
    assert not adding.finished_while_held and not asking.finished_while_held
    adding.thread.join(10)
    asking.thread.join(10)
    # The other thread's add went in after this one: its chunk id comes last.
    assert adding.outcome == ("returned", [2])
    assert asking.outcome[0] == "returned"
    assert sorted(hit["document_id"] for hit in builder.build().semantic_search([1.0, 1.0])) == ["a", "b", "c"]


def test_many_threads_search_while_one_closes():
    rng = np.random.default_rng(4)
    # Large enough that a search spends most of its time in the engine, where it lets
    # other threads run.
    documents = [{"id": f"d{i}", "text": WORDS[i % 8], "embedding": row}
                 for i, row in enumerate(rng.standard_normal((30000, 32)))]
    database = RetrievalDatabase.from_documents(documents)
    query = rng.standard_normal(32)
    expected = database.semantic_search(query)
    outcomes = []
    start = threading.Barrier(5)

    def search():
        start.wait()
        for _ in range(30):
            try:
                outcomes.append(database.semantic_search(query) == expected)
            except RuntimeError as error:
                outcomes.append(str(error))

    def close():
        start.wait()
        while len(outcomes) < 8:
            threading.Event().wait(0.001)
        try:
            database.close()
            outcomes.append("closed")
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=search) for _ in range(4)] + [threading.Thread(target=close)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    # Never "Already borrowed": the close went through, and every search either ran
    # before it or found the database closed.
    assert outcomes.count("closed") == 1
    assert set(outcomes) <= {True, "closed", "retrieval database has been closed"}
    assert len(outcomes) == 121
