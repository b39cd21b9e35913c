"""search_batch and the split scan against single-threaded `search`: hit for hit and
score for score (floats compared bit for bit), on every encoding and both metrics,
with filters, ties, tombstones and limits beyond the corpus; the argument errors as
a table."""

import math
import struct
import threading

import numpy as np
import pytest

import tessarin
from tessarin import DimensionMismatchError, FilterError, Index, RetrievalDatabase, SharedIndex

ENCODINGS = ["i8", "f32", "f16", "bf16"]
METRICS = ["cosine", "dot_product"]
D = 64
# Enough rows for one query's scan to be split into several parts on two threads
# (a part reads at least 256 KiB of rows).
N = 12_000


def key(hits):
    return [(h["chunk_id"], h["document_id"], struct.pack("<f", h["score"]), h["metadata"]) for h in hits]


@pytest.fixture
def threads():
    saved = tessarin.get_num_threads()
    yield tessarin.set_num_threads
    tessarin.set_num_threads(saved)


def build(encoding, metric, n=N, seed=3):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, D), dtype=np.float32)
    vectors[::50] = vectors[0]  # equal scores for every query: ties broken by chunk id
    index = Index(D, metric=metric, encoding=encoding)
    index.add([{"id": f"d{i}", "metadata": {"group": i % 3},
                "chunks": [{"text": "t", "embedding": vectors[i]}]} for i in range(n)])
    # Replaced documents leave tombstones behind.
    index.add([{"id": f"d{i}", "metadata": {"group": 1},
                "chunks": [{"text": "t", "embedding": vectors[i] * -1.0}]} for i in range(0, n, 7)])
    return index


@pytest.fixture(scope="module", params=[(e, m) for e in ENCODINGS for m in METRICS], ids=lambda p: f"{p[0]}-{p[1]}")
def index(request):
    return build(*request.param)


QUERIES = np.random.default_rng(11).standard_normal((70, D), dtype=np.float32)


@pytest.mark.parametrize("where", [None, {"group": 1}, {"group": {"$in": [0, 2]}}])
@pytest.mark.parametrize("limit", [1, 10])
def test_batch_and_split_scan_equal_single_searches(index, threads, where, limit):
    threads(1)
    expected = [key(index.search(q, limit=limit, where=where)) for q in QUERIES]
    for count in (1, 2, 3):
        threads(count)
        assert [key(h) for h in index.search_batch(QUERIES, limit=limit, where=where)] == expected
        assert [key(index.search(q, limit=limit, where=where)) for q in QUERIES[:8]] == expected[:8]


def test_hybrid_search_is_the_same_on_two_threads(threads):
    index = build("i8", "cosine", n=N)
    threads(1)
    expected = [index.hybrid_search("t", q, limit=5, alpha=0.7) for q in QUERIES[:5]]
    threads(2)
    assert [index.hybrid_search("t", q, limit=5, alpha=0.7) for q in QUERIES[:5]] == expected


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_limit_beyond_the_corpus_and_empty_batches(encoding, threads):
    index = build(encoding, "cosine", n=30)
    threads(1)
    expected = [key(index.search(q, limit=100)) for q in QUERIES[:3]]
    assert all(len(hits) == 30 for hits in expected)
    threads(2)
    assert [key(h) for h in index.search_batch(QUERIES[:3], limit=100)] == expected
    assert index.search_batch([], limit=5) == []
    assert index.search_batch(np.empty((0, D), dtype=np.float32)) == []
    assert index.search_batch(np.empty((0, 3), dtype=np.float32)) == []
    assert index.search_batch(QUERIES[:2], limit=0) == [[], []]


def test_every_input_form_gives_the_same_hits():
    index = build("f32", "dot_product", n=500)
    expected = [key(index.search(q, limit=4)) for q in QUERIES[:5]]
    forms = [
        QUERIES[:5],                                   # read in place
        QUERIES[:5].astype(np.float64),                # converted
        np.asfortranarray(QUERIES[:5]),                # not C-contiguous
        QUERIES[:5].tolist(),
        [tuple(row) for row in QUERIES[:5].tolist()],
        [np.asarray(row, dtype=np.float64) for row in QUERIES[:5]],
    ]
    for form in forms:
        assert [key(h) for h in index.search_batch(form, limit=4)] == expected
    strided = np.zeros((10, D), dtype=np.float32)
    strided[::2] = QUERIES[:5]
    assert [key(h) for h in index.search_batch(strided[::2], limit=4)] == expected
    # An integer array converts like a sequence of rows.
    ints = np.arange(2 * D, dtype=np.int64).reshape(2, D) % 5
    assert [key(h) for h in index.search_batch(ints, limit=3)] == [key(index.search(r, limit=3)) for r in ints]


NAN_MESSAGE = ("argument 'embeddings': row 1: the embedding value at position 2 is NaN; "
               "embeddings must hold finite numbers (as 32-bit floats)")


@pytest.mark.parametrize(
    ("embeddings", "options", "error", "message"),
    [
        ("abc", {}, TypeError, "argument 'embeddings': expected a 2-D array or a sequence of embeddings, got str"),
        (5, {}, TypeError, "argument 'embeddings': expected a 2-D array or a sequence of embeddings, got int"),
        (np.zeros(4, dtype=np.float32), {}, TypeError,
         "argument 'embeddings': expected a 2-D array of embeddings, one per row, got a 1-D array"),
        (np.zeros((1, 2, 4)), {}, TypeError,
         "argument 'embeddings': expected a 2-D array of embeddings, one per row, got a 3-D array"),
        ([[1, 0, 0, 0], "ab"], {}, TypeError, "argument 'embeddings': row 1: expected a sequence of numbers, got str"),
        ([[1, 0, 0, 0], 7], {}, TypeError, "argument 'embeddings': row 1: expected a sequence of numbers, got int"),
        ([[1, 0, 0, 0], [1, 0, "x", 0]], {}, ValueError,
         "argument 'embeddings': row 1: could not convert string to float: 'x'"),
        ([[1, 0, 0, 0], [1, 0, None, 0]], {}, TypeError, "argument 'embeddings': row 1: float() argument must be"),
        ([[1, 0, 0, 0], [1, 0, math.nan, 0]], {}, ValueError, NAN_MESSAGE),
        (np.array([[1, 0, 0, 0], [1, 0, np.nan, 0]], dtype=np.float32), {}, ValueError, NAN_MESSAGE),
        (np.array([[1, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, np.inf]]), {}, ValueError,
         "argument 'embeddings': row 2: the embedding value at position 3 is inf"),
        ([[1, 0, 0, 0], [1, 0, 0]], {}, DimensionMismatchError,
         "argument 'embeddings': row 1: invalid vector dimension: expected 4, got 3; use the same embedding model "
         "for indexing and queries"),
        (np.zeros((2, 3), dtype=np.float32), {}, DimensionMismatchError,
         "argument 'embeddings': row 0: invalid vector dimension: expected 4, got 3"),
        # The limit and the filter convert before the dimension is checked, as for `search`.
        ([[1, 0, 0]], {"limit": -1}, OverflowError, None),
        ([[1, 0, 0]], {"limit": 1.5}, TypeError, "argument 'limit'"),
        ([[1, 0, 0]], {"where": {"k": {"$bad": 1}}}, FilterError, None),
        ([[1, 0, 0, 0]], {"where": 5}, TypeError, None),
        ([[1, 0, 0, 0]], {"where": {"k": {"$gte": "a"}}}, FilterError, None),
    ],
)
def test_argument_errors(embeddings, options, error, message):
    index = Index(4)
    index.add([{"id": "a", "metadata": {"k": 1}, "chunks": [{"text": "t", "embedding": [1, 0, 0, 0]}]}])
    with pytest.raises(error) as caught:
        index.search_batch(embeddings, **options)
    if message is not None:
        assert str(caught.value).startswith(message)
    # The same row alone, through `search`, fails the same way but for the row.
    if error is DimensionMismatchError:
        row = int(message.split("row ")[1].split(":")[0])
        with pytest.raises(DimensionMismatchError) as single:
            index.search(list(embeddings)[row])
        assert str(caught.value) == f"argument 'embeddings': row {row}: {single.value}"


def test_search_batch_on_shared_index_and_database(threads):
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((300, D), dtype=np.float32)
    documents = [{"id": f"d{i}", "text": f"text {i}", "embedding": vectors[i], "metadata": {"g": i % 2}}
                 for i in range(300)]
    threads(2)
    with RetrievalDatabase.from_documents(documents, encoding="f16") as database:
        expected = [key(database.semantic_search(q, limit=6, where={"g": 1})) for q in QUERIES[:4]]
        assert [key(h) for h in database.semantic_search_batch(QUERIES[:4], limit=6, where={"g": 1})] == expected
    shared = SharedIndex(build("bf16", "dot_product", n=200))
    expected = [key(shared.search(q, limit=3)) for q in QUERIES[:4]]
    assert [key(h) for h in shared.search_batch(QUERIES[:4], limit=3)] == expected


def test_python_threads_share_the_pool(threads):
    index = build("i8", "cosine", n=N)
    threads(1)
    expected = [key(index.search(q, limit=5)) for q in QUERIES[:20]]
    expected_batch = [key(h) for h in index.search_batch(QUERIES[:20], limit=5)]
    threads(2)
    failures = []

    def work(k):
        for _ in range(3):
            if [key(index.search(q, limit=5)) for q in QUERIES[k * 5:(k + 1) * 5]] != expected[k * 5:(k + 1) * 5]:
                failures.append(("search", k))
            if [key(h) for h in index.search_batch(QUERIES[:20], limit=5)] != expected_batch:
                failures.append(("batch", k))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []
