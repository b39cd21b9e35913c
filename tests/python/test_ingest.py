"""Ingest on the worker pool and `Index.add_arrays`: the same index whatever the
thread count, and `add_arrays` exactly `add` of the same one-chunk documents."""

import sys

import numpy as np
import pytest

import tessarin

DIMENSION = 8
WORDS = ["alpha", "Beta", "gamma", "delta", "école", "ÉCOLE", "ΟΔΟΣ", "中文", "x1", "3.14", "don't", "rare"]


@pytest.fixture
def threads():
    saved = tessarin.get_num_threads()
    yield tessarin.set_num_threads
    tessarin.set_num_threads(saved)


def text(rng, i):
    words = [WORDS[k] for k in rng.integers(0, len(WORDS), size=int(rng.integers(0, 30)))]
    return " ".join(words + ([f"own{i}"] if i % 13 == 0 else []))


def batches(seed=1):
    """Batches of documents with ids repeated within a batch and across batches, several
    chunks, document and chunk metadata, and one large batch that every task shares."""
    rng = np.random.default_rng(seed)
    out = []
    for size in (2000, 150, 7):
        batch = []
        for i in range(size):
            document = {"id": f"doc{int(rng.integers(0, 1200))}", "chunks": []}
            if i % 3 == 0:
                document["metadata"] = {"lang": "en" if i % 2 else "fr", "n": i}
            for c in range(int(rng.integers(0, 4))):
                chunk = {"text": text(rng, i), "embedding": rng.standard_normal(DIMENSION).astype(np.float32)}
                if c == 1:
                    chunk["metadata"] = {"page": c}
                document["chunks"].append(chunk)
            batch.append(document)
        out.append(batch)
    return out


def snapshot(index):
    """Everything the index shows: counts, every live chunk with its vector score, and
    keyword and hybrid results."""
    query = np.linspace(-1, 1, DIMENSION, dtype=np.float32)
    total = max(index.total_chunk_count, 1)
    return {
        "counts": (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count),
        "vector": index.search(query, limit=total),
        "filtered": index.search(query, limit=total, where={"lang": "en"}),
        "keyword": [index.keyword_search(q, limit=total) for q in ("alpha", "beta école", "own13 rare", "ΟΔΟΣ 中文")],
        "hybrid": index.hybrid_search("gamma x1", query, limit=50),
    }


def build(thread_count, threads, encoding="i8"):
    threads(thread_count)
    index = tessarin.Index(DIMENSION, encoding=encoding)
    added = []
    for batch in batches():
        added.append(index.add(batch))
        index.delete_document("doc5")
    index.delete_document("doc17")
    return index, added


@pytest.mark.parametrize("encoding", ["i8", "f16"])
def test_parallel_add_builds_the_index_one_thread_builds(threads, encoding):
    one, added_one = build(1, threads, encoding)
    four, added_four = build(4, threads, encoding)
    assert added_one == added_four
    assert snapshot(one) == snapshot(four)
    assert one.tombstoned_chunk_count > 0  # replacements and deletions happened


@pytest.mark.parametrize(
    "spoil, error",
    [
        (lambda d: d["chunks"].append({"text": "late", "embedding": [1.0, 2.0]}), tessarin.DimensionMismatchError),
        (lambda d: d.update(id=""), tessarin.InvalidIdentityError),
        (lambda d: d.update(metadata={"1abc": True}), tessarin.InvalidIdentityError),
    ],
)
def test_a_bad_document_part_way_stops_where_one_thread_stops(threads, spoil, error):
    results = []
    for count in (1, 4):
        threads(count)
        index = tessarin.Index(DIMENSION)
        first, batch = batches(2)[:2]
        index.add(first)
        batch = batches(3)[0]
        spoil(batch[900])
        spoil(batch[1500])
        with pytest.raises(error) as raised:
            index.add(batch)
        results.append((str(raised.value), snapshot(index)))
    assert results[0] == results[1]
    # The documents before the bad one are stored, the rest are not.
    assert results[0][1]["counts"][0] > 0


NAN_ROW = np.array([0.5, np.nan] + [0.0] * (DIMENSION - 2), dtype=np.float32)  # read in place
NAN_LIST = [0.5] * (DIMENSION - 1) + [float("inf")]  # converted


def spoil_chunk(documents, d, c, **changes):
    chunk = documents[d]["chunks"][c]
    for key, value in changes.items():
        if value is None:
            del chunk[key]
        else:
            chunk[key] = value


@pytest.mark.parametrize(
    "spoils, error, message",
    [
        # The first bad value in document and chunk order is the one reported, whatever
        # kind of error a later one would give.
        ([(3, 1, {"embedding": NAN_ROW}), (5, 0, {"text": None})], ValueError,
         "document 'doc3', chunk 1: the embedding value at position 1 is NaN"),
        ([(3, 1, {"text": None}), (5, 0, {"embedding": NAN_ROW})], KeyError, "missing required key 'text'"),
        ([(3, 0, {"embedding": "1, 2"}), (4, 0, {"embedding": NAN_LIST})], TypeError,
         "'embedding' must be a sequence of floats"),
        ([(2, 2, {"embedding": NAN_LIST}), (2, 1, {"embedding": NAN_ROW})], ValueError,
         "document 'doc2', chunk 1: the embedding value at position 1 is NaN"),
        # A chunk's embedding comes before its own metadata.
        ([(4, 1, {"embedding": NAN_ROW, "metadata": {"bad": object()}})], ValueError,
         "document 'doc4', chunk 1: the embedding value at position 1 is NaN"),
        ([(4, 1, {"metadata": {"bad": object()}}), (4, 2, {"embedding": NAN_ROW})], TypeError, None),
    ],
)
@pytest.mark.parametrize("thread_count", [1, 3])
def test_add_reports_the_first_bad_chunk_in_order_and_stores_nothing(threads, spoils, error, message, thread_count):
    threads(thread_count)
    rng = np.random.default_rng(9)
    documents = [{"id": f"doc{d}", "chunks": [{"text": text(rng, c), "embedding": rng.standard_normal(DIMENSION)
                                               .astype(np.float32)} for c in range(3)]} for d in range(8)]
    for d, c, changes in spoils:
        spoil_chunk(documents, d, c, **changes)
    index = tessarin.Index(DIMENSION)
    with pytest.raises(error) as raised:
        index.add(documents)
    if message is not None:
        assert message in str(raised.value)
    assert index.total_chunk_count == 0


def test_add_reads_arrays_in_place_and_converts_the_rest_alike():
    rng = np.random.default_rng(10)
    rows = rng.standard_normal((6, DIMENSION))
    f32 = rows.astype(np.float32)
    forms = [
        f32[0],                                  # read in place
        rows[1],                                 # float64
        f32[2].tolist(),                         # a list
        rows[3].astype(np.float16),
        np.ascontiguousarray(f32.T).T[4],        # float32 with a stride
        f32[5].astype(">f4"),                    # big-endian
    ]
    as_forms = tessarin.Index(DIMENSION, encoding="f32")
    as_lists = tessarin.Index(DIMENSION, encoding="f32")
    for i, form in enumerate(forms):
        as_forms.add([{"id": f"d{i}", "chunks": [{"text": "t", "embedding": form}]}])
        plain = [float(np.float32(x)) for x in np.asarray(form, dtype=np.float64)]
        as_lists.add([{"id": f"d{i}", "chunks": [{"text": "t", "embedding": plain}]}])
    query = np.linspace(-1, 1, DIMENSION, dtype=np.float32)
    assert as_forms.search(query, limit=10) == as_lists.search(query, limit=10)


def one_chunk_documents(ids, texts, rows, metadata=None):
    documents = []
    for i, (id_, text_, row) in enumerate(zip(ids, texts, rows)):
        document = {"id": id_, "chunks": [{"text": text_, "embedding": row}]}
        if metadata is not None and metadata[i] is not None:
            document["metadata"] = metadata[i]
        documents.append(document)
    return documents


def arrays(count, seed=4):
    rng = np.random.default_rng(seed)
    ids = [f"d{int(k)}" for k in rng.integers(0, count // 2 + 1, size=count)]  # replacements
    texts = [text(rng, i) for i in range(count)]
    rows = rng.standard_normal((count, DIMENSION)).astype(np.float32)
    metadata = [None if i % 4 == 0 else {"lang": "en" if i % 2 else "fr", "i": i} for i in range(count)]
    return ids, texts, rows, metadata


@pytest.mark.parametrize("with_metadata", [False, True])
@pytest.mark.parametrize("thread_count", [1, 3])
def test_add_arrays_is_add_of_the_same_documents(threads, with_metadata, thread_count):
    threads(thread_count)
    ids, texts, rows, metadata = arrays(20000 if thread_count > 1 else 3000)
    metadata = metadata if with_metadata else None
    by_add, by_arrays = tessarin.Index(DIMENSION), tessarin.Index(DIMENSION)
    by_add.add([{"id": "d1", "chunks": [{"text": "old", "embedding": [1.0] * DIMENSION}]}])
    by_arrays.add([{"id": "d1", "chunks": [{"text": "old", "embedding": [1.0] * DIMENSION}]}])
    added = by_add.add(one_chunk_documents(ids, texts, rows, metadata))
    chunk_ids = by_arrays.add_arrays(ids, texts, rows, metadata)
    assert [entry["chunk_ids"] for entry in added] == [[chunk_id] for chunk_id in chunk_ids]
    assert snapshot(by_add) == snapshot(by_arrays)


def test_add_arrays_takes_tuples_converted_rows_and_the_shared_index(threads):
    ids, texts, rows, metadata = arrays(300)
    reference = tessarin.Index(DIMENSION)
    reference.add_arrays(ids, texts, rows, metadata)
    as_lists = rows.astype(np.float64).tolist()  # doubles, rounded to float32 as the arrays are
    as_lists[7] = tuple(as_lists[7])
    as_lists[8] = rows[8]
    as_lists[9] = [int(value) if value.is_integer() else value for value in as_lists[9]]
    for variant in (rows.astype(np.float64), np.asfortranarray(rows), rows.astype(np.float16), as_lists,
                    tuple(as_lists)):
        index = tessarin.Index(DIMENSION)
        index.add_arrays(tuple(ids), tuple(texts), variant, tuple(metadata))
        if not isinstance(variant, np.ndarray) or variant.dtype == np.float64 or variant.flags.f_contiguous:
            assert snapshot(index) == snapshot(reference)
    shared = tessarin.SharedIndex(tessarin.Index(DIMENSION))
    assert shared.add_arrays(ids, texts, rows, metadata) == list(range(300))
    assert snapshot(shared._index) == snapshot(reference)


def test_add_arrays_of_nothing():
    index = tessarin.Index(DIMENSION)
    assert index.add_arrays([], [], np.empty((0, DIMENSION), dtype=np.float32)) == []
    assert index.total_chunk_count == 0


ROWS = np.ones((2, DIMENSION), dtype=np.float32)
NAN_ROWS = np.ones((2, DIMENSION), dtype=np.float32)
NAN_ROWS[1, 3] = np.nan


@pytest.mark.parametrize(
    "arguments, keywords, error, message",
    [
        (("a", ["x", "y"], ROWS), {}, TypeError, "argument 'ids': expected a sequence, got str"),
        ((["a", "b"], None, ROWS), {}, TypeError, "argument 'texts': expected a sequence, got NoneType"),
        ((["a", 5], ["x", "y"], ROWS), {}, TypeError, "argument 'ids': item 1 is not a str but int"),
        ((["a", "b"], ["x", b"y"], ROWS), {}, TypeError, "argument 'texts': item 1 is not a str but bytes"),
        ((["a", "b"], ["x", "y"], [[1.0] * DIMENSION, [1.0]]), {}, ValueError,
         "argument 'embeddings': row 1 has 1 values where row 0 has 8; every row must have the same length"),
        ((["a", "b"], ["x", "y"], [[1.0] * DIMENSION, 1.0]), {}, TypeError,
         "argument 'embeddings[1]': expected a sequence of numbers, got float"),
        ((["a", "b"], ["x", "y"], [[1.0] * DIMENSION, ["x"] * DIMENSION]), {}, ValueError, None),
        ((["a", "b"], ["x", "y"], {"a": 1}), {}, TypeError, "argument 'embeddings': expected a 2-D array"),
        ((["a", "b"], ["x", "y"], ROWS[0]), {}, TypeError, "argument 'embeddings': expected a 2-D array"),
        ((["a", "b"], ["x", "y"], ROWS.astype(np.int32)), {}, TypeError, "argument 'embeddings': expected a 2-D array"),
        ((["a"], ["x", "y"], ROWS), {}, ValueError,
         "ids, texts and embeddings must have one entry per chunk; got 1 ids, 2 texts, 2 embedding rows"),
        ((["a", "b"], ["x", "y"], ROWS[:1]), {}, ValueError,
         "ids, texts and embeddings must have one entry per chunk; got 2 ids, 2 texts, 1 embedding rows"),
        ((["a", "b"], ["x", "y"], ROWS, [{}]), {}, ValueError,
         "ids, texts, metadata and embeddings must have one entry per chunk; got 2 ids, 2 texts, 1 metadata, "
         "2 embedding rows"),
        ((["a", "b"], ["x", "y"], ROWS, [{}, {"k": [1]}]), {}, TypeError, None),
        ((["a", "b"], ["x", "y"], ROWS, "ab"), {}, TypeError, "argument 'metadata': expected a sequence, got str"),
        ((["a", "b"], ["x", "y"], NAN_ROWS), {}, ValueError,
         "argument 'embeddings': document 'b', chunk 0: the embedding value at position 3 is NaN; embeddings must "
         "hold finite numbers (as 32-bit floats)"),
        ((["a", "b"], ["x", "y"], ROWS), {"progress": "yes"}, TypeError, None),
        ((["a", "b"], ["x", "y"], np.ones((2, 3), dtype=np.float32)), {}, tessarin.DimensionMismatchError, None),
        ((["a", ""], ["x", "y"], ROWS), {}, tessarin.InvalidIdentityError, None),
    ],
)
def test_add_arrays_argument_errors(arguments, keywords, error, message):
    index = tessarin.Index(DIMENSION)
    with pytest.raises(error) as raised:
        index.add_arrays(*arguments, **keywords)
    if message is not None:
        assert str(raised.value).startswith(message)
    if error is not tessarin.InvalidIdentityError:
        assert index.total_chunk_count == 0  # argument errors come before any change
    else:
        assert index.total_chunk_count == 1  # the engine stops at the bad document, as add does


def test_add_arrays_progress_bar(capsys):
    pytest.importorskip("tqdm")
    ids, texts, rows, _ = arrays(20000)
    index = tessarin.Index(DIMENSION)
    assert len(index.add_arrays(ids, texts, rows, progress=True)) == 20000
    assert "20000/20000" in capsys.readouterr().err


def test_add_arrays_progress_without_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # makes `import tqdm` fail
    index = tessarin.Index(DIMENSION)
    with pytest.raises(ImportError, match=r"progress=True needs the optional dependency tqdm"):
        index.add_arrays(["a"], ["x"], ROWS[:1], progress=True)
    assert index.total_chunk_count == 0
    assert index.add_arrays(["a"], ["x"], ROWS[:1]) == [0]  # no bar, no tqdm needed


def records(count, seed, spoil=None):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        chunks = [{"key": f"k{c}", "text": text(rng, i), "embedding": rng.standard_normal(DIMENSION).tolist()}
                  for c in range(int(rng.integers(0, 3)))]
        out.append({"record": {"id": f"r{int(rng.integers(0, count // 2))}", "record_type": "Note",
                               "fields": {"n": i}},
                    "projected_metadata": {"kind": "note" if i % 2 else "memo"}, "chunks": chunks})
    if spoil is not None:
        out[spoil]["chunks"] = [{"key": "k", "text": "bad", "embedding": [1.0] * (DIMENSION + 1)}]
        out[spoil + 1]["chunks"] = [{"key": "k", "text": "never", "embedding": [1.0]}]
    return out


@pytest.mark.parametrize("spoil", [None, 1500])
def test_database_records_build_alike_on_any_thread_count(threads, spoil):
    found = []
    query = np.linspace(-1, 1, DIMENSION).tolist()
    for count in (1, 4):
        threads(count)
        builder = tessarin.RetrievalDatabaseBuilder(metric="cosine", encoding="i8")
        builder.add_records(records(50, 1))
        error = None
        try:
            builder.add_records(records(2500, 2, spoil))
        except tessarin.DimensionMismatchError as raised:
            error = str(raised)
        with builder.build() as database:
            found.append((error, database.semantic_search(query, limit=5000),
                          database.hybrid_search("alpha école", query, limit=100)))
    assert found[0] == found[1]
    assert (found[0][0] is None) == (spoil is None)
