"""ShardedIndex against one Index holding the same documents, on a local Ray cluster."""

import fcntl
import itertools
import json
import math
import os
import pickle
import random
import re
import shutil
import threading
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'tessarin[ray]')")

from tessarin import (  # noqa: E402
    CorruptIndexError,
    DimensionMismatchError,
    FilterError,
    Index,
    PersistenceError,
    UnsupportedFormatError,
)
from tessarin.distributed import (  # noqa: E402
    MANIFEST_NAME,
    ORDER_FILE,
    ShardedIndex,
    ShardUnavailableError,
    _Shard,
    global_chunk_id,
    shard_of,
)

DIMENSION = 16
WORDS = ["apple", "banana", "cherry", "delta", "echo", "fig", "grape", "hotel", "iris", "juniper"]


@pytest.fixture(scope="module", autouse=True)
def cluster():
    # The workers import tessarin like this process: from the installed package,
    # or from the same PYTHONPATH when testing a build in place.
    ray.init(
        num_cpus=2,
        object_store_memory=80 * 1024 * 1024,
        include_dashboard=False,
        log_to_driver=False,
        runtime_env={"env_vars": {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}},
    )
    yield
    ray.shutdown()


def make_documents(rng, ids, version=0):
    """Documents with chunks of varied texts and random embeddings (for ties, see
    `tied_documents`)."""
    documents = []
    for number, document_id in enumerate(ids):
        chunks = []
        for position in range(rng.randint(1, 3)):
            length = 2 + (number * 3 + position + version * 7) % 23
            words = [rng.choice(WORDS[: rng.randint(2, len(WORDS))]) for _ in range(length)]
            chunks.append({
                "text": f"{document_id}-{position}-v{version} " + " ".join(words),
                "embedding": [rng.uniform(-1, 1) for _ in range(DIMENSION)],
                "metadata": {"position": position},
            })
        documents.append({
            "id": document_id,
            "metadata": {"lang": rng.choice(["en", "de"]), "year": rng.randint(2000, 2005)},
            "chunks": chunks,
        })
    return documents


def comparable(hits):
    """The hits without chunk ids, in order (a list of hit lists likewise)."""
    return [comparable(hit) if isinstance(hit, list) else {key: value for key, value in hit.items() if key != "chunk_id"}
            for hit in hits]


QUERY_RNG = random.Random(99)
EMBEDDINGS = [[QUERY_RNG.uniform(-1, 1) for _ in range(DIMENSION)] for _ in range(3)]
TEXTS = ["apple", "banana cherry", "iris juniper hotel apple", "unknown words", ""]
WHERES = [None, {"lang": "de"}, {"year": {"$gte": -math.inf}}, {"$or": [{"year": 2001}, {"position": 2}]}]


def assert_same_answers(sharded, single):
    assert sharded.dimension == single.dimension
    for count in ("total_chunk_count", "active_chunk_count", "tombstoned_chunk_count"):
        assert getattr(sharded, count) == getattr(single, count), count
    for where in WHERES:
        for limit in (3, 1000):
            for embedding in EMBEDDINGS:
                got = sharded.search(embedding, limit=limit, where=where)
                assert comparable(got) == comparable(single.search(embedding, limit=limit, where=where))
            for text in TEXTS:
                got = sharded.keyword_search(text, limit=limit, where=where)
                assert comparable(got) == comparable(single.keyword_search(text, limit=limit, where=where))
        for alpha, vector_candidates, keyword_candidates in ((0.6, None, None), (0.3, 4, 7), (1.0, 5, 5), (0.0, 5, 9)):
            for text in TEXTS[:3]:
                options = dict(limit=6, where=where, vector_candidates=vector_candidates,
                               keyword_candidates=keyword_candidates, alpha=alpha)
                got = sharded.hybrid_search(text, EMBEDDINGS[0], **options)
                assert comparable(got) == comparable(single.hybrid_search(text, EMBEDDINGS[0], **options))


def chunk_ids_by_text(added_results, documents):
    ids = {}
    for result, document in zip(added_results, documents, strict=True):
        assert result["id"] == document["id"]
        for chunk_id, chunk in zip(result["chunk_ids"], document["chunks"], strict=True):
            ids[chunk["text"]] = chunk_id
    return ids


@pytest.fixture(scope="module")
def pair():
    """A 3-shard index and one Index over the same history: adds, replacements
    (some of them within one call) and deletions."""
    rng = random.Random(7)
    sharded, single = ShardedIndex(DIMENSION, shards=3), Index(DIMENSION)
    ids = [f"doc{number}" for number in range(36)]
    first = make_documents(rng, ids)
    replacements = make_documents(rng, ids[::5], version=1)
    twice = make_documents(rng, ["doc3", "doc3"], version=2)
    chunk_ids = {}
    for batch in (first[:20], first[20:], replacements, twice):
        added = sharded.add(batch)
        assert [entry["id"] for entry in added] == [entry["id"] for entry in single.add(batch)]
        chunk_ids.update(chunk_ids_by_text(added, batch))
    for document_id in ("doc1", "doc7", "doc10", "missing"):
        assert sharded.delete_document(document_id) == single.delete_document(document_id)
    return sharded, single, chunk_ids


def test_every_search_answers_as_one_index(pair):
    sharded, single, _ = pair
    assert sharded.tombstoned_chunk_count > 0
    assert_same_answers(sharded, single)


def test_global_chunk_ids_name_the_shard_and_the_local_chunk(pair):
    sharded, single, chunk_ids = pair
    hits = sharded.keyword_search("apple banana", limit=1000)
    assert hits
    for hit in hits:
        assert hit["chunk_id"] == chunk_ids[hit["text"]]
        assert hit["chunk_id"] % 3 == shard_of(hit["document_id"], 3) == sharded.shard_of(hit["document_id"])
    # Shard 2's local chunk 5 is global chunk 17; ids of one add are the shard's counter.
    assert global_chunk_id(2, 5, 3) == 17
    documents = make_documents(random.Random(1), ["fresh"])
    added = sharded.add(documents)[0]["chunk_ids"]
    single.add(documents)
    shard = shard_of("fresh", 3)
    assert [chunk_id % 3 for chunk_id in added] == [shard] * len(added)
    assert [chunk_id // 3 for chunk_id in added] == list(range(added[0] // 3, added[0] // 3 + len(added)))
    assert sharded.delete_document("fresh") == single.delete_document("fresh") == len(added)


TIE_TEXTS = ["alpha beta", "beta alpha", "alpha", "gamma alpha", "beta gamma gamma"]
TIE_VECTORS = [[1.0, 0.0], [0.5, 0.5], [0.0, 1.0], [-1.0, 0.25]]


def tied_chunk(rng, serial):
    """A text and an embedding from a few, so that scores tie everywhere; the
    metadata tells the chunks apart in the answers."""
    return {"text": rng.choice(TIE_TEXTS), "embedding": rng.choice(TIE_VECTORS) + [0.0] * (DIMENSION - 2),
            "metadata": {"n": next(serial)}}


def tied_documents(rng, ids, serial):
    return [{"id": document_id, "metadata": {"group": rng.randint(0, 1)},
             "chunks": [tied_chunk(rng, serial) for _ in range(rng.randint(1, 3))]} for document_id in ids]


def assert_same_hits(indexes, single, rng):
    """Every search kind with ties at the limits and at the candidate cuts: hit for
    hit, in the same order, on each sharded index and one index."""
    vectors = [rng.choice(TIE_VECTORS) + [0.0] * (DIMENSION - 2), [rng.uniform(-1, 1) for _ in range(DIMENSION)]]
    where = rng.choice([None, {"group": 1}])
    calls = []
    for limit in (1, rng.randint(2, 6), 1000):
        calls += [("search", (vector,), {"limit": limit, "where": where}) for vector in vectors]
        calls.append(("search_batch", (vectors,), {"limit": limit, "where": where}))
        calls.append(("keyword_search", (rng.choice(["alpha", "beta gamma"]),), {"limit": limit, "where": where}))
    for _ in range(4):
        options = {"limit": rng.randint(1, 8), "where": where, "alpha": rng.choice([0.0, 0.6, 1.0]),
                   "vector_candidates": rng.choice([None, 1, 2, 3, 5]),
                   "keyword_candidates": rng.choice([None, 1, 2, 3, 5])}
        calls.append(("hybrid_search", (rng.choice(["alpha", "gamma beta"]), rng.choice(vectors)), options))
    for method, args, kwargs in calls:
        expected = comparable(getattr(single, method)(*args, **kwargs))
        for index in indexes:
            assert comparable(getattr(index, method)(*args, **kwargs)) == expected, (index, method, args, kwargs)


def test_hybrid_candidates_tied_at_the_cut_are_those_of_one_index():
    # Every keyword score ties: one index keeps its first two chunks as keyword
    # candidates, and so must the shards.
    documents = [{"id": f"d{i}", "chunks": [{"text": f"hello world {i}", "embedding": [1.0, float(i), 0.5, 0.1]}]}
                 for i in range(10)]
    single, sharded = Index(4), ShardedIndex(4, shards=2)
    single.add(documents)
    sharded.add(documents)
    options = {"limit": 10, "vector_candidates": 2, "keyword_candidates": 2}
    expected = single.hybrid_search("hello", [1.0, 0.0, 0.0, 0.0], **options)
    assert [hit["document_id"] for hit in expected] == ["d0", "d1"]
    assert comparable(sharded.hybrid_search("hello", [1.0, 0.0, 0.0, 0.0], **options)) == comparable(expected)


def test_ties_break_as_in_one_index_through_changes_saves_and_loads(tmp_path):
    """Random histories of adds (also through `add_arrays`), replacements,
    deletions and compactions over a few tied texts and embeddings, with a save and
    load half-way whose shard reuses local chunk ids afterwards."""
    rng, serial = random.Random(2024), itertools.count()
    single = Index(DIMENSION)
    indexes = [ShardedIndex(DIMENSION, shards=2), ShardedIndex(DIMENSION, shards=3)]
    ids = [f"t{n}" for n in range(24)]

    def on_all(change):
        answers = [change(index) for index in (single, *indexes)]
        assert all(answer == answers[0] for answer in answers if not isinstance(answer, list)), answers

    for trial in range(30):
        if rng.random() < 0.3:
            chunks = [tied_chunk(rng, serial) for _ in range(rng.randint(1, 5))]
            arrays = ([rng.choice(ids) for _ in chunks], [chunk["text"] for chunk in chunks],
                      np.array([chunk["embedding"] for chunk in chunks], dtype=np.float32),
                      [chunk["metadata"] for chunk in chunks])
            on_all(lambda index: index.add_arrays(*arrays))
        documents = tied_documents(rng, rng.sample(ids, rng.randint(1, 6)), serial)
        on_all(lambda index: index.add(documents))
        if rng.random() < 0.3:
            document_id = rng.choice(ids)
            on_all(lambda index: index.delete_document(document_id))
        if rng.random() < 0.15:
            on_all(lambda index: index.compact()["chunks_removed"])
        if trial == 15:
            # The last document's chunks compacted away: after the load its shard's
            # counter starts below their ids again.
            on_all(lambda index: index.delete_document(documents[-1]["id"]))
            on_all(lambda index: index.compact()["chunks_removed"])
            indexes[1].save(tmp_path / "tied")
            indexes[1] = ShardedIndex.load(tmp_path / "tied")
        assert_same_hits(indexes, single, rng)


# Each call on both, with the exception class and message that must agree.
BAD_CALLS = [
    ("search", (EMBEDDINGS[0][:3],), {}),
    ("search", (EMBEDDINGS[0],), {"limit": -1}),
    ("search", (EMBEDDINGS[0],), {"where": {"year": {"$gte": "x"}}}),
    ("search", (EMBEDDINGS[0],), {"where": {"$and": 5}}),
    ("keyword_search", (5,), {}),
    ("keyword_search", ("apple",), {"limit": "x"}),
    ("hybrid_search", ("apple", EMBEDDINGS[0]), {"alpha": 1.5}),
    ("hybrid_search", ("apple", EMBEDDINGS[0][:2]), {}),
    ("hybrid_search", ("apple", EMBEDDINGS[0]), {"where": {"lang": {"$gte": True}}}),
    ("add", ("not a list",), {}),
    ("add", ([{"chunks": []}],), {}),
    ("add", ([{"id": 5, "chunks": []}],), {}),
    ("add", ([["not a dict"]],), {}),
    ("add", ([{"id": "bad", "chunks": [{"text": "t", "embedding": [1.0]}]}],), {}),
    ("add", ([{"id": "bad", "chunks": [{"text": "t", "embedding": [math.nan] * DIMENSION}]}],), {}),
    ("add", ([{"id": "", "chunks": []}],), {}),
    ("delete_document", (5,), {}),
    ("save", (b"/tmp/bytes-path",), {}),
]


@pytest.mark.parametrize(("method", "args", "kwargs"), BAD_CALLS, ids=lambda value: str(value)[:40])
def test_errors_are_the_index_errors(pair, method, args, kwargs):
    sharded, single, _ = pair
    with pytest.raises(Exception) as expected:
        getattr(single, method)(*args, **kwargs)
    with pytest.raises(type(expected.value)) as got:
        getattr(sharded, method)(*args, **kwargs)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)
    if isinstance(expected.value, FilterError | DimensionMismatchError):
        assert "shard" not in str(got.value)


class Fresh:
    """An argument made anew for each call (an iterator is used up by the first)."""

    def __init__(self, make):
        self.make = make


def argument_calls():
    """Calls with arguments that work on one index or fail there (some of them
    could not even travel to a shard)."""
    vector, text = EMBEDDINGS[0], "apple banana"
    for limit in (0, 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, True, 2.5, "3", None, np.int64(4),
                  np.uint64(2**63)):
        yield "search", (vector,), {"limit": limit}
        yield "search_batch", (EMBEDDINGS,), {"limit": limit}
        yield "keyword_search", (text,), {"limit": limit}
        yield "hybrid_search", (text, vector), {"limit": limit}
        yield "hybrid_search", (text, vector), {"limit": 8, "vector_candidates": limit, "keyword_candidates": 3}
        yield "hybrid_search", (text, vector), {"limit": 8, "keyword_candidates": limit}
    for alpha in (0.0, -0.0, 1.0, 0.25, 1.0000001, -1e-9, math.nan, math.inf, "0.5", None, True, np.float32(0.5),
                  10**400):
        yield "hybrid_search", (text, vector), {"alpha": alpha, "limit": 20}
    for embedding in (tuple(vector), np.array(vector, dtype=np.float32), np.array(vector), vector[:5], [], None,
                      "x" * DIMENSION, [1] * DIMENSION, [True] * DIMENSION, [math.inf] + vector[1:], [0.0] * DIMENSION,
                      Fresh(lambda: iter(vector)), [2.0**200] * DIMENSION, threading.Lock()):
        yield "search", (embedding,), {}
        yield "hybrid_search", (text, embedding), {}
    for query in ("", None, b"apple", 5, "APPLE Banana!", "\ud800", "apple " * 300):
        yield "keyword_search", (query,), {}
        yield "hybrid_search", (query, vector), {}
    for where in ({}, [], "lang", {"lang": None}, {"lang": {"$in": []}}, {"$not": {"lang": "en"}}, {"year": 2**64},
                  {"year": {"$gt": 2001.5}}, {"lang": {"$eq": ["en"]}}, {"lang": threading.Lock()}):
        yield "search", (vector,), {"where": where}
        yield "keyword_search", ("apple",), {"where": where}
        yield "hybrid_search", (text, vector), {"where": where}
    for batch in ([], np.zeros((0, DIMENSION), np.float32), np.array(EMBEDDINGS), np.array(EMBEDDINGS, np.float16),
                  [vector, vector[:3]], [vector, [math.nan] * DIMENSION], np.zeros((2, 3)), vector, None):
        yield "search_batch", (batch,), {}
    for document_id in ("missing", "", "\ud800", 5, None):
        yield "delete_document", (document_id,), {}


def answer_or_error(call):
    try:
        return "ok", comparable(call())
    except Exception as error:  # noqa: BLE001 - compared below
        return type(error), str(error)


def test_every_argument_answers_or_fails_as_one_index(pair):
    sharded, single, _ = pair
    differences = []
    for method, args, kwargs in argument_calls():
        def call(index, method=method, args=args, kwargs=kwargs):
            made = [arg.make() if isinstance(arg, Fresh) else arg for arg in args]
            answer = getattr(index, method)(*made, **kwargs)
            return answer if isinstance(answer, list) else [{"value": answer}]
        expected, got = answer_or_error(lambda: call(single)), answer_or_error(lambda: call(sharded))
        if got != expected:
            differences.append((method, args, kwargs, expected, got))
    assert differences == []


def test_search_batch_is_one_search_per_query_in_one_call_per_shard(pair, monkeypatch):
    sharded, single, _ = pair
    calls = []
    read_all = sharded._read_all
    monkeypatch.setattr(sharded, "_read_all", lambda request: calls.append(request[0]) or read_all(request))
    for batch in (EMBEDDINGS, np.array(EMBEDDINGS, dtype=np.float64)):
        for where in WHERES:
            for limit in (2, 1000):
                calls.clear()
                got = sharded.search_batch(batch, limit=limit, where=where)
                assert calls == ["batch"]
                assert comparable(got) == comparable(single.search_batch(batch, limit=limit, where=where))
                assert got == [sharded.search(query, limit=limit, where=where) for query in EMBEDDINGS]


def test_add_arrays_is_index_add_arrays():
    """The arrays `Index.add_arrays` takes, good and bad, on a sharded index and on
    one index: the same errors, what stays stored and the same answers after."""
    sharded, single = ShardedIndex(DIMENSION, shards=3), Index(DIMENSION)
    rng = np.random.default_rng(5)
    rows = rng.uniform(-1, 1, (12, DIMENSION))
    ids = [f"a{n % 9}" for n in range(12)]  # replacements within the call too
    texts = [f"{WORDS[n % 10]} {WORDS[(n * 3) % 10]} row{n}" for n in range(12)]
    metadata = [{"lang": "en", "year": 2000 + n % 4} if n % 3 else None for n in range(12)]
    spoiled = np.array(rows, dtype=np.float32)
    spoiled[7, 2] = math.nan
    calls = [
        ((ids, texts, rows.astype(np.float32)), {}),
        ((tuple(ids[:5]), texts[:5], rows[:5], metadata[:5]), {}),  # float64 rows, converted
        ((ids, texts, np.asfortranarray(rows[:, ::-1])), {}),
        ((ids, texts, rows.astype(np.float16), metadata), {"progress": True}),
        ((ids[:3] + [""] + ids[4:], texts, rows), {}),  # the engine stops at the fourth
        ((ids[:6] + ["x" * 300] + ids[7:], texts, rows, metadata), {}),
        ((ids, texts, spoiled), {}),  # not finite: nothing stored
        ((ids, texts[:11], rows), {}),
        ((ids, texts, rows.tolist()), {}),
        ((ids, texts, rows[:, :3]), {}),
        ((ids, texts, rows, "m" * 12), {}),
        (([], [], np.zeros((0, DIMENSION), np.float32)), {}),
        ((ids, texts, rows), {"progress": "yes"}),
    ]
    for args, kwargs in calls:
        expected = answer_or_error(lambda: [{"ids": single.add_arrays(*args, **kwargs)}])
        got = sharded.add_arrays(*args, **kwargs) if expected[0] == "ok" else None
        if expected[0] == "ok":
            assert len(got) == len(expected[1][0]["ids"])
            assert [chunk_id % 3 for chunk_id in got] == [shard_of(document_id, 3) for document_id in args[0]]
        else:
            assert answer_or_error(lambda: sharded.add_arrays(*args, **kwargs)) == expected, (args, kwargs)
        assert sharded.total_chunk_count == single.total_chunk_count, (args, kwargs)
        assert comparable(sharded.search(EMBEDDINGS[1], limit=100)) == comparable(
            single.search(EMBEDDINGS[1], limit=100)), (args, kwargs)
    assert_same_answers(sharded, single)
    # The ids returned are the chunks' global ids.
    added = sharded.add_arrays(["last"], ["unique words here"], rows[:1].astype(np.float32))
    assert [hit["chunk_id"] for hit in sharded.keyword_search("unique")] == added


def _wrong_dimension(document):
    document["chunks"][0]["embedding"] = [1.0, 2.0]


def _empty_id(document):
    document["id"] = ""


def _bad_field_name(document):
    document["metadata"] = {"1abc": True}


def _nan_embedding(document):
    document["chunks"][-1]["embedding"] = [math.nan] * DIMENSION


def _id_not_text(document):
    document["id"] = 17


def _no_chunks_key(document):
    del document["chunks"]


# Checks of the engine (the documents before the failing one are stored) and
# conversions (a failure anywhere stores nothing).
SPOILERS = [_wrong_dimension, _empty_id, _bad_field_name, _nan_embedding, _id_not_text, _no_chunks_key]


def test_a_failing_add_stores_what_one_index_stores():
    """A batch spread over every shard with bad documents at several positions:
    the same error, and afterwards the same documents, as one Index."""
    sharded, single = ShardedIndex(DIMENSION, shards=3), Index(DIMENSION)
    rng = random.Random(11)
    base = make_documents(rng, [f"base{n}" for n in range(6)])
    sharded.add(base)
    single.add(base)
    for case, (spoil, positions) in enumerate(itertools.product(SPOILERS, [(0,), (5,), (11,), (4, 9)])):
        # Replacements of stored documents too, so a wrongly applied one shows.
        ids = [f"c{case}-{n}" for n in range(10)] + ["base1", "base4"]
        batch = make_documents(rng, ids, version=case + 1)
        assert len({shard_of(document_id, 3) for document_id in ids[6:]}) > 1
        for position in positions:
            spoil(batch[position])
        with pytest.raises(Exception) as expected:
            single.add(batch)
        with pytest.raises(type(expected.value)) as got:
            sharded.add(batch)
        assert str(got.value) == str(expected.value), (spoil.__name__, positions)
        for count in ("total_chunk_count", "active_chunk_count"):
            assert getattr(sharded, count) == getattr(single, count), (spoil.__name__, positions)
        assert comparable(sharded.search(EMBEDDINGS[1], limit=10_000)) == comparable(
            single.search(EMBEDDINGS[1], limit=10_000)
        ), (spoil.__name__, positions)
    # A conversion failure late in the batch outweighs an engine failure early on.
    batch = make_documents(rng, [f"late{n}" for n in range(8)])
    _wrong_dimension(batch[1])
    _nan_embedding(batch[6])
    with pytest.raises(ValueError, match="finite") as got:
        sharded.add(batch)
    with pytest.raises(ValueError, match=re.escape(str(got.value))):
        single.add(batch)
    assert sharded.total_chunk_count == single.total_chunk_count
    assert sharded.add([]) == single.add([]) == []


def test_a_change_between_two_searches_is_seen():
    """Keyword statistics kept from an earlier search must not outlive a change of
    any shard: every kind of change, then the same searches again."""
    sharded, single = ShardedIndex(DIMENSION, shards=3), Index(DIMENSION)
    rng = random.Random(21)
    documents = make_documents(rng, [f"k{n}" for n in range(12)])
    sharded.add(documents)
    single.add(documents)
    apple_heavy = [{"id": "extra", "chunks": [{"text": "apple apple apple fig", "embedding": EMBEDDINGS[2]}]}]
    changes = [
        lambda index: index.add(apple_heavy),  # one shard's statistics only
        lambda index: index.add(make_documents(random.Random(4), ["k3", "k8"], version=5)),
        lambda index: index.delete_document("extra"),
        lambda index: index.delete_document("k5"),
        lambda index: index.compact(),
    ]

    def same_searches():
        for text in ("apple", "fig banana", "apple"):
            for where in (None, {"lang": "en"}):
                got = sharded.keyword_search(text, limit=50, where=where)
                assert comparable(got) == comparable(single.keyword_search(text, limit=50, where=where))
            got = sharded.hybrid_search(text, EMBEDDINGS[2], limit=8, keyword_candidates=20)
            assert comparable(got) == comparable(single.hybrid_search(text, EMBEDDINGS[2], limit=8,
                                                                      keyword_candidates=20))

    same_searches()
    for change in changes:
        change(sharded)
        change(single)
        same_searches()


class Unpicklable(str):
    """A text the index reads like any other, which cannot travel to a shard."""

    def __reduce__(self):
        raise TypeError("cannot pickle this text")


def test_compiled_reads_answer_as_one_index(pair, tmp_path):
    """Searches through the compiled graph, from one thread and from several at
    once (those share the graph with ordinary calls), with changes in between."""
    sharded, single, _ = pair
    compiled = ShardedIndex(DIMENSION, shards=3, compiled_reads=True)
    try:
        assert compiled._graph is not None
        history = make_documents(random.Random(7), [f"doc{n}" for n in range(40)])
        compiled.add(history)
        reference = Index(DIMENSION)
        reference.add(history)
        assert_same_answers(compiled, reference)
        compiled.delete_document("doc3")
        reference.delete_document("doc3")
        errors = []

        def searches(seed):
            try:
                rng = random.Random(seed)
                for _ in range(15):
                    text = rng.choice(TEXTS)
                    assert comparable(compiled.keyword_search(text, limit=20)) == comparable(
                        reference.keyword_search(text, limit=20))
                    assert comparable(compiled.search(EMBEDDINGS[1], limit=7)) == comparable(
                        reference.search(EMBEDDINGS[1], limit=7))
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        workers = [threading.Thread(target=searches, args=(seed,)) for seed in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert errors == []
        assert compiled._graph is not None  # still in use after the concurrent searches
        # Errors come back through the graph as through ordinary calls.
        for method, args, kwargs in BAD_CALLS[:9]:
            with pytest.raises(Exception) as expected:
                getattr(single, method)(*args, **kwargs)
            with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
                getattr(compiled, method)(*args, **kwargs)
        # A request the graph cannot carry ends it; the call fails as an ordinary one.
        with pytest.raises(TypeError, match="pickle"):
            compiled.search(EMBEDDINGS[0], where={"lang": Unpicklable("en")})
        assert compiled._graph is None
        assert comparable(compiled.search(EMBEDDINGS[0], limit=100)) == comparable(
            reference.search(EMBEDDINGS[0], limit=100))
        compiled.save(tmp_path / "compiled")
        loaded = ShardedIndex.load(tmp_path / "compiled", compiled_reads=True)
        try:
            assert loaded._graph is not None
            assert comparable(loaded.keyword_search("apple", limit=100)) == comparable(
                reference.keyword_search("apple", limit=100))
        finally:
            loaded.close()
        assert loaded._graph is None
    finally:
        compiled.close()


def test_a_shard_scores_only_with_statistics_of_its_current_version():
    shard = _Shard(DIMENSION, "cosine", "i8", 1)
    assert shard.add("add", (make_documents(random.Random(2), ["a", "b"]),), [1, 2])[0] == "ok"
    stale, version, part = shard.read(("keyword", "apple banana", 5, None, None, None))
    assert stale == "stale" and part["chunk_count"] == shard.counts()[1][1]
    statistics = {"chunk_count": 100, "total_length": 900, "document_frequencies": {"apple": 3, "banana": 4}}
    assert shard.read(("keyword", "apple banana", 5, None, statistics, (None, version)))[0] == "ok"
    assert shard.read(("hybrid", "apple", EMBEDDINGS[0], 5, None, None, None, 0.5, statistics, (0, version)))[0] == "ok"
    # Any change, a failed one too, makes the statistics taken before it stale.
    for change in (lambda: shard.call("delete_document", ("missing",), {}),
                   lambda: shard.add("add", ([{"id": "", "chunks": []}],), [3]),
                   lambda: shard.call("compact", (), {})):
        change()
        outcome = shard.read(("keyword", "apple banana", 5, None, statistics, (None, version)))
        assert outcome[0] == "stale" and outcome[1] != version
        version = outcome[1]
    # Unchecked statistics are used as they are.
    assert shard.read(("keyword", "apple banana", 5, None, statistics, None))[0] == "ok"


def test_construction_is_checked_before_any_actor_starts():
    for arguments, error in (((4, "euclidean"), ValueError), ((4, "cosine", "binary"), UnsupportedFormatError),
                             ((-1,), OverflowError)):
        with pytest.raises(error) as expected:
            Index(*arguments)
        with pytest.raises(error, match=re.escape(str(expected.value))):
            ShardedIndex(*arguments, shards=2)
    with pytest.raises(ValueError, match="shards must be at least 1"):
        ShardedIndex(4, shards=0)


def test_save_and_load_keep_answers_and_ids(pair, tmp_path):
    sharded, single, chunk_ids = pair
    report = sharded.save(tmp_path / "saved")
    assert report["total_bytes"] == sum(value for key, value in report.items() if key != "total_bytes")
    manifest = json.loads((tmp_path / "saved" / MANIFEST_NAME).read_text())
    assert manifest["shard_count"] == 3
    names = [shard["directory"] for shard in manifest["shards"]]
    assert [re.fullmatch(r"shard-(\d{4})-[0-9a-f]{16}", name).group(1) for name in names] == ["0000", "0001", "0002"]
    # Each shard is an ordinary index directory.
    assert sum(Index.load(tmp_path / "saved" / name).total_chunk_count for name in names) == sharded.total_chunk_count
    ShardedIndex.validate(tmp_path / "saved")
    # A second save publishes directories of its own and removes the first one's;
    # while another sharded save holds the lock, a save fails and changes nothing.
    sharded.save(tmp_path / "saved")
    manifest = json.loads((tmp_path / "saved" / MANIFEST_NAME).read_text())
    names = [shard["directory"] for shard in manifest["shards"]]
    assert sorted(os.listdir(tmp_path / "saved")) == sorted([".shards.lock", MANIFEST_NAME, *names])
    with open(tmp_path / "saved" / ".shards.lock") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(PersistenceError, match="another sharded save may already be running"):
            sharded.save(tmp_path / "saved")
    with pytest.raises(TypeError, match="argument 'include_bm25'"):
        sharded.save(tmp_path / "saved", include_bm25="yes")
    assert json.loads((tmp_path / "saved" / MANIFEST_NAME).read_text()) == manifest
    assert sorted(os.listdir(tmp_path / "saved")) == sorted([".shards.lock", MANIFEST_NAME, *names])

    loaded = ShardedIndex.load(tmp_path / "saved")
    assert loaded.shard_count == 3
    assert_same_answers(loaded, single)
    before = sharded.keyword_search("apple", limit=1000)
    assert [hit["chunk_id"] for hit in loaded.keyword_search("apple", limit=1000)] == [
        hit["chunk_id"] for hit in before
    ]
    assert all(hit["chunk_id"] == chunk_ids[hit["text"]] for hit in before)

    # The loaded index goes on as the original: a replacement lands on the old
    # version's shard, and compaction agrees with one index's.
    documents = make_documents(random.Random(3), ["doc4", "doc20"], version=3)
    loaded.add(documents)
    single.add(documents)
    assert loaded.compact()["chunks_removed"] == single.compact()["chunks_removed"] > 0
    assert_same_answers(loaded, single)

    # A save from before the add order was kept still loads; its chunks come first.
    shutil.copytree(tmp_path / "saved", tmp_path / "old")
    old_manifest = dict(manifest, version=1, shards=[
        {"directory": shard["directory"], "index_manifest_sha256": shard["index_manifest_sha256"]}
        for shard in manifest["shards"]])
    (tmp_path / "old" / MANIFEST_NAME).write_text(json.dumps(old_manifest))
    old = ShardedIndex.load(tmp_path / "old")
    assert sorted(hit["chunk_id"] for hit in old.search(EMBEDDINGS[0], limit=1000)) == sorted(
        hit["chunk_id"] for hit in sharded.search(EMBEDDINGS[0], limit=1000))
    text = old.keyword_search("apple", limit=1)[0]["text"]
    old.add([{"id": "later", "chunks": [{"text": text, "embedding": EMBEDDINGS[0]}]}])
    tied = [hit["document_id"] for hit in old.keyword_search("apple", limit=1000) if hit["text"] == text]
    assert len(tied) == 2 and tied[1] == "later"

    # An add-order file changed after the save.
    order_file = tmp_path / "saved" / names[2] / ORDER_FILE
    order_file.write_bytes(order_file.read_bytes()[:-1] + b"\xff")
    for check in (ShardedIndex.validate, ShardedIndex.load):
        with pytest.raises(CorruptIndexError, match=f"shard 2: .*{ORDER_FILE} is not the file"):
            check(tmp_path / "saved")

    # A shard saved again after the sharded save no longer matches the manifest.
    Index.load(tmp_path / "saved" / names[1]).save(tmp_path / "saved" / names[1])
    with pytest.raises(CorruptIndexError, match=f"shard 1: .*{names[1]}"):
        ShardedIndex.validate(tmp_path / "saved")
    with pytest.raises(CorruptIndexError, match=f"shard 1: .*{names[1]}"):
        ShardedIndex.load(tmp_path / "saved")
    # A shard saved again between that check and its actor's load: the actor checks too.
    shard = _Shard(DIMENSION, "cosine", "i8")
    digests = [(entry["index_manifest_sha256"], entry["add_order_sha256"]) for entry in manifest["shards"]]
    assert shard.load(str(tmp_path / "saved" / names[0]), *digests[0])[0] == "ok"
    outcome = shard.load(str(tmp_path / "saved" / names[1]), *digests[1])
    assert outcome[2] == "CorruptIndexError" and "is not the snapshot" in outcome[4]


def write_manifest(directory, **changes):
    content = {"format": "tessarin-sharded-index", "version": 1, "chunk_id_scheme": "local_id * shard_count + shard",
               "dimension": 4, "metric": "cosine", "encoding": "i8", "shard_count": 1,
               "shards": [{"directory": "shard-0000", "index_manifest_sha256": "0" * 64}]}
    content.update(changes)
    directory.mkdir(exist_ok=True)
    (directory / MANIFEST_NAME).write_text(json.dumps(content))


@pytest.mark.parametrize(("changes", "message"), [
    ({"format": "other"}, "'format' is not 'tessarin-sharded-index'"),
    ({"version": 3}, "unsupported version 3 (expected 2)"),
    ({"version": 2}, "shard 0 has no valid 'add_order_sha256'"),
    ({"shard_count": 2}, "1 shards listed for a shard count of 2"),
    ({"shard_count": True}, "'shard_count' must be a int"),
    ({"shards": [{"directory": "../x", "index_manifest_sha256": "0" * 64}]}, "shard 0 has no valid directory"),
    ({"shards": [{"directory": "a", "index_manifest_sha256": "xyz"}]}, "shard 0 has no valid 'index_manifest"),
    ({"metric": "euclidean"}, "index settings refused: unsupported metric"),
    ({"chunk_id_scheme": "shard * 2**48 + local_id"}, "unknown chunk id scheme"),
])
def test_manifest_errors(tmp_path, changes, message):
    write_manifest(tmp_path, **changes)
    with pytest.raises(UnsupportedFormatError, match=f"invalid sharded index manifest .*{MANIFEST_NAME}: .*"):
        ShardedIndex.validate(tmp_path)
    with pytest.raises(UnsupportedFormatError) as caught:
        ShardedIndex.load(tmp_path)
    assert message in str(caught.value)


def test_missing_or_unreadable_manifest(tmp_path):
    with pytest.raises(PersistenceError, match=f"cannot read the sharded index manifest .*{MANIFEST_NAME}"):
        ShardedIndex.load(tmp_path / "nowhere")
    (tmp_path / MANIFEST_NAME).write_text("{not json")
    with pytest.raises(UnsupportedFormatError, match="not JSON"):
        ShardedIndex.validate(tmp_path)
    write_manifest(tmp_path)  # names a shard directory that does not exist
    with pytest.raises(PersistenceError, match="shard 0: cannot read"):
        ShardedIndex.validate(tmp_path)
    with pytest.raises(PersistenceError, match="shard 0: cannot read"):
        ShardedIndex.load(tmp_path)


def _wait_for_exit(pid: int) -> None:
    """Waits until process `pid` (on this machine) has exited: gone, or a zombie."""
    for _ in range(600):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return
        if state in ("Z", "X"):
            return
        time.sleep(0.05)
    pytest.fail(f"the killed actor's process {pid} is still running")


@pytest.mark.parametrize("compiled_reads", [False, True])
def test_a_dead_shard_fails_every_call_naming_it(compiled_reads):
    sharded = ShardedIndex(DIMENSION, shards=2, compiled_reads=compiled_reads)
    sharded.add(make_documents(random.Random(5), [f"d{n}" for n in range(6)]))
    assert len(sharded.search(EMBEDDINGS[0], limit=100)) == sharded.active_chunk_count
    sharded.keyword_search("apple")  # statistics kept: the next keyword search is one round trip
    pid = ray.get(sharded._actors[1].__ray_call__.remote(lambda shard: os.getpid()))
    ray.kill(sharded._actors[1], no_restart=True)
    for _ in range(600):  # until the kill has taken effect (ray.kill does not wait)
        try:
            ray.get(sharded._actors[1].counts.remote())
        except ray.exceptions.RayActorError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the killed actor still answers")
    # Ray reports the actor dead before its process has exited, and until then the
    # process can still answer a compiled graph's read (a complete, genuine answer).
    _wait_for_exit(pid)
    calls = [
        lambda: sharded.search(EMBEDDINGS[0]),
        lambda: sharded.keyword_search("apple"),
        lambda: sharded.hybrid_search("apple", EMBEDDINGS[0]),
        lambda: sharded.active_chunk_count,
        lambda: sharded.compact(),
    ]
    for call in calls:
        with pytest.raises(ShardUnavailableError, match="shard 1 of 2 is unavailable") as caught:
            call()
        assert caught.value.shard == 1
    assert sharded._graph is None  # a compiled graph ends with its first failure
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (type(copy), str(copy), copy.shard) == (ShardUnavailableError, str(caught.value), 1)
    # Documents of the live shard still go there; those of the dead one fail.
    live = next(f"x{n}" for n in range(100) if shard_of(f"x{n}", 2) == 0)
    dead = next(f"x{n}" for n in range(100) if shard_of(f"x{n}", 2) == 1)
    assert sharded.delete_document(live) == 0
    with pytest.raises(ShardUnavailableError, match="shard 1 of 2"):
        sharded.delete_document(dead)


def test_documents_as_stored_agree_with_one_index():
    """get, chunks, count, delete_documents, update_metadata, len and in, on a
    sharded index and one Index through the same history."""
    rng = random.Random(29)
    sharded, single = ShardedIndex(DIMENSION, shards=3), Index(DIMENSION)
    ids = [f"doc{number}" for number in range(24)]
    for batch in (make_documents(rng, ids), make_documents(rng, ids[::3], version=1)):
        sharded.add(batch)
        single.add(batch)

    def same(where=None):
        asked = ids[::2] + ["missing", ids[0]]
        got, expected = sharded.get(asked, include_embeddings=True), single.get(asked, include_embeddings=True)
        assert [{**d, "chunks": comparable(d["chunks"])} for d in got] == \
            [{**d, "chunks": comparable(d["chunks"])} for d in expected]
        for document in got:  # global ids name the same chunks
            for chunk in document["chunks"]:
                shard = chunk["chunk_id"] % sharded.shard_count
                assert shard == shard_of(document["id"], sharded.shard_count)
        # Chunks come in global chunk id order, each shard's in the order added.
        listed = sharded.chunks(where)
        assert [chunk["chunk_id"] for chunk in listed] == sorted(chunk["chunk_id"] for chunk in listed)
        key = lambda chunk: chunk["text"]  # noqa: E731 - texts are unique
        assert sorted(comparable(listed), key=key) == sorted(comparable(single.chunks(where)), key=key)
        pages = [sharded.chunks(where, limit=4, offset=start) for start in range(0, len(listed) + 4, 4)]
        assert sum(pages, []) == listed
        assert sharded.count(where) == single.count(where) == len(listed)
        assert len(sharded) == len(single)
        assert [document_id in sharded for document_id in ids + [5]] == [document_id in single for document_id in ids + [5]]

    for where in (None, {"lang": "de"}, {"position": {"$gte": 1}}):
        same(where)
    assert sharded.delete_documents(["doc1", "doc4", "missing"]) == single.delete_documents(["doc1", "doc4", "missing"])
    assert sharded.delete_documents(where={"year": 2003}) == single.delete_documents(where={"year": 2003})
    for document_id in ("doc0", "doc6"):
        if document_id in single:
            sharded.update_metadata(document_id, {"lang": "fr"})
            single.update_metadata(document_id, {"lang": "fr"})
    same({"lang": "fr"})
    same()
    with pytest.raises(KeyError, match="no document 'missing' in the index"):
        sharded.update_metadata("missing", {})
    with pytest.raises(TypeError, match="exactly one of document_ids and where"):
        sharded.delete_documents()
    with pytest.raises(FilterError):
        sharded.count({"year": {"$gte": "a"}})


# -- live directories and restarted shards


def _pid(actor):
    return ray.get(actor.__ray_call__.remote(lambda shard: os.getpid()))


def kill_and_wait(actor):
    """Kills a shard's actor for Ray to restart, and waits until its process is gone,
    so that no call reaches it any more."""
    pid = _pid(actor)
    ray.kill(actor, no_restart=False)
    _wait_for_exit(pid)
    return pid


class HeldRestart:
    """Kills a live shard's actor and holds its directory's lock meanwhile, so that the
    restarted actor waits in its reopening until `release()`."""

    def __init__(self, sharded, number, directory):
        names = json.loads((directory / MANIFEST_NAME).read_text())["shards"]
        self._file = open(directory / names[number]["directory"] / ".save.lock", "rb")  # noqa: SIM115
        self._held = threading.Event()
        # Waits for the lock from before the kill: it comes free when the old process
        # ends, before a new one can have started and asked for it.
        self._thread = threading.Thread(target=self._take)
        self._thread.start()
        self.old_pid = kill_and_wait(sharded._actors[number])
        assert self._held.wait(60), "the killed shard's lock never came free"

    def _take(self):
        fcntl.flock(self._file, fcntl.LOCK_EX)
        self._held.set()

    def release(self):
        self._thread.join()
        self._file.close()


def test_a_live_directory_keeps_every_change_through_kills_and_reopens(tmp_path):
    """A random history of every change over tied texts and embeddings on a live
    3-shard index, with shards killed (and restarted by Ray) between changes, a
    checkpoint and a reopen half-way: it answers as one Index through it all, also
    after the last reopen, and `load` reads the last checkpoint."""
    rng, serial = random.Random(31), itertools.count()
    path = tmp_path / "live"
    single = Index(DIMENSION)
    live = ShardedIndex.open(path, DIMENSION, shards=3)
    ids = [f"t{n}" for n in range(20)]

    for trial in range(16):
        documents = tied_documents(rng, rng.sample(ids, rng.randint(1, 5)), serial)
        assert [entry["id"] for entry in live.add(documents)] == [entry["id"] for entry in single.add(documents)]
        if rng.random() < 0.4:
            chunks = [tied_chunk(rng, serial) for _ in range(rng.randint(1, 4))]
            arrays = ([rng.choice(ids) for _ in chunks], [chunk["text"] for chunk in chunks],
                      np.array([chunk["embedding"] for chunk in chunks], dtype=np.float32),
                      [chunk["metadata"] for chunk in chunks])
            assert len(live.add_arrays(*arrays)) == len(single.add_arrays(*arrays))
        change = rng.choice(["delete_document", "delete_documents", "where", "update_metadata", "compact"])
        document_id = rng.choice(ids)
        if change == "delete_document":
            assert live.delete_document(document_id) == single.delete_document(document_id)
        elif change == "delete_documents":
            assert live.delete_documents([document_id, "missing"]) == single.delete_documents([document_id, "missing"])
        elif change == "where":
            where = {"group": rng.randint(0, 1), "n": {"$lte": next(serial) // 2}}
            assert live.delete_documents(where=where) == single.delete_documents(where=where)
        elif change == "update_metadata" and document_id in single:
            metadata = {"group": rng.randint(0, 1)}
            live.update_metadata(document_id, metadata)
            single.update_metadata(document_id, metadata)
        elif change == "compact":
            assert live.compact()["chunks_removed"] == single.compact()["chunks_removed"]
        if trial in (3, 9, 13):
            kill_and_wait(live._actors[trial % 3])  # the next call meets it restarting and waits
        if trial == 6:
            live.checkpoint()
            single.save(tmp_path / "checkpointed")
        if trial == 11:
            live.close()
            with pytest.raises(ValueError, match="is closed: changes are refused"):
                live.add(documents)
            live = ShardedIndex.open(path)
        for count in ("total_chunk_count", "active_chunk_count", "tombstoned_chunk_count"):
            assert getattr(live, count) == getattr(single, count), (trial, count)
        if trial % 4 == 3:
            assert_same_hits([live], single, rng)
    live.close()
    reopened = ShardedIndex.open(path)
    assert_same_hits([reopened], single, rng)
    assert [getattr(reopened, count) for count in ("total_chunk_count", "tombstoned_chunk_count")] == \
        [single.total_chunk_count, single.tombstoned_chunk_count]
    reopened.close()
    with pytest.warns(UserWarning, match="ShardedIndex.open to apply them"):
        loaded = ShardedIndex.load(path)
    assert_same_hits([loaded], Index.load(tmp_path / "checkpointed"), rng)


def test_a_restarting_shard_is_waited_for_and_a_failed_upsert_converges_when_retried(tmp_path):
    rng, serial = random.Random(41), itertools.count()
    path = tmp_path / "live"
    single = Index(DIMENSION)
    live = ShardedIndex.open(path, DIMENSION, shards=2, restart_timeout=0.2)
    first = tied_documents(rng, [f"a{n}" for n in range(12)], serial)
    live.add(first)
    single.add(first)
    upsert = tied_documents(rng, [f"a{n}" for n in range(6)] + [f"b{n}" for n in range(6)], serial)
    on_restarting = [document["id"] for document in upsert if shard_of(document["id"], 2) == 1]
    on_live = [document["id"] for document in upsert if shard_of(document["id"], 2) == 0]
    assert on_restarting and on_live

    held = HeldRestart(live, 1, path)
    try:
        # Past the timeout a call fails naming the shard; a change has then been made
        # on the other shard only.
        for call in (lambda: live.search(EMBEDDINGS[0]), lambda: live.add(upsert)):
            with pytest.raises(ShardUnavailableError, match="shard 1 of 2 is unavailable"):
                call()
        # What one index holds after the live shard's share of it.
        partial = Index(DIMENSION)
        partial.add(first)
        partial.add([document for document in upsert if document["id"] in on_live])
        # A delete is not sent again, however long the wait allowed.
        live.restart_timeout = 60
        with pytest.raises(ShardUnavailableError, match="shard 1 of 2"):
            live.delete_document(on_restarting[0])
        # Within the timeout a search waits for the restart and then answers.
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(live.search(EMBEDDINGS[0], limit=100)))
        waiting.start()
        time.sleep(0.3)
        assert waiting.is_alive() and not answers
    finally:
        held.release()
    waiting.join(60)
    assert comparable(answers[0]) == comparable(partial.search(EMBEDDINGS[0], limit=100))
    assert _pid(live._actors[1]) != held.old_pid
    # The same upsert again converges on what one index holds after it: the live
    # shard's first copy is replaced, and only its chunks stay tombstoned.
    live.add(upsert)
    single.add(upsert)
    assert_same_hits([live], single, rng)
    assert live.active_chunk_count == single.active_chunk_count
    replaced = sum(len(document["chunks"]) for document in upsert if document["id"] in on_live)
    assert live.tombstoned_chunk_count == single.tombstoned_chunk_count + replaced
    live.close()
    assert_same_hits([ShardedIndex.open(path)], single, rng)


def test_a_live_shard_replays_its_add_orders_across_crash_windows(tmp_path):
    """A shard's add orders after a crash at each point where its add-order log and
    its index disagree: a record whose add never reached the index, a checkpoint
    that wrote the order table but did not empty the log, a torn last record; and
    damage before the end is refused."""
    rng, serial = random.Random(3), itertools.count()
    settings = {"directory": str(tmp_path / "shard"), "durability": "sync", "checkpoint_fraction": 0.5,
                "checkpoint_min_bytes": 0}
    log_path = tmp_path / "shard" / "add_order.log"
    shard = _Shard(DIMENSION, "cosine", "i8", 0, dict(settings))
    orders = itertools.count(1)

    def add(ids):
        documents = tied_documents(rng, ids, serial)
        assert shard.add("add", (documents,), [next(orders) for _ in ids])[0] == "ok"

    def live_orders():
        # Tombstoned chunks never rank, and replay leaves their orders out.
        return {chunk["chunk_id"]: shard._orders[chunk["chunk_id"]] for chunk in shard._index.chunks()}

    def crash_and_reopen():
        nonlocal shard
        expected = live_orders()
        shard._index.close()  # what the process's end lets go
        shard._log.close()
        shard = _Shard(DIMENSION, "cosine", "i8", 0, dict(settings))
        assert live_orders() == expected

    add(["a", "b", "c"])
    add(["b", "d"])
    crash_and_reopen()
    # The record of an add the index never got ("a" and "d" have older chunks).
    shard._log.append(shard._high, ["a", "d", "e"], [90, 91, 92])
    crash_and_reopen()
    add(["a", "e"])
    crash_and_reopen()
    # A checkpoint that died after writing the order table, before emptying the log.
    logged = log_path.read_bytes()
    assert shard.checkpoint()[0] == "ok"
    assert log_path.stat().st_size < len(logged)
    log_path.write_bytes(logged)
    crash_and_reopen()
    add(["c", "f"])
    whole = log_path.stat().st_size
    # A torn last record is cut off, and the next append follows the whole ones.
    shard._log.append(shard._high, ["g"], [99])
    with open(log_path, "r+b") as handle:
        handle.truncate(log_path.stat().st_size - 3)
    crash_and_reopen()
    assert log_path.stat().st_size == whole
    add(["g"])
    crash_and_reopen()
    # A flipped byte in a record before the last one is damage.
    shard._index.close()
    shard._log.close()
    damaged = bytearray(log_path.read_bytes())
    damaged[12] ^= 0x40
    log_path.write_bytes(bytes(damaged))
    with pytest.raises(CorruptIndexError, match="offset 8"):
        _Shard(DIMENSION, "cosine", "i8", 0, dict(settings))


@pytest.mark.parametrize(("arguments", "error", "message"), [
    ({}, ValueError, "holds no sharded index yet; give its dimension and shards"),
    ({"dimension": 4}, ValueError, "holds no sharded index yet"),
    ({"dimension": 4, "shards": 0}, ValueError, "shards must be at least 1"),
    ({"dimension": "4", "shards": 2}, TypeError, "argument 'dimension'"),
    ({"dimension": 4, "shards": 2, "durability": "never"}, ValueError, "argument 'durability'"),
    ({"dimension": 4, "shards": 2, "checkpoint_fraction": 0}, ValueError, "argument 'checkpoint_fraction'"),
    ({"dimension": 4, "shards": 2, "restart_timeout": -1}, ValueError, "argument 'restart_timeout'"),
    ({"dimension": 4, "shards": 2, "restart_timeout": "1"}, TypeError, "argument 'restart_timeout'"),
    ({"dimension": 4, "shards": 2, "actor_options": {"max_task_retries": 3}}, ValueError, "max_task_retries"),
])
def test_open_refuses_bad_arguments_before_any_actor_starts(tmp_path, arguments, error, message):
    with pytest.raises(error, match=message):
        ShardedIndex.open(tmp_path / "new", **arguments)
    assert not (tmp_path / "new" / MANIFEST_NAME).exists()


def test_an_open_directory_keeps_its_settings_its_lock_and_its_checkpoints(tmp_path):
    path = tmp_path / "live"
    documents = make_documents(random.Random(8), [f"d{n}" for n in range(8)])
    # Every change checkpoints: any log is larger than nothing.
    with ShardedIndex.open(path, DIMENSION, "dot_product", shards=2, checkpoint_fraction=1e-9,
                           checkpoint_min_bytes=0) as live:
        manifest = (path / MANIFEST_NAME).read_text()
        live.add(documents)
        assert (path / MANIFEST_NAME).read_text() != manifest
        ShardedIndex.validate(path)
        for call in (lambda: ShardedIndex.open(path), lambda: live.save(path)):
            with pytest.raises(PersistenceError, match="cannot lock"):
                call()
        expected = comparable(live.search(EMBEDDINGS[0], limit=100))
    for arguments, message in (({"dimension": 8}, "has dimension 16, not 8"),
                               ({"metric": "cosine"}, "has metric dot_product, not cosine"),
                               ({"encoding": "f32"}, "has encoding i8, not f32"),
                               ({"shards": 3}, "has shards 2, not 3")):
        with pytest.raises(ValueError, match=message):
            ShardedIndex.open(path, **arguments)
    # Nothing was logged since the last checkpoint: load reads it all, without a warning.
    assert comparable(ShardedIndex.load(path).search(EMBEDDINGS[0], limit=100)) == expected
    # "off" logs nothing; close checkpoints, and the manifest names that checkpoint.
    with ShardedIndex.open(path, durability="off") as live:
        live.delete_document("d3")
        expected = comparable(live.search(EMBEDDINGS[0], limit=100))
    assert comparable(ShardedIndex.load(path).search(EMBEDDINGS[0], limit=100)) == expected
    with pytest.raises(ValueError, match="not opened from a directory"):
        ShardedIndex(DIMENSION, shards=1).checkpoint()
    with pytest.raises(ValueError, match="max_restarts needs a live directory"):
        ShardedIndex(DIMENSION, shards=1, actor_options={"max_restarts": 2})
