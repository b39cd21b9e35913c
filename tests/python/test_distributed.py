"""ShardedIndex against one Index holding the same documents, on a local Ray cluster."""

import fcntl
import itertools
import json
import math
import os
import pickle
import random
import re
import threading
import time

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
    """Documents whose chunks all differ in length, so that no two BM25 (or vector)
    scores tie and results compare in order."""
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
    """The hits without chunk ids, in order."""
    return [{key: value for key, value in hit.items() if key != "chunk_id"} for hit in hits]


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
            compiled.search(threading.Lock())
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
    assert shard.call("add", (make_documents(random.Random(2), ["a", "b"]),), {})[0] == "ok"
    stale, version, part = shard.read(("keyword", "apple banana", 5, None, None, None))
    assert stale == "stale" and part["chunk_count"] == shard.counts()[1][1]
    statistics = {"chunk_count": 100, "total_length": 900, "document_frequencies": {"apple": 3, "banana": 4}}
    assert shard.read(("keyword", "apple banana", 5, None, statistics, (None, version)))[0] == "ok"
    assert shard.read(("hybrid", "apple", EMBEDDINGS[0], 5, None, None, None, 0.5, statistics, (0, version)))[0] == "ok"
    # Any change, a failed one too, makes the statistics taken before it stale.
    for name, args in (("delete_document", ("missing",)), ("add", ([{"id": "", "chunks": []}],)), ("compact", ())):
        shard.call(name, args, {})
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

    # A shard saved again after the sharded save no longer matches the manifest.
    Index.load(tmp_path / "saved" / names[1]).save(tmp_path / "saved" / names[1])
    with pytest.raises(CorruptIndexError, match=f"shard 1: .*{names[1]}"):
        ShardedIndex.validate(tmp_path / "saved")
    with pytest.raises(CorruptIndexError, match=f"shard 1: .*{names[1]}"):
        ShardedIndex.load(tmp_path / "saved")
    # A shard saved again between that check and its actor's load: the actor checks too.
    shard = _Shard(DIMENSION, "cosine", "i8")
    assert shard.load(str(tmp_path / "saved" / names[0]), manifest["shards"][0]["index_manifest_sha256"])[0] == "ok"
    outcome = shard.load(str(tmp_path / "saved" / names[1]), manifest["shards"][1]["index_manifest_sha256"])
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
    ({"version": 2}, "unsupported version 2"),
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
