"""tessarin.haystack against Haystack's own document-store suite, and what the
suite does not reach: the retriever components in a Pipeline, serialisation,
save and load, dimensions, and the import without Haystack."""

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
