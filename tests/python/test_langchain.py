"""The LangChain integration, held to LangChain's own standard suites, plus what
those suites do not reach: exact metadata round trips, filters, keyword and hybrid
retrieval, persistence and errors."""

import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langchain_tests")

from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings  # noqa: E402
from langchain_tests.integration_tests import (  # noqa: E402
    RetrieversIntegrationTests,
    VectorStoreIntegrationTests,
)

from tessarin.langchain import TessarinRetriever, TessarinVectorStore  # noqa: E402


class TestStandardVectorStore(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self):
        return TessarinVectorStore(self.get_embeddings())


_RETRIEVER_TEXTS = [
    "the cat sat on the mat",
    "the dog chased the ball",
    "the bird sang in the tree",
    "the fish swam in the pond",
    "the horse ran in the field",
]


class _RetrieverSuite(RetrieversIntegrationTests):
    search_type = "vector"

    @property
    def retriever_constructor(self):
        return TessarinRetriever

    @property
    def retriever_constructor_params(self):
        store = TessarinVectorStore.from_texts(_RETRIEVER_TEXTS, DeterministicFakeEmbedding(size=16))
        return {"vectorstore": store, "search_type": self.search_type}

    @property
    def retriever_query_example(self):
        # "the" is in every text, so keyword search also finds more than three.
        return "where is the animal"


class TestStandardVectorRetriever(_RetrieverSuite):
    search_type = "vector"


class TestStandardKeywordRetriever(_RetrieverSuite):
    search_type = "keyword"


class TestStandardHybridRetriever(_RetrieverSuite):
    search_type = "hybrid"


# ---------------------------------------------------------------------------
# Our own tests: only what the standard suites leave out.

import math  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402

import numpy as np  # noqa: E402
import tessarin  # noqa: E402
import tessarin.langchain as tlc  # noqa: E402
from langchain_core.documents import Document  # noqa: E402
from tessarin import TimestampMillis  # noqa: E402


class TableEmbeddings(Embeddings):
    """Vectors chosen by the test: a known geometry, and a record of which thread
    ran the synchronous embedding calls."""

    def __init__(self, vectors):
        self.vectors = {text: list(vector) for text, vector in vectors.items()}
        self.sync_threads = []

    def embed_documents(self, texts):
        self.sync_threads.append(threading.get_ident())
        return [self.vectors[text] for text in texts]

    def embed_query(self, text):
        self.sync_threads.append(threading.get_ident())
        return self.vectors[text]

    async def aembed_documents(self, texts):
        return [self.vectors[text] for text in texts]

    async def aembed_query(self, text):
        return self.vectors[text]


def _typed(value):
    """A value with the type of every part spelled out, so that 1, 1.0 and True
    (equal to Python) compare different."""
    if isinstance(value, dict):
        return ("dict", {key: _typed(item) for key, item in value.items()})
    if isinstance(value, list):
        return ("list", [_typed(item) for item in value])
    return (type(value).__name__, repr(value))


METADATA_CASES = [
    pytest.param({"id": 7, "n": 3, "x": 3.0, "flag": True, "s": "3"}, id="scalars-and-user-id"),
    pytest.param({"big": 2**64, "neg": -(2**63), "tiny": -0.0, "inf": math.inf}, id="integer-limits-and-floats"),
    pytest.param({"when": TimestampMillis(1_700_000_000_000), "n": 1_700_000_000_000}, id="timestamp-beside-int"),
    pytest.param({"none": None, "tags": ["a", 1, 1.0, True, None], "nested": {"k": [{"deep": 2**70}]}}, id="json-values"),
    pytest.param({"source-file": "a.txt", "1abc": 1, "Ünïcode": "é", "": "empty key"}, id="keys-the-engine-refuses"),
    pytest.param({"_tessarin_langchain": "looks private", "other": {"_tessarin_langchain": 1}}, id="the-private-key-itself"),
    pytest.param({}, id="empty"),
]


@pytest.mark.parametrize("metadata", METADATA_CASES)
def test_metadata_round_trips_exactly(metadata, tmp_path):
    embedding = DeterministicFakeEmbedding(size=8)
    store = TessarinVectorStore(embedding)
    store.add_texts(["some text"], [metadata], ids=["doc"])
    expected = _typed(metadata)
    assert _typed(store.get_by_ids(["doc"])[0].metadata) == expected
    assert _typed(store.similarity_search("some text", k=1)[0].metadata) == expected
    assert _typed(store.keyword_search_with_score("text", k=1)[0][0].metadata) == expected
    assert _typed(store.hybrid_search_with_score("text", k=1)[0][0].metadata) == expected
    store.save(tmp_path / "saved")
    loaded = TessarinVectorStore.load(tmp_path / "saved", embedding)
    assert _typed(loaded.get_by_ids(["doc"])[0].metadata) == expected


class Opaque:
    pass


@pytest.mark.parametrize(
    "metadata, words",
    [
        ({"pair": (1, 2)}, "'pair' has type tuple"),
        ({"tags": ["a", {1: "b"}]}, "dictionary key of type int"),
        ({"when": [TimestampMillis(5)]}, "has type TimestampMillis"),
        ({"thing": Opaque()}, "has type Opaque"),
        ({3: "x"}, "metadata keys must be strings"),
    ],
)
def test_metadata_that_cannot_round_trip_is_refused_and_nothing_is_stored(metadata, words):
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    store.add_texts(["kept"], ids=["kept"])
    with pytest.raises(TypeError, match=words):
        store.add_texts(["first", "second"], [{"fine": 1}, metadata], ids=["first", "second"])
    assert [document.id for document in store.get_by_ids(["kept", "first", "second"])] == ["kept"]


# Documents for the filter tests: the "tags" field is a string in some documents
# and a list (kept outside the engine) in others.
FILTER_DOCS = {
    "a": {"lang": "en", "year": 2020, "score": 0.5, "tags": "x"},
    "b": {"lang": "de", "year": 2021, "score": 1.5, "tags": ["x", "y"]},
    "c": {"lang": "en", "year": 2022.0, "draft": True},
    "d": {"lang": "fr", "year": True, "tags": None},
    "e": {"year": TimestampMillis(2021), "tags": "y"},
}


@pytest.fixture()
def filter_store():
    names = sorted(FILTER_DOCS)
    vectors = {name: [1.0, i / 10, 0.0] for i, name in enumerate(names)}
    vectors["query"] = [1.0, 0.0, 0.0]
    store = TessarinVectorStore(TableEmbeddings(vectors), encoding="f32")
    store.add_texts(names, [FILTER_DOCS[n] for n in names], ids=names)
    return store


@pytest.mark.parametrize(
    "where, expected",
    [
        ({"lang": "en"}, "ac"),
        ({"year": 2021}, "b"),  # not the timestamp 2021, not the float 2022.0
        ({"year": {"$gte": 2021, "$lte": 2022}}, "bce"),  # numbers by value; a bool is no number
        ({"year": {"$in": [2020, True]}}, "ad"),
        ({"lang": {"$ne": "en"}}, "bde"),  # a missing field differs from every value
        ({"tags": "x"}, "a"),  # a list holding "x" is not "x"
        ({"tags": {"$ne": "x"}}, "bcde"),
        ({"tags": {"$exists": True}}, "abde"),  # None and lists are present
        ({"tags": {"$in": ["y", "z"]}}, "e"),
        ({"$or": [{"tags": {"$exists": True}, "lang": "en"}, {"draft": True}]}, "ac"),
        ({"$and": [{"tags": {"$ne": "y"}}, {"score": {"$gte": 1}}]}, "b"),
        ({"$or": []}, ""),
        ({"$and": []}, "abcde"),
    ],
)
def test_filters_select_exactly(filter_store, where, expected):
    hits = filter_store.similarity_search("query", k=10, filter=where)
    assert "".join(sorted(document.id for document in hits)) == expected
    keyword = filter_store.keyword_search_with_score("a b c d e", k=10, filter=where)
    assert "".join(sorted(document.id for document, _ in keyword)) == expected


WHERE_CASES = [
    {"n": 1},
    {"n": 1.0},
    {"n": True},
    {"n": {"$gte": 1, "$lte": 2.5}},
    {"n": {"$lte": 1.5}},
    {"n": {"$gte": float("nan")}},
    {"n": {"$ne": 1}},
    {"n": {"$in": [1.0, "1", False]}},
    {"n": {"$in": []}},
    {"s": {"$exists": True}},
    {"s": {"$eq": "a"}, "n": {"$ne": 2}},
    {"$or": [{"s": "b"}, {"n": {"$gte": 3}}]},
    {"$or": [{"$and": []}, {"s": "zz"}]},
    {"t": {"$gte": TimestampMillis(5)}},
    {"t": TimestampMillis(5)},
    {"t": 5},
    {"$nor": 1},
]


def test_python_filter_evaluation_agrees_with_the_engine():
    """The evaluator used for fields kept outside the engine against the engine
    itself, on values every kind of comparison can tell apart."""
    rows = [
        {"n": 1, "s": "a"},
        {"n": 1.0, "s": "b"},
        {"n": True},
        {"n": 2.5, "t": TimestampMillis(5)},
        {"n": float("nan"), "s": "a"},
        {"n": 3, "t": 5},
        {"n": "1", "$nor": 1},
        {"t": TimestampMillis(7), "s": ""},
        {},
    ]
    index = tessarin.Index(2, encoding="f32")
    # Chunk metadata: document metadata would refuse the NaN.
    index.add(
        [
            {"id": str(i), "chunks": [{"text": "x", "embedding": [1.0, 0.0], "metadata": row}]}
            for i, row in enumerate(rows)
        ]
    )
    for where in WHERE_CASES:
        engine = {chunk["document_id"] for chunk in index.chunks(where)}
        tree = tlc._parse_where(where, set())
        python = {str(i) for i, row in enumerate(rows) if tlc._matches(tree, row)}
        assert python == engine, where


BAD_WHERE_CASES = [
    ["not", "a", "dict"],
    {},
    {1: "x"},
    {"f": {}},
    {"f": {1: 2}},
    {"f": {"$gt": 1}},
    {"f": {"$exists": False}},
    {"f": {"$exists": 1}},
    {"f": {"$in": (1, 2)}},
    {"f": {"$in": [1, None]}},
    {"f": None},
    {"f": [1]},
    {"f": 2**64},
    {"$or": {"f": 1}},
    {"$and": [{}]},
    {"$and": ["f"]},
    {"f": {"$gte": "a"}},
    {"f": {"$lte": True}},
]


@pytest.mark.parametrize("where", BAD_WHERE_CASES, ids=repr)
def test_bad_filters_fail_as_the_engine_fails_them(filter_store, where):
    index = tessarin.Index(3)
    index.add_arrays(["a"], ["x"], np.eye(1, 3, dtype=np.float32), [{"f": 1}])
    with pytest.raises(Exception) as engine:
        index.search([1.0, 0.0, 0.0], where=where)
    # "tags" is kept outside the engine in this store, so this filter is parsed here.
    with pytest.raises(type(engine.value)) as ours:
        filter_store.similarity_search("query", filter={"$and": [{"tags": {"$exists": True}}, where]})
    assert str(ours.value) == str(engine.value)


def test_filter_on_an_encoded_field_fetches_until_k_documents_match():
    """The nearest documents all fail the filter, so the first engine round is not
    enough: the k that match lie far down the ranking."""
    count = 300
    vectors = {f"t{i}": [1.0, i / count] for i in range(count)}
    vectors["query"] = [1.0, 0.0]
    store = TessarinVectorStore(TableEmbeddings(vectors), encoding="f32")
    metadata = [{"group": ["near"] if i < count - 5 else "far"} for i in range(count)]
    store.add_texts(list(vectors)[:count], metadata, ids=[str(i) for i in range(count)])
    hits = store.similarity_search("query", k=3, filter={"group": "far"})
    assert [document.id for document in hits] == [str(count - 5), str(count - 4), str(count - 3)]
    assert store.similarity_search("query", k=10, filter={"group": "none"}) == []


def test_keyword_and_hybrid_search():
    vectors = {
        "red apples and green pears": [1.0, 0.0, 0.0],
        "apples grow on trees": [0.0, 1.0, 0.0],
        "a quiet lake": [0.6, 0.4, 0.0],
        "apples": [1.0, 0.05, 0.0],
    }
    store = TessarinVectorStore(TableEmbeddings(vectors), encoding="f32")
    texts = list(vectors)[:3]
    store.add_texts(texts, [{"n": i} for i in range(3)], ids=["red", "trees", "lake"])

    keyword = store.keyword_search_with_score("apples", k=5)
    # "lake" has no such word; the shorter text ranks first.
    assert [document.id for document, _ in keyword] == ["trees", "red"]
    assert all(score > 0 for _, score in keyword)

    vector_only = store.hybrid_search_with_score("apples", k=3, alpha=1.0)
    assert [d.id for d, _ in vector_only] == [d.id for d in store.similarity_search("apples", k=3)]
    keyword_only = store.hybrid_search_with_score("apples", k=3, alpha=0.0)
    assert [d.id for d, _ in keyword_only] == [d.id for d, _ in keyword]
    fused = store.hybrid_search_with_score("apples", k=3)
    assert fused[0][0].id == "red"  # first on both sides
    assert {d.id for d, _ in fused} == {"red", "trees", "lake"}

    for search_type, expected in [("vector", ["red", "lake"]), ("keyword", ["trees", "red"]), ("hybrid", ["red"])]:
        retriever = TessarinRetriever(vectorstore=store, search_type=search_type, k=2)
        found = [document.id for document in retriever.invoke("apples")]
        assert found[: len(expected)] == expected, search_type
        filtered = retriever.invoke("apples", filter={"n": {"$gte": 1}}, k=5)
        assert filtered and all(document.metadata["n"] >= 1 for document in filtered), search_type


def test_fusion_evaluated_here_matches_the_engines():
    """With the filter's field forced outside the engine, hybrid search fuses two
    exactly filtered candidate lists itself; scores and order must equal the
    engine's own fusion of the same filter."""
    embedding = DeterministicFakeEmbedding(size=16)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    texts = [f"{words[i % 6]} {words[(i * 5) % 6]} item {i}" for i in range(120)]
    store = TessarinVectorStore(embedding, encoding="f32")
    store.add_texts(texts, [{"part": i % 3, "i": i} for i in range(120)])
    where = {"$or": [{"part": 1}, {"i": {"$lte": 10}}]}
    for alpha in (0.0, 0.3, 0.6, 1.0):
        engine = store.hybrid_search_with_score("beta gamma", k=8, filter=where, alpha=alpha)
        store._codec.encoded_fields.add("part")
        try:
            here = store.hybrid_search_with_score("beta gamma", k=8, filter=where, alpha=alpha)
        finally:
            store._codec.encoded_fields.discard("part")
        assert [(d.id, s) for d, s in here] == [(d.id, s) for d, s in engine], alpha


def test_max_marginal_relevance_prefers_a_diverse_second_document(monkeypatch):
    vectors = {
        "query": [1.0, 0.0, 0.0],
        "close": [1.0, 0.1, 0.0],
        "close twin": [1.0, 0.12, 0.0],
        "different": [0.7, 0.0, 0.7],
    }
    store = TessarinVectorStore(TableEmbeddings(vectors), encoding="f32")
    store.add_texts(["close", "close twin", "different"], ids=["close", "twin", "different"])
    assert [d.id for d in store.similarity_search("query", k=2)] == ["close", "twin"]
    for numpy in (tlc._np, None):  # the same choice with and without NumPy
        monkeypatch.setattr(tlc, "_np", numpy)
        picked = store.max_marginal_relevance_search("query", k=2, fetch_k=3, lambda_mult=0.5)
        assert [d.id for d in picked] == ["close", "different"]
        relevant_only = store.max_marginal_relevance_search("query", k=2, fetch_k=3, lambda_mult=1.0)
        assert [d.id for d in relevant_only] == ["close", "twin"]
        only_close = store.max_marginal_relevance_search("query", k=3, filter={"$or": []})
        assert only_close == []


def test_scores_per_metric_and_relevance_scores():
    vectors = {"a": [3.0, 4.0], "b": [0.0, 2.0], "q": [1.0, 0.0]}
    cosine = TessarinVectorStore(TableEmbeddings(vectors), encoding="f32")
    cosine.add_texts(["a", "b"], ids=["a", "b"])
    assert [(d.id, round(s, 6)) for d, s in cosine.similarity_search_with_score("q", k=2)] == [("a", 0.6), ("b", 0.0)]
    relevance = cosine.similarity_search_with_relevance_scores("q", k=2)
    assert [(d.id, round(s, 6)) for d, s in relevance] == [("a", 0.8), ("b", 0.5)]
    dot = TessarinVectorStore(TableEmbeddings(vectors), metric="dot_product", encoding="f32")
    dot.add_texts(["a", "b"], ids=["a", "b"])
    assert [(d.id, s) for d, s in dot.similarity_search_with_score("q", k=2)] == [("a", 3.0), ("b", 0.0)]


def test_save_and_load(tmp_path):
    directory = tmp_path / "store"
    embedding = DeterministicFakeEmbedding(size=8)
    store = TessarinVectorStore(embedding, metric="dot_product", encoding="f16", directory=directory)
    with pytest.raises(ValueError, match="nothing to save"):
        store.save()
    store.add_texts(["one", "two", "three"], [{"tags": ["x"]}, {"tags": "x"}, {}], ids=["1", "2", "3"])
    report = store.save()
    assert report["total_bytes"] > 0

    reopened = TessarinVectorStore(embedding, directory=directory)
    loaded = TessarinVectorStore.load(directory, embedding)
    for other in (reopened, loaded):
        assert other.similarity_search_with_score("two", k=3) == store.similarity_search_with_score("two", k=3)
        # "tags" is still known to live outside the engine in document 1.
        assert {d.id for d in other.similarity_search("two", k=3, filter={"tags": {"$exists": True}})} == {"1", "2"}
    # The saved metric applies, so the relevance mapping and the scores are the same.
    loaded.add_texts(["four"], ids=["4"])
    loaded.save()
    assert len(TessarinVectorStore.load(directory, embedding).get_by_ids(["1", "2", "3", "4"])) == 4

    with pytest.raises(ValueError, match="uses the metric 'dot_product'"):
        TessarinVectorStore(embedding, metric="cosine", directory=directory)
    with pytest.raises(ValueError, match="uses the encoding"):
        TessarinVectorStore(embedding, encoding="i8", directory=directory)
    with pytest.raises(tessarin.PersistenceError):
        TessarinVectorStore.load(tmp_path / "missing", embedding)
    with pytest.raises(ValueError, match="needs a path"):
        TessarinVectorStore(embedding).save()


def test_delete_all_keeps_the_store_usable():
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    store.add_texts(["a", "b"], ids=["a", "b"])
    assert store.delete() is True
    assert store.similarity_search("a", k=5) == []
    store.add_texts(["c"], ids=["c"])
    assert [d.id for d in store.similarity_search("a", k=5)] == ["c"]


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda s: s.add_texts(["a", "b"], [{}]), ValueError, "expected 2 metadata"),
        (lambda s: s.add_texts(["a"], ids=["1", "2"]), ValueError, "expected 1 ids"),
        (lambda s: s.add_texts(["a"], ids=[5]), TypeError, "ids must be str"),
        (lambda s: s.add_texts(["a"], ids=[""]), ValueError, "1 to 512 UTF-8 bytes"),
        (lambda s: s.add_texts(["a"], ids=["é" * 257]), ValueError, "1 to 512 UTF-8 bytes"),
        (lambda s: s.add_embeddings([b"a"], [[0.0] * 8]), TypeError, "texts must be str"),
        (lambda s: s.add_embeddings(["a"], [[1.0, 2.0, 3.0]]), tessarin.DimensionMismatchError, "expected 8, got 3"),
        (lambda s: s.add_embeddings(["a", "b"], [[0.0] * 8]), ValueError, "expected 2 embeddings"),
        (lambda s: s.add_embeddings(["a"], np.zeros((1, 3))), tessarin.DimensionMismatchError, "expected 8, got 3"),
        (lambda s: s.add_embeddings(["a"], np.zeros((2, 8))), ValueError, "expected 1 embeddings"),
        (lambda s: s.add_embeddings(["a"], [["x"] * 8]), ValueError, "could not convert string to float"),
        (lambda s: s.add_embeddings(["a"], [None]), TypeError, "sequence of floats"),
        (lambda s: s.add_embeddings(["a"], [[math.nan] * 8]), ValueError, "finite numbers"),
        (lambda s: s.add_texts(["a"], extra=1), TypeError, "unexpected keyword arguments: 'extra'"),
        (lambda s: s.similarity_search("a", filters={"a": 1}), TypeError, "'filters'"),
        (lambda s: s.similarity_search("a", k=-1), ValueError, "k must be a non-negative integer"),
        (lambda s: s.similarity_search_by_vector([1.0, 2.0]), tessarin.DimensionMismatchError, "expected 8, got 2"),
        (lambda s: s.max_marginal_relevance_search("a", lambda_mult=2), ValueError, "lambda_mult"),
        (lambda s: s.hybrid_search_with_score("a", alpha=1.5), ValueError, "alpha"),
        (lambda s: s.delete("abc"), TypeError, "not a str"),
        (lambda s: TessarinRetriever(vectorstore=s, search_type="fuzzy"), ValueError, "search_type"),
        (lambda s: TessarinRetriever(vectorstore=s, alpha=2), ValueError, "alpha"),
        (lambda s: TessarinRetriever(vectorstore=s).invoke("a", top_k=3), TypeError, "'top_k'"),
        (lambda s: TessarinVectorStore(s.embeddings, metric="euclidean"), ValueError, "unsupported metric"),
        (lambda s: TessarinVectorStore(s.embeddings, encoding="f64"), ValueError, "unsupported encoding"),
        (lambda s: TessarinVectorStore("not an embedding model"), TypeError, "Embeddings"),
    ],
)
def test_errors_are_typed_and_change_nothing(call, error, words):
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    store.add_texts(["kept"], [{"n": 1}], ids=["kept"])
    before = store.similarity_search_with_score("kept", k=5)
    with pytest.raises(error, match=words):
        call(store)
    assert store.similarity_search_with_score("kept", k=5) == before


def test_the_first_add_fixes_the_dimension_only_when_it_succeeds():
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    with pytest.raises(ValueError, match="finite numbers"):
        store.add_embeddings(["a"], [[math.inf, 1.0]])
    for empty in ([[]], np.zeros((1, 0), np.float32)):
        with pytest.raises(ValueError, match="must not be empty"):
            store.add_embeddings(["a"], empty)
    store.add_embeddings(["a"], [[1.0, 0.0, 0.0]], ids=["a"])
    assert store.get_by_ids(["a"]) == [Document(id="a", page_content="a")]


def test_ids_from_documents_and_generated_ones_mix():
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    ids = store.add_documents([Document("x", id="given"), Document("y"), Document("x2", id="given")])
    assert ids[0] == ids[2] == "given" and ids[1] not in ("", "given")
    assert [d.page_content for d in store.get_by_ids(["given", ids[1]])] == ["x2", "y"]
    # Empty lists mean "none given", as in LangChain's own stores.
    (generated,) = store.add_texts(["z"], [], ids=[])
    assert store.get_by_ids([generated]) == [Document("z", id=generated)]


def test_missing_langchain_core_names_the_extra():
    code = (
        "import sys\n"
        "sys.modules['langchain_core'] = None\n"
        "try:\n"
        "    import tessarin.langchain\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert "pip install 'tessarin[langchain]'" in result.stdout


class _ThreadRecordingIndex:
    """Stands in front of the store's index and notes the thread of every call."""

    def __init__(self, index, threads):
        self._index = index
        self._threads = threads

    def __getattr__(self, name):
        attribute = getattr(self._index, name)
        if not callable(attribute):
            return attribute

        def call(*args, **kwargs):
            self._threads.append(threading.get_ident())
            return attribute(*args, **kwargs)

        return call


async def test_async_methods_never_run_the_engine_or_sync_embedding_on_the_loop():
    texts = ["north wind", "south wind", "east sea"]
    vectors = {"north wind": [1.0, 0.0], "south wind": [0.0, 1.0], "east sea": [0.7, 0.7], "wind": [1.0, 0.2]}
    embedding = TableEmbeddings(vectors)
    store = TessarinVectorStore(embedding)
    await store.aadd_texts(texts, ids=["n", "s", "e"])
    threads = []
    store._index = _ThreadRecordingIndex(store._index, threads)
    loop_thread = threading.get_ident()

    assert [d.id for d in await store.asimilarity_search("wind", k=1)] == ["n"]
    assert (await store.asimilarity_search_with_score("wind", k=1))[0][0].id == "n"
    assert [d.id for d in await store.asimilarity_search_by_vector([1.0, 0.2], k=1)] == ["n"]
    assert len(await store.amax_marginal_relevance_search("wind", k=2, fetch_k=3)) == 2
    assert len(await store.akeyword_search_with_score("wind", k=3)) == 2
    assert len(await store.ahybrid_search_with_score("wind", k=3)) == 3
    assert len(await store.asimilarity_search_with_relevance_scores("wind", k=3)) == 3
    assert [d.id for d in await store.aget_by_ids(["s"])] == ["s"]
    for search_type in ("vector", "keyword", "hybrid"):
        found = await TessarinRetriever(vectorstore=store, search_type=search_type, k=2).ainvoke("wind")
        assert found[0].id == "n", search_type
    await store.aadd_texts(["east sea"], ids=["e2"])
    await store.adelete(["e2"])

    assert threads and loop_thread not in threads
    assert loop_thread not in embedding.sync_threads


def test_threads_may_add_and_search_at_once():
    store = TessarinVectorStore(DeterministicFakeEmbedding(size=8))
    store.add_texts(["seed"], ids=["seed"])
    errors = []

    def writer(n):
        try:
            for i in range(40):
                store.add_texts([f"text {n} {i}"], [{"n": n}], ids=[f"{n}-{i}"])
                store.delete([f"{n}-{i - 1}"])
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def reader():
        try:
            for _ in range(80):
                store.similarity_search("seed", k=3, filter={"n": {"$gte": 0}})
                store.keyword_search_with_score("text", k=3)
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    workers = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
    workers += [threading.Thread(target=reader) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    assert {d.id for d in store.get_by_ids(["0-39", "1-39", "0-38"])} == {"0-39", "1-39"}


def test_without_numpy_the_store_finds_the_same(monkeypatch):
    embedding = DeterministicFakeEmbedding(size=8)
    texts = [f"text {i}" for i in range(20)]
    with_numpy = TessarinVectorStore.from_texts(texts, embedding, ids=texts)
    monkeypatch.setattr(tlc, "_np", None)
    without = TessarinVectorStore.from_texts(texts, embedding, ids=texts)
    with pytest.raises(tessarin.DimensionMismatchError):
        without.add_embeddings(["short"], [[1.0] * 7])
    assert without.similarity_search_with_score("text 3", k=5) == with_numpy.similarity_search_with_score("text 3", k=5)
