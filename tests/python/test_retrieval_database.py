"""The retrieval database classes of the native module: the record batch format,
the pending records, failures part-way through a batch array, the consumed and
closed rules, and directories shared with Index."""

import json
import pathlib
import threading

import numpy as np
import pytest

import tessarin
from tessarin._native import _RetrievalDatabase, _RetrievalDatabaseBuilder

RECORD = {"id": "r1", "record_type": "Article", "fields": {"year": {"I64": 2024}}}
CHUNK = {"key": "k", "text": "alpha beta", "embedding": [1.0, 0.0]}
PREFIX = "invalid retrieval records: "


def batch(record=RECORD, chunks=(CHUNK,), **extra):
    return {"record": record, "chunks": list(chunks), **extra}


def dumps(*batches):
    return json.dumps(list(batches))


def r(record_id):
    return dict(RECORD, id=record_id)


def nested(levels, innermost):
    """A record field value of `levels` nested lists around `innermost`."""
    return '{"List":[' * levels + innermost + "]}" * levels


def deep_batch(levels, innermost):
    # Containers: the batch array, the batch, the record, its fields, then two per list.
    return '[{"record": {"id":"r","record_type":"T","fields":{"x":' + nested(levels, innermost) + '}}, "chunks": []}]'


def hits_of(database, query, **options):
    return [(hit["document_id"], hit["text"], hit["metadata"], hit["score"])
            for hit in database.semantic_search(query, **options)]


def test_class_items_in_their_order():
    def items(cls):
        return [name for name in vars(cls) if not name.startswith("__")]

    assert items(_RetrievalDatabaseBuilder) == ["upsert_document", "add", "build", "dimension"]
    assert items(_RetrievalDatabase) == ["load", "validate", "save", "semantic_search", "hybrid_search", "close",
                                         "closed", "semantic_search_batch", "get", "chunks", "count"]
    assert _RetrievalDatabase.__doc__ is None
    assert _RetrievalDatabase.validate.__doc__ == "validate(path)"
    # The same arguments and defaults as Index.hybrid_search.
    assert _RetrievalDatabase.hybrid_search.__doc__ == tessarin.Index.hybrid_search.__doc__


# ------------------------------------------------------------------ batch format

# (name, text, chunk ids per batch, hits for the query [1, 0])
GOOD_BATCHES = [
    ("empty array", "[]", [], None),
    ("object forms, every member",
     dumps(batch(projected_metadata={"lang": {"String": "en"}, "year": {"Integer": 1}},
                 chunks=[dict(CHUNK, metadata={"year": {"Integer": 2}, "draft": {"Boolean": True}})])),
     [[0]], [("r1", "alpha beta", {"draft": True, "lang": "en", "year": 2}, 1.0)]),
    ("array forms, chunk without metadata",
     dumps([RECORD, {"lang": {"String": "de"}}, [["k", "alpha beta", [1.0, 0.0]], ["l", "gamma", [0, 1]]]]),
     [[0, 1]], [("r1", "alpha beta", {"lang": "de"}, 1.0), ("r1", "gamma", {"lang": "de"}, 0.0)]),
    ("array forms, chunk with metadata",
     dumps([RECORD, {}, [["k", "alpha beta", [1, 0], {"at": {"TimestampMillis": 5}}]]]),
     [[0]], [("r1", "alpha beta", {"at": tessarin.TimestampMillis(5)}, 1.0)]),
    ("unknown members are ignored",
     dumps(dict(batch(chunks=[dict(CHUNK, score=3, note=None)]), score=1, trace={"a": [1]})),
     [[0]], [("r1", "alpha beta", {}, 1.0)]),
    ("content absent, null or a string; identifiers taken as they are",
     dumps(batch(record={"id": "", "record_type": "not a type!", "fields": {"bad-name": "Null"}, "content": None},
                 chunks=[dict(CHUNK, key="")]),
           batch(record={"id": "r2", "record_type": "T", "fields": {}, "content": "body"}, chunks=[])),
     [[0], []], [("", "alpha beta", {}, 1.0)]),
    ("127 levels of nesting are accepted", deep_batch(61, '{"Bool":true}'), [[]], None),
]


@pytest.mark.parametrize(("text", "added", "hits"), [case[1:] for case in GOOD_BATCHES],
                         ids=[case[0] for case in GOOD_BATCHES])
def test_good_batches(text, added, hits):
    builder = _RetrievalDatabaseBuilder("c", "dot_product", "f32")
    assert builder.add(text) == added
    if hits is None:
        assert builder.dimension is None
    else:
        assert hits_of(builder.build(), [1.0, 0.0]) == hits


def test_embedding_numbers_round_to_the_nearest_f32():
    builder = _RetrievalDatabaseBuilder("c", "dot_product", "f32")
    builder.add(dumps(batch(chunks=[dict(CHUNK, embedding=[1, 2.5, 3e38])])))
    database = builder.build()
    scores = [database.semantic_search(axis)[0]["score"] for axis in np.eye(3)]
    assert scores == [1.0, 2.5, float(np.float32(3e38))]
    assert float(np.float32(3e38)) != 3e38


R = json.dumps(RECORD)
BAD_BATCHES = [
    ("{}", "invalid type: object, expected an array at line 1 column 1"),
    ("[", "EOF while parsing a value at line 1 column 2"),
    ("[] x", "trailing characters at line 1 column 4"),
    ('["batch"]', "invalid type: string, expected a record batch object or array at line 1 column 2"),
    (f'[{{"record": {R}}}]', "missing field `chunks` at line 1 column 2"),
    ('[{"chunks": []}]', "missing field `record` at line 1 column 2"),
    (f'[{{"record": {R}, "record": {R}, "chunks": []}}]', "duplicate field `record` at line 1 column 88"),
    (f'[{{"record": {R}, "chunks": {{}}}}]', "invalid type: object, expected an array at line 1 column 98"),
    (f'[[{R}, {{}}]]', "invalid length 2, expected a record batch array of 3 elements at line 1 column 2"),
    (f'[[{R}, {{}}, [], 1]]', "invalid length 4, expected a record batch array of 3 elements at line 1 column 2"),
    (f'[{{"record": {R}, "chunks": [["k", "t"]]}}]',
     "invalid length 2, expected a chunk batch array of 3 or 4 elements at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [["k", "t", [1], {{}}, 5]]}}]',
     "invalid length 5, expected a chunk batch array of 3 or 4 elements at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [7]}}]',
     "invalid type: number, expected a chunk batch object or array at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [{{"text": "t", "embedding": [1]}}]}}]',
     "missing field `key` at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "embedding": [1]}}]}}]',
     "missing field `text` at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "text": "t"}}]}}]',
     "missing field `embedding` at line 1 column 99"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "text": "t", "embedding": [1], "embedding": [2]}}]}}]',
     "duplicate field `embedding` at line 1 column 143"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "text": "t", "embedding": [1, "2"]}}]}}]',
     "invalid type: string, expected a number at line 1 column 142"),
    (f'[{{"record": {R}, "chunks": [{{"key": 1, "text": "t", "embedding": [1]}}]}}]',
     "invalid type: number, expected a string at line 1 column 107"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "text": "t", "embedding": [1e400]}}]}}]',
     "number `1e400` is out of range at line 1 column 139"),
    ('[{"record": {"id": "r", "record_type": "T"}, "chunks": []}]', "missing field `fields` at line 1 column 13"),
    ('[{"record": {"id": "r", "record_type": "T", "fields": {"x": {"Int": 1}}}, "chunks": []}]',
     "unknown variant `Int`, expected one of `Null`, `Bool`, `I64`, `F64`, `String`, `List`, `Map` "
     "at line 1 column 62"),
    ('[{"record": {"id": "r", "record_type": "T", "fields": {"x": {"I64": 9223372036854775808}}}, "chunks": []}]',
     "integer `9223372036854775808` is out of range for i64 at line 1 column 69"),
    ('[{"record": {"id": "r", "record_type": "T", "fields": {}, "content": 5}, "chunks": []}]',
     "invalid type: number, expected a string at line 1 column 70"),
    (f'[{{"record": {R}, "projected_metadata": {{"a": {{"String": "x"}}, "a": {{"String": "y"}}}}, "chunks": []}}]',
     "duplicate field `a` at line 1 column 133"),
    (f'[{{"record": {R}, "projected_metadata": {{"a": {{"Text": "x"}}}}, "chunks": []}}]',
     "unknown variant `Text`, expected one of `String`, `Integer`, `Float`, `Boolean`, `TimestampMillis` "
     "at line 1 column 117"),
    (f'[{{"record": {R}, "chunks": [{{"key": "k", "text": "t", "embedding": [1], '
     '"metadata": {"b": {"Integer": 1, "Float": 2}}}]}]',
     "invalid length, expected an object with exactly one member at line 1 column 176"),
    (deep_batch(62, '"Null"'), "recursion limit exceeded at line 1 column 612"),
    # Lines count from 1, columns in bytes from the line's start.
    (f'[\n  {{"record": {R},\n   "chunks": [{{"key": "ключ"}}]}}\n]', "missing field `text` at line 3 column 15"),
    (f'[\n  {{"record": {R},\n   "chunks": [{{"key": "ключ", "text": 5}}]}}\n]',
     "invalid type: number, expected a string at line 3 column 43"),
]


@pytest.mark.parametrize(("text", "reason"), BAD_BATCHES)
def test_bad_batches(text, reason):
    builder = _RetrievalDatabaseBuilder("c", "dot_product", "f32")
    with pytest.raises(ValueError) as caught:
        builder.add(text)
    assert type(caught.value) is ValueError
    assert str(caught.value) == PREFIX + reason
    assert builder.dimension is None
    assert builder.add(dumps(batch())) == [[0]]


@pytest.mark.parametrize("bad_tail", ['{"record": {}}]', '{"chunks": []}', "]"])
def test_a_malformed_text_applies_none_of_its_batches(bad_tail):
    builder = _RetrievalDatabaseBuilder("c", "dot_product", "f32")
    good = dumps(batch(record=r("first")), batch(record=r("pending"), chunks=[]))
    with pytest.raises(ValueError, match=f"^{PREFIX}"):
        builder.add(good[:-1] + ", " + bad_tail)
    assert builder.dimension is None
    # Had the first batch been applied, it would have taken chunk id 0.
    assert builder.add(dumps(batch())) == [[0]]
    assert [hit["document_id"] for hit in builder.build().semantic_search([1, 0])] == ["r1"]


def test_records_json_must_be_a_str():
    builder = _RetrievalDatabaseBuilder("c")
    with pytest.raises(TypeError, match=r"^argument 'records_json': "):
        builder.add(b"[]")


# ------------------------------------------------------------------ life cycle

def test_pending_records_wait_for_the_first_chunks_and_dimension_follows():
    builder = _RetrievalDatabaseBuilder("papers")
    assert builder.dimension is None
    pending = [batch(record=dict(RECORD, id=f"p{i}"), chunks=[]) for i in range(3)]
    assert builder.add(dumps(*pending)) == [[], [], []]
    assert builder.dimension is None
    rng = np.random.default_rng(0)
    vector = rng.standard_normal(384).tolist()
    assert builder.add(dumps(batch(chunks=[dict(CHUNK, embedding=vector)]))) == [[0]]
    assert builder.dimension == 384
    # After the database exists, records without chunks go straight in.
    assert builder.add(dumps(batch(record=dict(RECORD, id="late"), chunks=[]))) == [[]]
    assert builder.upsert_document("doc", "gamma", {"lang": "en"}, vector) == [1]
    database = builder.build()
    assert builder.dimension is None
    assert [hit["document_id"] for hit in database.semantic_search(vector)] == ["r1", "doc"]  # equal scores: smaller chunk id first


def test_builder_construction():
    assert _RetrievalDatabaseBuilder("x" * 128, "DOT_PRODUCT", "binary").dimension is None
    with pytest.raises(tessarin.InvalidIdentityError) as caught:
        _RetrievalDatabaseBuilder("", "no such metric")  # the corpus id is checked first
    assert str(caught.value) == "invalid CorpusId '': must contain 1-128 UTF-8 bytes"
    with pytest.raises(tessarin.InvalidIdentityError):
        _RetrievalDatabaseBuilder("é" * 65)  # 130 bytes
    with pytest.raises(ValueError, match="^unsupported metric 'manhattan'"):
        _RetrievalDatabaseBuilder("c", "manhattan")
    with pytest.raises(ValueError, match="^unsupported encoding 'f64'"):
        _RetrievalDatabaseBuilder("c", encoding="f64")
    with pytest.raises(TypeError, match="^argument 'corpus_id': "):
        _RetrievalDatabaseBuilder(5, metric=7)
    with pytest.raises(TypeError):
        _RetrievalDatabaseBuilder()


def test_upsert_document_errors():
    builder = _RetrievalDatabaseBuilder("c")
    with pytest.raises(TypeError, match="^argument 'document_id': "):
        builder.upsert_document(1, 2, None, "x")
    with pytest.raises(TypeError, match="^argument 'embedding': "):
        builder.upsert_document("d", "t", None, "x")
    with pytest.raises(TypeError, match="^metadata must be a dictionary$"):
        builder.upsert_document("d", "t", None, [1.0])
    with pytest.raises(tessarin.InvalidIdentityError, match="^invalid RecordId '': must contain 1-512 UTF-8 bytes$"):
        builder.upsert_document("", "t", {}, [1.0])
    with pytest.raises(tessarin.TessarinError) as caught:
        builder.upsert_document("d", "t", {}, [])
    assert type(caught.value) is tessarin.TessarinError
    assert str(caught.value) == ("missing embedding: embedding must contain at least one value; pass the vector "
                                 "produced by your embedding model")
    assert builder.upsert_document("d", "t", {}, np.ones(2, dtype=np.float32)) == [0]
    with pytest.raises(tessarin.DimensionMismatchError, match="^invalid vector dimension: expected 2, got 3;"):
        builder.upsert_document("e", "t", {}, [1.0, 2.0, 3.0])
    with pytest.raises(ValueError,
                       match="^argument 'embedding': document 'e': the embedding value at position 1 is NaN;"):
        builder.upsert_document("e", "t", {}, [1.0, float("nan")])


def test_embeddings_beyond_f32_are_refused_before_anything_is_added():
    builder = _RetrievalDatabaseBuilder("c")
    text = dumps(batch(record=r("a")), batch(record=r("b"), chunks=[dict(CHUNK, embedding=[1.0, 1e39])]))
    with pytest.raises(ValueError, match="^argument 'records_json': document 'b', chunk 0: .*position 1 is inf"):
        builder.add(text)
    assert builder.dimension is None


# Batch arrays that fail part-way: (encoding, batches, error class, message start,
# ids searchable once a good batch follows, dimension afterwards).
PART_WAY = [
    ("i8",
     [batch(record=r("a")), batch(record=r("b"), chunks=[dict(CHUNK, embedding=[1, 0, 0])]), batch(record=r("c"))],
     tessarin.DimensionMismatchError, "invalid vector dimension: expected 2, got 3", ["a"], 2),
    ("i8",
     [batch(record=r("a"), chunks=[]), batch(record=r("b"), chunks=[dict(CHUNK, embedding=[])]),
      batch(record=r("c"))],
     tessarin.TessarinError, "missing embedding: embedding must contain", [], None),
    ("i8",
     [batch(record=r("a")), batch(record=r("b"), chunks=[CHUNK, CHUNK]), batch(record=r("c"))],
     tessarin.InvalidIdentityError, "invalid ChunkKey 'k': must be unique within one record generation", ["a"], 2),
    ("binary",
     [batch(record=r("a"), chunks=[]), batch(record=r("b")), batch(record=r("c"))],
     tessarin.UnsupportedFormatError, "unsupported vector encoding 'BinaryQuantized'", None, None),
]


@pytest.mark.parametrize(("encoding", "batches", "error", "message", "kept", "dimension"), PART_WAY)
def test_a_failing_batch_stops_the_array_and_keeps_what_came_before(encoding, batches, error, message, kept,
                                                                    dimension):
    builder = _RetrievalDatabaseBuilder("c", "dot_product", encoding)
    with pytest.raises(error) as caught:
        builder.add(dumps(*batches))
    assert type(caught.value) is error
    assert str(caught.value).startswith(message)
    assert builder.dimension == dimension
    if kept is None:
        # Nothing can ever be stored with this encoding; the builder still builds nothing.
        with pytest.raises(tessarin.TessarinError, match="at least one searchable document is required"):
            builder.build()
        return
    # The batch after the failing one was not applied: its record is not there.
    builder.add(dumps(batch(record=r("z"), chunks=[dict(CHUNK, key="z")])))
    found = {hit["document_id"] for hit in builder.build().semantic_search([1, 0], limit=10)}
    assert found == {*kept, "z"}


# ------------------------------------------------------------------ consumed and closed

def built(records=3, dimension=4, encoding="f32"):
    builder = _RetrievalDatabaseBuilder("c", "cosine", encoding)
    rng = np.random.default_rng(1)
    for i in range(records):
        builder.upsert_document(f"d{i}", f"word{i} shared", {"n": i}, rng.standard_normal(dimension))
    return builder.build()


def test_a_builder_is_consumed_by_its_first_build_whatever_the_outcome():
    empty = _RetrievalDatabaseBuilder("c")
    empty.add(dumps(batch(chunks=[])))
    with pytest.raises(tessarin.TessarinError) as caught:
        empty.build()
    assert str(caught.value) == ("missing embedding: at least one searchable document is required before building "
                                 "a retrieval database")
    for call in (empty.build, lambda: empty.add("[]"), lambda: empty.upsert_document("d", "t", {}, [1.0])):
        with pytest.raises(RuntimeError, match="^retrieval builder has already been consumed$"):
            call()
    # Arguments are converted and batch text parsed before the consumed check.
    with pytest.raises(ValueError, match=f"^{PREFIX}"):
        empty.add("{")
    with pytest.raises(TypeError, match="^metadata must be a dictionary$"):
        empty.upsert_document("d", "t", [], [1.0])
    assert empty.dimension is None

    ready = _RetrievalDatabaseBuilder("c")
    ready.add(dumps(batch()))
    assert type(ready.build()) is _RetrievalDatabase
    with pytest.raises(RuntimeError, match="^retrieval builder has already been consumed$"):
        ready.build()


def test_a_closed_database_refuses_work_after_converting_arguments(tmp_path):
    with pytest.raises(TypeError):
        _RetrievalDatabase()
    database = built()
    assert database.closed is False
    assert database.close() is None
    database.close()
    assert database.closed is True
    closed = "^retrieval database has been closed$"
    for call in (lambda: database.semantic_search([1, 0, 0, 0]),
                 lambda: database.hybrid_search("word1", [1, 0, 0, 0]),
                 lambda: database.save(tmp_path / "x")):
        with pytest.raises(RuntimeError, match=closed):
            call()
    with pytest.raises(TypeError, match="^argument 'embedding': "):
        database.semantic_search("x")
    with pytest.raises(ValueError, match="^invalid query parameter 'alpha'"):
        database.hybrid_search("word1", [1, 0, 0, 0], alpha=2)
    with pytest.raises(TypeError, match="^argument 'path': "):
        database.save(b"bytes")
    assert not (tmp_path / "x").exists()


class Callback:
    """A number whose conversion runs `action` in another thread and waits for it:
    the call converting it holds its borrow meanwhile."""

    def __init__(self, action, value=1):
        self.action, self.value, self.outcome = action, value, None

    def run_elsewhere(self):
        def target():
            try:
                self.outcome = ("returned", self.action())
            except Exception as error:  # noqa: BLE001 - the outcome is what the test checks
                self.outcome = (type(error).__name__, str(error))

        thread = threading.Thread(target=target)
        thread.start()
        thread.join(10)

    def __float__(self):
        self.run_elsewhere()
        return float(self.value)

    def __index__(self):
        self.run_elsewhere()
        return self.value


def test_calls_from_another_thread_while_one_runs():
    builder = _RetrievalDatabaseBuilder("c")
    builder.add(dumps(batch()))
    # During upsert_document (exclusive), shared and exclusive calls fail at once.
    reading = Callback(lambda: builder.dimension)
    writing = Callback(lambda: builder.add("[]"))
    building = Callback(builder.build)
    builder.upsert_document("d", "t", {}, [reading, writing])
    builder.upsert_document("e", "t", {}, [building, 0.5])
    assert reading.outcome == ("RuntimeError", "Already mutably borrowed")
    assert writing.outcome == ("RuntimeError", "Already borrowed")
    assert building.outcome == ("RuntimeError", "Already borrowed")
    assert builder.dimension == 2

    database = builder.build()
    # During a search (shared), other searches, saves and `closed` run; `close` fails.
    searching = Callback(lambda: len(database.semantic_search([1, 0], limit=5)))
    asking = Callback(lambda: database.closed)
    closing = Callback(database.close)
    database.semantic_search([1, 0], limit=searching)
    database.hybrid_search("t", [1, 0], limit=asking, keyword_candidates=closing)
    assert searching.outcome == ("returned", 3)
    assert asking.outcome == ("returned", False)
    assert closing.outcome == ("RuntimeError", "Already borrowed")
    assert database.closed is False


def test_concurrent_searches_share_the_database():
    database = built(records=2000, dimension=64)
    rng = np.random.default_rng(3)
    queries = rng.standard_normal((40, 64)).astype(np.float32)
    expected = [database.semantic_search(q, limit=5) for q in queries]
    results = [None, None]

    def search(slot):
        results[slot] = [database.semantic_search(q, limit=5) for q in queries]

    threads = [threading.Thread(target=search, args=(slot,)) for slot in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == [expected, expected]


# ------------------------------------------------------------------ directories

def test_an_index_directory_loads_as_a_database_with_identical_hits(tmp_path):
    rng = np.random.default_rng(5)
    index = tessarin.Index(16)
    words = "alpha beta gamma delta epsilon zeta".split()
    index.add([{"id": f"doc-{d}", "metadata": {"lang": ["en", "de"][d % 2]},
                "chunks": [{"text": " ".join(words[(d + c) % 6] for c in range(3)),
                            "embedding": rng.standard_normal(16)} for _ in range(2)]}
               for d in range(30)])
    index.delete_document("doc-4")
    index.save(tmp_path / "ix")
    assert _RetrievalDatabase.validate(tmp_path / "ix") is None
    database = _RetrievalDatabase.load(str(tmp_path / "ix"))
    for query in rng.standard_normal((5, 16)):
        assert database.semantic_search(query, limit=8) == index.search(query, limit=8)
        assert (database.semantic_search(query, limit=8, where={"lang": "de"})
                == index.search(query, limit=8, where={"lang": "de"}))
        assert (database.hybrid_search("gamma delta", query, limit=6, alpha=0.3)
                == index.hybrid_search("gamma delta", query, limit=6, alpha=0.3))

    # And back: a database's directory always carries the keyword file and loads as an Index.
    report = database.save(pathlib.Path(tmp_path / "db"))
    assert report["bm25_bytes"] > 0
    assert report["total_bytes"] == sum(value for key, value in report.items() if key != "total_bytes")
    query = rng.standard_normal(16)
    assert tessarin.Index.load(tmp_path / "db").keyword_search("beta") == index.keyword_search("beta")
    assert _RetrievalDatabase.load(tmp_path / "db").semantic_search(query) == index.search(query)


def test_load_and_validate_errors(tmp_path):
    with pytest.raises(tessarin.PersistenceError):
        _RetrievalDatabase.load(tmp_path / "missing")
    with pytest.raises(tessarin.PersistenceError):
        _RetrievalDatabase.validate(tmp_path / "missing")
    with pytest.raises(TypeError, match="^argument 'path': "):
        _RetrievalDatabase.load(b"bytes")
    database = built()
    database.save(tmp_path / "db")
    chunks = next((tmp_path / "db" / ".snapshots").iterdir()) / "chunks.bin"
    data = bytearray(chunks.read_bytes())
    data[-1] ^= 0xFF
    chunks.write_bytes(bytes(data))
    with pytest.raises(tessarin.CorruptIndexError):
        _RetrievalDatabase.validate(tmp_path / "db")
