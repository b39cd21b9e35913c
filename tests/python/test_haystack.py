"""tessarin.haystack against Haystack's own document-store suite, and what the
suite does not reach: the retriever components in a Pipeline, serialisation,
save and load, dimensions, and the import without Haystack."""

import datetime
import sys

import pytest

pytest.importorskip("haystack", reason="haystack-ai is not installed (pip install 'tessarin[haystack]')")

import numpy as np
from haystack import Document
from haystack.document_stores.errors import DuplicateDocumentError
from haystack.document_stores.types import DuplicatePolicy
from haystack.testing.document_store import DocumentStoreBaseExtendedTests

from tessarin.haystack import TessarinDocumentStore


class TestStandardSuite(DocumentStoreBaseExtendedTests):
    @pytest.fixture
    def document_store(self):
        return TessarinDocumentStore()

    @staticmethod
    def assert_documents_are_equal(received, expected):
        # Overridden only because the store keeps embeddings as float32: an
        # embedding comes back as the float32 rounding of what was written, which
        # is compared here exactly; everything else is compared as the suite does.
        def rounded(documents):
            return [
                (document.to_dict(flatten=False) | {"embedding": None}, _float32(document.embedding))
                for document in documents
            ]

        assert rounded(received) == rounded(expected)

    def test_write_documents(self, document_store):
        # The suite leaves the default policy to the store: NONE fails on a duplicate.
        doc = Document(content="test doc")
        assert document_store.write_documents([doc]) == 1
        with pytest.raises(DuplicateDocumentError):
            document_store.write_documents([doc])
        with pytest.raises(DuplicateDocumentError):
            document_store.write_documents([Document(content="new"), Document(content="new")])
        self.assert_documents_are_equal(document_store.filter_documents(), [doc])


def _float32(embedding):
    return None if embedding is None else np.asarray(embedding, dtype=np.float32).tolist()


# Filters: every filter gives the documents Haystack's own in-memory store gives,
# whether the engine's pre-filter answers it alone or Python checks the rest.

MIXED = [
    {"eq": 1, "num": 1, "date": "1969-07-21T20:17:40", "tags": ["a", "b"]},
    {"eq": 1.0, "num": 2.5, "date": "1969-07-21T20:17:40+00:00", "nested": {"a": {"b": 1}}},
    {"eq": True, "num": 5, "date": "1972-12-11", "bad key": "x"},
    {"eq": "1", "num": 2**53 + 1, "date": None, "nested": {"a": 3}},
    {"eq": None, "num": None, "date": "1989-11-09T17:53:00+02:00", "tags": []},
    {"eq": [1], "num": float("nan"), "_tessarin_extra": "mine"},
    {"eq": 0, "num": -3.5, "bad key": "y"},
    {"eq": False, "num": 5.0, "date": "2024-02-29T00:00:00"},
    {"num": 6, "nested": {"a": {"b": 2}}},
    {},
    {"num": float("inf"), "eq": float("-inf")},
    {"num": -float("inf"), "eq": sys.float_info.max},
]


@pytest.fixture
def mixed_docs():
    return [
        Document(id=f"d{i}", content=f"text {i}", meta=meta, embedding=[float(i), 1.0, 0.5])
        for i, meta in enumerate(MIXED)
    ]


def _cmp(field, operator, value):
    return {"field": field, "operator": operator, "value": value}


FILTERS = [
    _cmp("meta.eq", "==", 1),
    _cmp("meta.eq", "==", 1.0),
    _cmp("meta.eq", "==", True),
    _cmp("meta.eq", "==", 0),
    _cmp("meta.eq", "==", "1"),
    _cmp("meta.eq", "==", None),
    _cmp("meta.eq", "==", [1]),
    _cmp("meta.eq", "!=", 1),
    _cmp("meta.eq", "!=", None),
    _cmp("meta.eq", "in", [0, "1"]),
    _cmp("meta.eq", "in", [None, 1.5]),
    _cmp("meta.eq", "not in", [1, None]),
    _cmp("eq", "==", 1),  # a bare name is a meta key
    _cmp("meta.num", ">", 5),
    _cmp("meta.num", ">=", 5),
    _cmp("meta.num", "<", 2.5),
    _cmp("meta.num", "<=", 2.5),
    _cmp("meta.num", ">", 2**53),
    _cmp("meta.num", "==", float(2**53)),
    _cmp("meta.num", "==", float("nan")),
    _cmp("meta.num", "!=", float("nan")),
    _cmp("meta.num", ">", float("nan")),
    _cmp("meta.num", "<", None),
    _cmp("meta.num", ">", 1e308),
    _cmp("meta.num", ">=", float("inf")),
    _cmp("meta.num", "<", -1e308),
    _cmp("meta.eq", "==", float("-inf")),
    _cmp("meta.eq", "==", sys.float_info.max),
    _cmp("meta.eq", "!=", sys.float_info.max),
    _cmp("meta.date", ">", "1969-07-21T20:17:40"),
    _cmp("meta.date", ">=", "1969-07-21T20:17:40Z"),
    _cmp("meta.date", "<", "1980-01-01"),
    _cmp("meta.date", "==", "1969-07-21T20:17:40"),
    _cmp("meta.date", "!=", "1969-07-21T20:17:40"),
    _cmp("meta.nested.a.b", "==", 1),
    _cmp("meta.nested.a", "==", 3),
    _cmp("meta.nested.a.b", ">=", 1),
    _cmp("meta.tags", "==", []),
    _cmp("meta.bad key", "==", "x"),
    _cmp("meta._tessarin_extra", "==", "mine"),
    _cmp("meta.missing", "==", None),
    _cmp("meta.missing", "!=", 1),
    _cmp("content", "==", "text 3"),
    _cmp("id", "in", ["d1", "d4", "nope"]),
    {"operator": "NOT", "conditions": [_cmp("meta.num", ">", 2)]},
    {"operator": "NOT", "conditions": [_cmp("meta.eq", "==", 1), _cmp("meta.num", "<", 3)]},
    {"operator": "NOT", "conditions": [{"operator": "OR", "conditions": [_cmp("meta.eq", "in", [0, 1])]}]},
    {"operator": "OR", "conditions": [_cmp("meta.num", ">", 5), _cmp("meta.eq", "==", "1")]},
    {"operator": "OR", "conditions": [_cmp("meta.num", ">", 5), _cmp("meta.date", "==", None)]},
    {"operator": "AND", "conditions": [_cmp("meta.num", ">=", 1), _cmp("meta.eq", "!=", True)]},
    {"operator": "AND", "conditions": []},
    {"operator": "OR", "conditions": []},
]


@pytest.mark.parametrize("filters", FILTERS, ids=[str(i) for i in range(len(FILTERS))])
def test_filters_match_haystacks_own_semantics(filters, mixed_docs):
    from haystack.document_stores.in_memory import InMemoryDocumentStore

    reference = InMemoryDocumentStore()
    reference.write_documents(mixed_docs)
    store = TessarinDocumentStore()
    store.write_documents(mixed_docs)
    expected = [document.id for document in reference.filter_documents(filters)]
    assert [document.id for document in store.filter_documents(filters)] == expected
    assert store.count_documents_by_filter(filters) == len(expected)
    query = [1.0, 0.0, 0.0]
    assert [d.id for d in store.embedding_retrieval(query, filters=filters, top_k=4)] == expected[::-1][:4]


@pytest.mark.parametrize(
    "filters, message",
    [
        (_cmp("meta.num", ">", "soon"), "ISO 8601"),
        (_cmp("meta.num", "<=", True), "not bool"),
        (_cmp("meta.num", "<", [1]), "not list"),
        (_cmp("meta.num", "in", (1, 2)), "takes a list"),
        (_cmp("meta.num", "~", 1), "unknown comparison operator"),
        ({"operator": "XOR", "conditions": []}, "unknown logical operator"),
        ({"operator": "AND", "conditions": {"field": "x"}}, "must be a list"),
        ({"operator": "AND", "conditions": ["x"]}, "must be a dictionary"),
        ({"field": 3, "operator": "==", "value": 1}, "'field' must be a string"),
        ([_cmp("meta.num", "==", 1)], "filters must be a dictionary"),
    ],
)
def test_malformed_filters_are_filter_errors_before_anything_runs(filters, message):
    from haystack.errors import FilterError

    store = TessarinDocumentStore()  # empty: the check does not depend on stored values
    with pytest.raises(FilterError, match=message):
        store.filter_documents(filters)
    with pytest.raises(FilterError, match=message):
        store.bm25_retrieval("x", filters=filters)


def test_retrieval_asks_for_more_when_the_best_candidates_fail_the_exact_check():
    # The engine's bound is inclusive: every document with num == 5 passes its
    # pre-filter, and those score best, so the first answer holds none that pass.
    store = TessarinDocumentStore()
    store.write_documents(
        [
            Document(id=f"d{i}", content="x", meta={"num": 5 if i >= 10 else 6}, embedding=[float(i), 1.0])
            for i in range(30)
        ]
    )
    found = store.embedding_retrieval([1.0, 0.0], filters=_cmp("meta.num", ">", 5), top_k=3)
    assert [(d.id, d.score) for d in found] == [("d9", 9.0), ("d8", 8.0), ("d7", 7.0)]


# What is kept: everything a Document holds comes back as written.


def test_documents_round_trip_exactly_whatever_the_engine_keeps_natively():
    from haystack.dataclasses import ByteStream, SparseEmbedding

    meta = {
        "zeta": 1,  # keys out of sorted order, native and not mixed
        "none": None,
        "alpha": 2**62,
        "list": [1, 1.5, "x", None, {"k": [True]}],
        "nested": {"b": {"c": -0.0}},
        "with space": "kept",
        "ünïcode": "kept",
        "_tessarin_norm": "a user key with the private prefix",
        "flag": False,
        "nan": float("nan"),
        "inf": float("inf"),
        "long": "n" * 100,
        "x" * 65: "a name longer than the engine's",
    }
    documents = [
        Document(id="full", content="some text", meta=meta, embedding=[0.1, 0.2, 0.3]),
        Document(id="no-content", content=None, meta={"a": 1}, embedding=[1.0, 2.0, 3.0]),
        Document(id="empty-content", content="", embedding=[1.0, 0.0, 0.0]),
        Document(
            id="blob",
            blob=ByteStream(data=b"\x00\xffbytes", meta={"page": 2}, mime_type="application/pdf"),
            sparse_embedding=SparseEmbedding(indices=[3, 9], values=[0.5, -1.25]),
        ),
        Document(id="ü" * 128, content="a 512-byte id"),
    ]
    store = TessarinDocumentStore()
    assert store.write_documents(documents) == 5
    for stored, written in zip(store.filter_documents(), documents):
        assert stored.to_dict(flatten=False) | {"embedding": None, "meta": None} == written.to_dict(
            flatten=False
        ) | {"embedding": None, "meta": None}
        assert _float32(stored.embedding) == _float32(written.embedding)
        assert list(stored.meta) == list(written.meta)  # key order too
        for key, value in written.meta.items():
            got = stored.meta[key]
            assert type(got) is type(value) and (got == value or (value != value and got != got)), key
    assert str(store.filter_documents({"field": "meta.nested.b.c", "operator": "==", "value": 0})[0].meta["nested"]) == (
        "{'b': {'c': -0.0}}"
    )


@pytest.mark.parametrize(
    "document, error, message",
    [
        (Document(id="a", meta={"when": datetime.date(2024, 1, 1)}), TypeError, "meta key 'when'"),
        (Document(id="a", meta={"pair": (1, 2)}), TypeError, "not builtins.tuple"),
        (Document(id="a", meta={"score": np.float32(0.5)}), TypeError, "numpy.float32"),
        (Document(id="a", meta={"big": 2**64}), ValueError, "signed 64-bit"),
        (Document(id="a", meta={"deep": {1: "x"}}), TypeError, "nested dictionary keys must be str"),
        (Document(id="a" * 513), ValueError, "1 to 512 UTF-8 bytes"),
        (Document(id="a", embedding=[]), ValueError, "empty embedding"),
        (Document(id="a", embedding=[1.0, float("nan")]), ValueError, "document 'a'.*not finite"),
        (Document(id="a", embedding=[1.0, 1e300]), ValueError, "document 'a'.*float32's range"),
        (Document(id="a", embedding=[1.0, "two"]), ValueError, "document 'a'"),
    ],
)
def test_a_document_the_store_cannot_keep_fails_the_whole_write(document, error, message):
    store = TessarinDocumentStore()
    good = Document(id="good", content="fine", embedding=[1.0, 2.0])
    with pytest.raises(error, match=message):
        store.write_documents([good, document])
    assert store.count_documents() == 0


@pytest.mark.parametrize(
    "policy, written, contents",
    [
        # Each document of the call meets those before it: the stored "a" and the first "b" stay.
        (DuplicatePolicy.SKIP, 1, ["stored", "b1"]),
        # As if written one after the other: a replaced document moves to the end.
        (DuplicatePolicy.OVERWRITE, 4, ["b2", "a3"]),
    ],
)
def test_duplicates_inside_one_write(policy, written, contents):
    store = TessarinDocumentStore()
    store.write_documents([Document(id="a", content="stored")])
    batch = [
        Document(id="b", content="b1"),
        Document(id="a", content="a2"),
        Document(id="b", content="b2"),
        Document(id="a", content="a3"),
    ]
    assert store.write_documents(batch, policy=policy) == written
    assert [d.content for d in store.filter_documents()] == contents


# Embeddings: one dimension, documents without one, cosine.


def test_documents_without_embedding_are_filtered_and_keyword_searched_but_never_vector_searched():
    store = TessarinDocumentStore()
    # Written first, before any dimension is known; the first embedding then sets it.
    store.write_documents([Document(id="plain", content="red apples", meta={"kind": "fruit"})])
    store.write_documents(
        [
            Document(id="vec1", content="green apples", meta={"kind": "fruit"}, embedding=[1.0, 0.0, 0.0]),
            Document(id="vec2", content="red cars", meta={"kind": "car"}, embedding=[0.0, 1.0, 0.0]),
        ]
    )
    fruit = {"field": "meta.kind", "operator": "==", "value": "fruit"}
    assert [d.id for d in store.filter_documents(fruit)] == ["plain", "vec1"]
    assert store.filter_documents(fruit)[0].embedding is None
    assert {d.id for d in store.bm25_retrieval("red", top_k=5)} == {"plain", "vec2"}
    assert [d.id for d in store.embedding_retrieval([0.0, 0.0, 1.0], top_k=5)] == ["vec1", "vec2"]
    assert [d.id for d in store.embedding_retrieval([1.0, 0.0, 0.0], filters=fruit, top_k=5)] == ["vec1"]
    hybrid = store.hybrid_retrieval("red apples", [1.0, 0.0, 0.0], top_k=5)
    assert {d.id for d in hybrid} == {"plain", "vec1", "vec2"}
    vector_only = store.hybrid_retrieval("red apples", [1.0, 0.0, 0.0], top_k=5, alpha=1.0)
    assert [d.id for d in vector_only] == ["vec1", "vec2"]
    # Still one after meta updates and overwrites keep the marker.
    store.update_by_filter(fruit, {"ripe": True})
    assert [d.id for d in store.embedding_retrieval([0.0, 0.0, 1.0], top_k=5)] == ["vec1", "vec2"]


def test_one_dimension_per_store():
    from tessarin import DimensionMismatchError

    store = TessarinDocumentStore()
    with pytest.raises(DimensionMismatchError, match="document 'b' has an embedding of dimension 2"):
        store.write_documents([Document(id="a", embedding=[1.0, 0.0, 0.0]), Document(id="b", embedding=[1.0, 0.0])])
    assert store.count_documents() == 0
    store.write_documents([Document(id="a", embedding=[1.0, 0.0, 0.0])])
    with pytest.raises(DimensionMismatchError, match="the store holds embeddings of dimension 3"):
        store.write_documents([Document(id="c", content="kept out", embedding=[1.0, 0.0])])
    assert store.count_documents() == 1
    with pytest.raises(DimensionMismatchError):
        store.embedding_retrieval([1.0, 0.0])
    # With no embedded document left, the next embedding sets the dimension again.
    store.write_documents([Document(id="plain", content="no embedding")])
    store.delete_documents(["a"])
    store.write_documents([Document(id="c", embedding=[0.0, 1.0])])
    assert [d.id for d in store.embedding_retrieval([0.0, 1.0])] == ["c"]
    assert [d.id for d in store.filter_documents()] == ["plain", "c"]
    store.delete_all_documents(recreate_index=True)
    store.write_documents([Document(id="d", embedding=[1.0, 2.0, 3.0, 4.0])])
    assert store.count_documents() == 1


def test_cosine_scores_and_embeddings_as_written():
    store = TessarinDocumentStore(metric="cosine")
    rng = np.random.default_rng(7)
    vectors = rng.normal(size=(20, 8)) * rng.uniform(0.1, 50, size=(20, 1))
    store.write_documents([Document(id=str(i), content="c", embedding=v.tolist()) for i, v in enumerate(vectors)])
    for stored, vector in zip(store.filter_documents(), vectors):
        np.testing.assert_allclose(stored.embedding, vector.astype(np.float32), rtol=1e-6, atol=0)
    query = rng.normal(size=8)
    found = store.embedding_retrieval(query.tolist(), top_k=3, return_embedding=True)
    cosines = vectors @ query / np.linalg.norm(vectors, axis=1) / np.linalg.norm(query)
    assert [d.id for d in found] == [str(i) for i in np.argsort(-cosines)[:3]]
    np.testing.assert_allclose([d.score for d in found], np.sort(cosines)[::-1][:3], rtol=1e-5)
    np.testing.assert_allclose(found[0].embedding, vectors[int(found[0].id)], rtol=1e-6)


def test_update_by_filter_merges_meta_and_a_bad_value_changes_nothing():
    store = TessarinDocumentStore()
    store.write_documents(
        [
            Document(id="a", content=None, meta={"group": "x", "n": 1}, embedding=[1.0, 0.0]),
            Document(id="b", content="b", meta={"group": "y"}),
        ]
    )
    group_x = {"field": "meta.group", "operator": "==", "value": "x"}
    with pytest.raises(TypeError, match="not builtins.set"):
        store.update_by_filter(group_x, {"fine": 1, "bad": {1, 2}})
    assert store.filter_documents(group_x)[0].meta == {"group": "x", "n": 1}
    assert store.update_by_filter(group_x, {"n": [1, 2], "note": None}) == 1
    (updated,) = store.filter_documents(group_x)
    assert updated.meta == {"group": "x", "n": [1, 2], "note": None}
    assert updated.content is None and updated.embedding == [1.0, 0.0]
    assert store.filter_documents({"field": "meta.n", "operator": "==", "value": [1, 2]}) == [updated]
    from haystack.errors import FilterError

    with pytest.raises(FilterError, match="must not be empty"):
        store.delete_by_filter({})


# The retriever components, in pipelines and serialised.


@pytest.fixture
def library():
    store = TessarinDocumentStore()
    texts = [
        "the quick brown fox jumps",
        "a lazy dog sleeps all day",
        "foxes and dogs are mammals",
        "quick sorting of numbers",
        "brown bread with butter",
        "the fox hunts at night",
    ]
    rng = np.random.default_rng(3)
    vectors = rng.normal(size=(len(texts), 4))
    store.write_documents(
        [
            Document(id=f"t{i}", content=text, meta={"year": 2000 + i, "odd": i % 2 == 1}, embedding=v.tolist())
            for i, (text, v) in enumerate(zip(texts, vectors))
        ]
    )
    return store, vectors


def test_retrievers_in_a_pipeline_return_scored_documents_best_first(library):
    from haystack import Pipeline

    from tessarin.haystack import TessarinBM25Retriever, TessarinEmbeddingRetriever, TessarinHybridRetriever

    store, vectors = library
    query = [1.0, -0.5, 0.25, 0.0]
    pipeline = Pipeline()
    pipeline.add_component("vector", TessarinEmbeddingRetriever(store, top_k=3))
    pipeline.add_component("bm25", TessarinBM25Retriever(store, top_k=2))
    pipeline.add_component("hybrid", TessarinHybridRetriever(store, top_k=4, alpha=0.5))
    result = pipeline.run(
        {
            "vector": {"query_embedding": query},
            "bm25": {"query": "quick fox"},
            "hybrid": {"query": "quick fox", "query_embedding": query},
        }
    )
    dots = vectors.astype(np.float32) @ np.float32(query)
    vector = result["vector"]["documents"]
    assert [d.id for d in vector] == [f"t{i}" for i in np.argsort(-dots)[:3]]
    np.testing.assert_allclose([d.score for d in vector], np.sort(dots)[::-1][:3], rtol=1e-6)
    assert all(d.embedding is None for d in vector)
    bm25 = result["bm25"]["documents"]
    assert [d.id for d in bm25] == ["t0", "t3"]  # both words, then the shorter of the one-word matches
    assert bm25[0].score > bm25[1].score > 0
    hybrid = result["hybrid"]["documents"]
    engine = store._index.hybrid_search("quick fox", query, limit=4, alpha=0.5)
    assert [(d.id, d.score) for d in hybrid] == [(hit["document_id"], hit["score"]) for hit in engine]


def test_retriever_filters_top_k_policy_and_embeddings(library):
    from haystack.document_stores.types import FilterPolicy

    from tessarin.haystack import TessarinBM25Retriever, TessarinEmbeddingRetriever

    store, _ = library
    odd = {"field": "meta.odd", "operator": "==", "value": True}
    recent = {"field": "meta.year", "operator": ">", "value": 2002}
    replace = TessarinBM25Retriever(store, filters=odd, top_k=10)
    assert {d.id for d in replace.run("fox dog quick brown")["documents"]} == {"t1", "t3", "t5"}
    assert {d.id for d in replace.run("fox dog quick brown", filters=recent)["documents"]} == {"t3", "t4", "t5"}
    merge = TessarinBM25Retriever(store, filters=odd, filter_policy="merge", top_k=10)
    assert {d.id for d in merge.run("fox dog quick brown", filters=recent)["documents"]} == {"t3", "t5"}
    assert merge.filter_policy is FilterPolicy.MERGE
    vector = TessarinEmbeddingRetriever(store, top_k=5, return_embedding=True)
    assert len(vector.run([1.0, 0.0, 0.0, 0.0], top_k=2)["documents"]) == 2
    assert vector.run([1.0, 0.0, 0.0, 0.0], top_k=0)["documents"] == []
    (first,) = vector.run([1.0, 0.0, 0.0, 0.0], top_k=1)["documents"]
    assert first.embedding == store.filter_documents({"field": "id", "operator": "==", "value": first.id})[0].embedding
    with pytest.raises(ValueError, match="top_k must be an int greater than 0"):
        TessarinEmbeddingRetriever(store, top_k=0)
    with pytest.raises(TypeError, match="must be a TessarinDocumentStore"):
        TessarinBM25Retriever(object())


def test_hybrid_fusion_done_here_equals_the_engines(library):
    # A filter that needs the Python check (a strict bound) makes the store fuse
    # the two exactly filtered lists itself; with an exact filter selecting the
    # same documents the engine fuses them: both must agree, scores included.
    store, _ = library
    query = [0.3, 0.2, -1.0, 0.5]
    exact = {"field": "meta.year", "operator": "in", "value": [2002, 2003, 2004, 2005]}
    strict = {"field": "meta.year", "operator": ">", "value": 2001}
    for alpha in (0.0, 0.3, 1.0):
        engine = store.hybrid_retrieval("fox brown quick", query, filters=exact, top_k=4, alpha=alpha)
        fused = store.hybrid_retrieval("fox brown quick", query, filters=strict, top_k=4, alpha=alpha)
        assert [(d.id, d.score) for d in fused] == [(d.id, d.score) for d in engine]
        assert engine


def test_components_and_store_serialise_and_a_dumped_pipeline_runs(library, tmp_path):
    from haystack import Pipeline

    from tessarin.haystack import TessarinEmbeddingRetriever, TessarinHybridRetriever

    store, _ = library
    store.save(tmp_path)
    saved = TessarinDocumentStore(directory=tmp_path)
    assert saved.to_dict() == {
        "type": "tessarin.haystack.TessarinDocumentStore",
        "init_parameters": {"directory": str(tmp_path), "metric": "dot_product", "encoding": "f32"},
    }
    hybrid = TessarinHybridRetriever(
        saved, filters={"field": "meta.odd", "operator": "==", "value": False}, top_k=2, alpha=0.25,
        vector_candidates=5, keyword_candidates=7, filter_policy="merge",
    )
    again = TessarinHybridRetriever.from_dict(hybrid.to_dict())
    assert again.to_dict() == hybrid.to_dict()
    assert (again.alpha, again.vector_candidates, again.keyword_candidates) == (0.25, 5, 7)
    pipeline = Pipeline()
    pipeline.add_component("retriever", TessarinEmbeddingRetriever(saved, top_k=2))
    # Haystack loads classes only from modules the caller trusts.
    loaded = Pipeline.loads(pipeline.dumps(), allowed_modules=["tessarin.haystack"])
    query = [1.0, 0.0, 0.0, 0.0]
    assert loaded.run({"retriever": {"query_embedding": query}}) == pipeline.run(
        {"retriever": {"query_embedding": query}}
    )


def test_save_and_load(tmp_path):
    store = TessarinDocumentStore(directory=tmp_path / "store", metric="cosine", encoding="f32")
    documents = [
        Document(id="a", content="alpha", meta={"n": 1, "tags": ["x"]}, embedding=[3.0, 4.0]),
        Document(id="b", content=None, meta={"n": None}),
    ]
    store.write_documents(documents)
    store.save()
    store.write_documents([Document(id="later", content="not saved")])
    loaded = TessarinDocumentStore(directory=tmp_path / "store")
    assert (loaded.metric, loaded.encoding) == ("cosine", "f32")
    assert loaded.filter_documents() == documents
    # What the store knows beyond the documents came back too: the vector side
    # still leaves out the document without an embedding.
    assert [d.id for d in loaded.embedding_retrieval([1.0, 0.0], top_k=5)] == ["a"]
    with pytest.raises(ValueError, match="has the metric 'cosine', not 'dot_product'"):
        TessarinDocumentStore(directory=tmp_path / "store", metric="dot_product")
    with pytest.raises(ValueError, match="save needs a directory"):
        TessarinDocumentStore().save()
    with pytest.raises(ValueError, match="unsupported metric 'l2'"):
        TessarinDocumentStore(metric="l2")
    empty = TessarinDocumentStore(directory=tmp_path / "new")  # nothing saved there yet
    assert empty.count_documents() == 0 and not (tmp_path / "new").exists()


def test_importing_without_haystack_names_the_extra():
    import subprocess
    import textwrap

    code = textwrap.dedent(
        """
        import sys
        sys.modules["haystack"] = None  # as if haystack-ai were not installed
        try:
            import tessarin.haystack
        except ImportError as error:
            print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'tessarin[haystack]'" in result.stdout
