"""tessarin.llama_index against LlamaIndex's own SimpleVectorStore (default mode)
and against hand-worked answers (keyword and hybrid search, filters, deletion,
round trips, persistence, use through a VectorStoreIndex)."""

import asyncio
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.base.embeddings.base import BaseEmbedding  # noqa: E402
from llama_index.core.schema import (  # noqa: E402
    ImageNode,
    IndexNode,
    NodeRelationship,
    ObjectType,
    RelatedNodeInfo,
    TextNode,
)
from llama_index.core.vector_stores import SimpleVectorStore  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)

import tessarin  # noqa: E402
from tessarin import SharedIndex  # noqa: E402
from tessarin.llama_index import TessarinVectorStore  # noqa: E402

OP = FilterOperator
DIM = 16


def F(key, op, value):
    return MetadataFilter(key=key, operator=op, value=value)


def Fs(*filters, condition=FilterCondition.AND):
    return MetadataFilters(filters=list(filters), condition=condition)


def ids_of(nodes):
    return sorted(node.node_id for node in nodes)


# ---------------------------------------------------------------- default mode against SimpleVectorStore


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(7)
    langs = ["en", "de", "fr"]
    nodes = []
    for i in range(120):
        metadata = {
            "year": 2000 + i % 25,
            "score": round(float(rng.random()), 3),
            "tags": [t for t, keep in zip("abcd", rng.random(4) < 0.4) if keep],
            "title": f"{['apple', 'Apricot', 'banana', 'cherry'][i % 4]} pie {i}",
        }
        if i % 7:
            metadata["lang"] = langs[i % 3]
        nodes.append(
            TextNode(
                id_=f"node-{i}",
                text=f"text {i}",
                embedding=rng.standard_normal(DIM).tolist(),
                metadata=metadata,
                relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=f"doc-{i % 10}")},
            )
        )
    queries = [rng.standard_normal(DIM).tolist() for _ in range(4)]
    return nodes, queries


REFERENCE_FILTERS = {
    "none": None,
    "eq": Fs(F("lang", OP.EQ, "en")),
    "ne, missing keys match": Fs(F("lang", OP.NE, "en")),
    "gt": Fs(F("year", OP.GT, 2010)),
    "gte": Fs(F("year", OP.GTE, 2010)),
    "lt float": Fs(F("score", OP.LT, 0.5)),
    "lte": Fs(F("score", OP.LTE, 0.5)),
    "eq float on ints": Fs(F("year", OP.EQ, 2010.0)),
    "gt fraction on ints": Fs(F("year", OP.GT, 2010.5)),
    "in": Fs(F("lang", OP.IN, ["en", "fr"])),
    "nin": Fs(F("lang", OP.NIN, ["en"])),
    "contains": Fs(F("tags", OP.CONTAINS, "b")),
    "any": Fs(F("tags", OP.ANY, ["a", "c"])),
    "all": Fs(F("tags", OP.ALL, ["a", "b"])),
    "text match": Fs(F("title", OP.TEXT_MATCH, "ap")),
    "text match insensitive": Fs(F("title", OP.TEXT_MATCH_INSENSITIVE, "AP")),
    "is empty": Fs(F("lang", OP.IS_EMPTY, None)),
    "and of engine and checked leaves": Fs(F("year", OP.GTE, 2005), F("tags", OP.CONTAINS, "a")),
    "or": Fs(F("lang", OP.EQ, "de"), F("year", OP.LT, 2003), condition=FilterCondition.OR),
    "not": Fs(F("lang", OP.EQ, "de"), F("year", OP.LT, 2003), condition=FilterCondition.NOT),
}


@pytest.mark.parametrize("filters", REFERENCE_FILTERS.values(), ids=REFERENCE_FILTERS.keys())
def test_default_mode_agrees_with_simple_vector_store(corpus, filters):
    nodes, queries = corpus
    reference = SimpleVectorStore()
    reference.add(nodes)
    store = TessarinVectorStore(encoding="f32")
    store.add(nodes)
    for query_embedding in queries:
        for top_k in (5, 1000):
            query = VectorStoreQuery(query_embedding=query_embedding, similarity_top_k=top_k, filters=filters)
            expected = reference.query(query)
            got = store.query(query)
            assert got.ids == expected.ids
            assert got.similarities == pytest.approx(expected.similarities, abs=1e-5)
            assert [node.node_id for node in got.nodes] == got.ids


def test_query_nodes_carry_text_metadata_and_source(corpus):
    nodes, queries = corpus
    store = TessarinVectorStore()
    store.add(nodes)
    result = store.query(VectorStoreQuery(query_embedding=nodes[3].embedding, similarity_top_k=1))
    (node,) = result.nodes
    assert node.node_id == "node-3"
    assert node.text == "text 3"
    assert node.metadata == nodes[3].metadata
    assert node.ref_doc_id == "doc-3"
    assert node.embedding is None


# ---------------------------------------------------------------- filters by hand


@pytest.fixture(scope="module")
def edge_store():
    values = {
        "a": 1,
        "b": 1.0,
        "c": True,
        "d": "1",
        "e": None,
        "g": [1, 2],
        "h": float("nan"),
        "i": 2**53 + 1,
        "j": 0.5,
    }
    nodes = [TextNode(id_=key, text=f"word {key}", embedding=[1.0, 0.1 * n], metadata={"v": value})
             for n, (key, value) in enumerate(values.items())]  # fmt: skip
    nodes.append(TextNode(id_="f", text="word f", embedding=[1.0, 2.0], metadata={}))
    store = TessarinVectorStore()
    store.add(nodes)
    return store


EVERY = set("abcdefghij")
EDGE_CASES = [
    ("eq int: 1 == 1.0 == True", Fs(F("v", OP.EQ, 1)), "abc"),
    ("eq float", Fs(F("v", OP.EQ, 1.0)), "abc"),
    ("eq str", Fs(F("v", OP.EQ, "1")), "d"),
    ("eq none matches nothing", Fs(F("v", OP.EQ, None)), ""),
    ("ne: missing, None, NaN, lists all differ", Fs(F("v", OP.NE, 1)), "defghij"),
    ("gt: bools are numbers, strings and lists are not", Fs(F("v", OP.GT, 0)), "abcij"),
    ("gte", Fs(F("v", OP.GTE, 1)), "abci"),
    ("lt", Fs(F("v", OP.LT, 1)), "j"),
    ("lte", Fs(F("v", OP.LTE, 1)), "abcj"),
    ("gt beyond 2**53 compares exactly", Fs(F("v", OP.GT, 2**53)), "i"),
    ("lt beyond 2**53 compares exactly", Fs(F("v", OP.LT, 2**53 + 1)), "abcj"),
    ("gt nan", Fs(F("v", OP.GT, float("nan"))), ""),
    ("gt string compares only strings", Fs(F("v", OP.GT, "0")), "d"),
    ("in", Fs(F("v", OP.IN, [1, 3])), "abc"),
    ("in of strings", Fs(F("v", OP.IN, ["1", "x"])), "d"),
    ("in empty", Fs(F("v", OP.IN, [])), ""),
    ("nin", Fs(F("v", OP.NIN, [1])), "defghij"),
    ("contains", Fs(F("v", OP.CONTAINS, 2)), "g"),
    ("text match", Fs(F("v", OP.TEXT_MATCH, "1")), "d"),
    ("is empty", Fs(F("v", OP.IS_EMPTY, None)), "ef"),
    ("empty filter list", Fs(), "abcdefghij"),
    (
        "nested or of and",
        Fs(F("v", OP.EQ, "1"), Fs(F("v", OP.GT, 0), F("v", OP.LT, 1)), condition=FilterCondition.OR),
        "dj",
    ),
    ("not of or", Fs(F("v", OP.EQ, 1), F("v", OP.IS_EMPTY, None), condition=FilterCondition.NOT), "dghij"),
    ("and inside not", Fs(Fs(F("v", OP.GTE, 1), F("v", OP.LTE, 1)), condition=FilterCondition.NOT), "defghij"),
]


@pytest.mark.parametrize(("filters", "expected"), [case[1:] for case in EDGE_CASES], ids=[case[0] for case in EDGE_CASES])
def test_filters_by_hand(edge_store, filters, expected):
    assert ids_of(edge_store.get_nodes(filters=filters)) == sorted(expected)
    result = edge_store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=20, filters=filters))
    assert sorted(result.ids) == sorted(expected)
    # Only the matches, but still the best first: one at a time, the engine's order.
    top = edge_store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=1, filters=filters))
    assert top.ids == result.ids[:1]


def test_keys_the_engine_cannot_hold_and_ref_doc_aliases():
    def node(node_id, ref, metadata):
        relationships = {NodeRelationship.SOURCE: RelatedNodeInfo(node_id=ref)}
        return TextNode(id_=node_id, text="t", embedding=[1.0, 0.0], metadata=metadata, relationships=relationships)

    store = TessarinVectorStore()
    store.add([
        node("p", "r1", {"file-name": "a.txt", "__x": 1}),
        node("q", "r2", {"doc_id": "r1", "données": 2}),
        node("r", "r1", {"doc_id": "zz", "file-name": "b.txt"}),
    ])  # fmt: skip
    cases = [
        (Fs(F("file-name", OP.EQ, "a.txt")), "p"),
        (Fs(F("file-name", OP.NE, "a.txt")), "qr"),
        (Fs(F("__x", OP.GTE, 1)), "p"),
        (Fs(F("données", OP.EQ, 2)), "q"),
        # A node's own doc_id wins; without one the key reads its ref_doc_id.
        (Fs(F("doc_id", OP.EQ, "r1")), "pq"),
        (Fs(F("doc_id", OP.NE, "r1")), "r"),
        (Fs(F("ref_doc_id", OP.IN, ["r2"])), "q"),
        (Fs(F("document_id", OP.IS_EMPTY, None)), ""),
    ]
    for filters, expected in cases:
        assert ids_of(store.get_nodes(filters=filters)) == sorted(expected), filters
        result = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=10, filters=filters))
        assert sorted(result.ids) == sorted(expected), filters
    doc_ids = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=10, doc_ids=["r1"]))
    assert sorted(doc_ids.ids) == ["p", "r"]


# ---------------------------------------------------------------- keyword and hybrid search


@pytest.fixture(scope="module")
def texts_store():
    rng = np.random.default_rng(3)
    words = ["river", "mountain", "forest", "desert", "ocean", "valley", "glacier", "island"]
    nodes = []
    for i in range(200):
        text = " ".join(rng.choice(words, size=6))
        tags = ["even"] if i % 2 == 0 else ["odd"]
        if i % 17 == 0:
            tags.append("rare")
        nodes.append(
            TextNode(
                id_=f"t{i}",
                text=text,
                embedding=rng.standard_normal(8).tolist(),
                # The same fact twice: as a list (checked here) and as a flag (a where filter).
                metadata={"tags": tags, "even": i % 2 == 0, "rare": i % 17 == 0},
            )
        )
    store = TessarinVectorStore(encoding="f32")
    store.add(nodes)
    return store, nodes


def test_text_search_is_the_engines_bm25(texts_store):
    store, nodes = texts_store
    plain = tessarin.Index(8, encoding="f32")  # the same rows, added straight
    plain.add_arrays([n.node_id for n in nodes], [n.text for n in nodes], np.array([n.embedding for n in nodes]))
    for text in ("river ocean", "glacier", "island island valley"):
        result = store.query(VectorStoreQuery(query_str=text, mode=VectorStoreQueryMode.TEXT_SEARCH, similarity_top_k=7))
        expected = plain.keyword_search(text, limit=7)
        assert result.ids == [hit["document_id"] for hit in expected]
        assert result.similarities == [hit["score"] for hit in expected]
        assert all(any(word in node.text.split() for word in text.split()) for node in result.nodes)
    missing = store.query(VectorStoreQuery(query_str="volcano", mode="text_search", similarity_top_k=3))
    assert missing.ids == [] and missing.nodes == []


def test_hybrid_alpha_ends_are_vector_and_keyword_orders(texts_store):
    store, nodes = texts_store
    embedding = nodes[5].embedding

    def run(**fields):
        return store.query(VectorStoreQuery(query_embedding=embedding, query_str="forest desert", **fields))

    vector = run(similarity_top_k=10)
    keyword = run(similarity_top_k=10, mode="text_search")
    assert run(similarity_top_k=10, mode="hybrid", alpha=1.0).ids == vector.ids
    assert run(similarity_top_k=10, mode="hybrid", alpha=0.0).ids == keyword.ids
    mixed = run(similarity_top_k=10, mode="hybrid", alpha=0.5)
    assert mixed.similarities == sorted(mixed.similarities, reverse=True)
    assert mixed.similarities[0] <= 1.0
    # hybrid_top_k is the number returned; similarity_top_k and sparse_top_k the candidates.
    wide = run(similarity_top_k=3, sparse_top_k=3, hybrid_top_k=6, mode="hybrid", alpha=0.5)
    assert len(wide.ids) == 6
    assert set(wide.ids) <= set(vector.ids[:3]) | set(keyword.ids[:3])


@pytest.mark.parametrize("mode", ["default", "text_search", "hybrid"])
@pytest.mark.parametrize("tag", ["even", "rare"])
def test_checked_filters_rank_like_engine_filters(texts_store, mode, tag):
    """A filter evaluated here (CONTAINS on a list) must give what the same
    condition gives as an engine filter: same nodes, order and scores, hybrid
    fusion included; "rare" matches so few nodes that the first hits asked for
    hold too few of them."""
    store, nodes = texts_store
    checked = Fs(F("tags", OP.CONTAINS, tag))
    engine = Fs(F(tag, OP.EQ, 1))
    for top_k, alpha in ((3, 0.3), (10, 0.7), (40, 0.5)):
        query = dict(query_embedding=nodes[1].embedding, query_str="river mountain", similarity_top_k=top_k, mode=mode, alpha=alpha)
        expected = store.query(VectorStoreQuery(filters=engine, **query))
        got = store.query(VectorStoreQuery(filters=checked, **query))
        assert got.ids == expected.ids
        assert got.similarities == expected.similarities
        assert got.ids and all(tag in node.metadata["tags"] for node in got.nodes)


def test_node_ids_restrict_every_mode(texts_store):
    store, nodes = texts_store
    allowed = ["t3", "t10", "t11", "t40"]
    for mode in ("default", "text_search", "hybrid"):
        query = VectorStoreQuery(
            query_embedding=nodes[0].embedding, query_str="river ocean forest", similarity_top_k=10, mode=mode, node_ids=allowed
        )
        result = store.query(query)
        assert set(result.ids) <= set(allowed)
        if mode == "default":
            assert sorted(result.ids) == sorted(allowed)


# ---------------------------------------------------------------- nodes round trip


def rich_nodes():
    source = RelatedNodeInfo(node_id="doc-1", node_type=ObjectType.DOCUMENT, metadata={"file": "a.md"}, hash="abc")
    full = TextNode(
        id_="rich",
        text="Ünïcode text\nwith lines",
        embedding=[0.1, -2.5, 3.25],
        metadata={
            "zeta": 1,
            "alpha": "first",
            "none": None,
            "list": [1, "two", 3.5],
            "nested": {"k": [True, None]},
            "big": -(2**63),
            "flag": False,
            "file-name": "x.txt",
            "__private": "user's",
            "inf": float("inf"),
        },
        relationships={
            NodeRelationship.SOURCE: source,
            NodeRelationship.PREVIOUS: RelatedNodeInfo(node_id="prev"),
            NodeRelationship.CHILD: [RelatedNodeInfo(node_id="c1"), RelatedNodeInfo(node_id="c2", node_type="custom")],
        },
        excluded_embed_metadata_keys=["zeta"],
        excluded_llm_metadata_keys=["alpha", "none"],
        metadata_template="{key}={value}",
        metadata_separator="; ",
        text_template="{content} / {metadata_str}",
        start_char_idx=10,
        end_char_idx=33,
        mimetype="text/markdown",
    )
    plain = TextNode(id_="plain", text="", embedding=[1.0, 0.0, 0.0])
    image = ImageNode(id_="img", text="caption", embedding=[0.0, 1.0, 0.0], image_url="http://x/y.png", metadata={"w": 3})
    index_node = IndexNode(id_="idx", text="summary", embedding=[0.0, 0.0, 1.0], index_id="sub-index")
    document = Document(id_="doc", text="whole document", embedding=[1.0, 1.0, 1.0], metadata={"a": 1})
    return [full, plain, image, index_node, document]


def assert_same_nodes(got, expected):
    assert [type(node) for node in got] == [type(node) for node in expected]
    for a, b in zip(got, expected):
        dump_a, dump_b = a.model_dump(exclude={"embedding"}), b.model_dump(exclude={"embedding"})
        assert dump_a == dump_b
        assert list(a.metadata) == list(b.metadata)  # key order too: it shapes metadata_str
        assert a.embedding == np.asarray(b.embedding, dtype=np.float32).tolist()
        assert a.hash == b.hash
        assert a.get_content(metadata_mode="all") == b.get_content(metadata_mode="all")


def test_nodes_round_trip_through_get_nodes_and_persist(tmp_path):
    nodes = rich_nodes()
    store = TessarinVectorStore(metric="dot_product", encoding="f32")
    assert store.add(nodes) == ["rich", "plain", "img", "idx", "doc"]
    assert_same_nodes(store.get_nodes(["idx", "missing", "rich", "plain", "img"]), [nodes[3], nodes[0], nodes[1], nodes[2]])
    assert store.get_nodes(["doc"])[0].text == "whole document"
    assert store.get_nodes(["rich"])[0].ref_doc_id == "doc-1"

    store.persist(str(tmp_path / "store"))
    loaded = TessarinVectorStore.from_persist_path(str(tmp_path / "store"))
    assert (loaded.metric, loaded.encoding, loaded.dimension) == ("dot_product", "f32", 3)
    assert_same_nodes(loaded.get_nodes(["rich", "plain", "img", "idx", "doc"]), nodes)
    query = VectorStoreQuery(query_embedding=[0.2, 0.1, 1.0], query_str="text", similarity_top_k=4)
    for mode in ("default", "hybrid"):
        query.mode = mode
        assert loaded.query(query).ids == store.query(query).ids


def test_nan_metadata_round_trips_and_matches_no_comparison():
    store = TessarinVectorStore()
    store.add([TextNode(id_="n", text="t", embedding=[1.0, 0.0], metadata={"x": float("nan"), "y": 1})])
    (node,) = store.get_nodes(["n"])
    assert math.isnan(node.metadata["x"]) and list(node.metadata) == ["x", "y"]
    assert store.get_nodes(filters=Fs(F("x", OP.GTE, 0.0))) == []
    assert ids_of(store.get_nodes(filters=Fs(F("x", OP.NE, 1.0)))) == ["n"]


def test_infinities_round_trip_and_compare_as_infinity():
    biggest = sys.float_info.max
    values = {"pos": float("inf"), "neg": float("-inf"), "max": biggest, "one": 1.0}
    store = TessarinVectorStore()
    store.add([TextNode(id_=key, text="t", embedding=[1.0, 0.0], metadata={"x": value}) for key, value in values.items()])
    assert {node.node_id: node.metadata["x"] for node in store.get_nodes()} == values
    cases = [
        (Fs(F("x", OP.GT, 1e308)), {"pos", "max"}),
        (Fs(F("x", OP.GT, biggest)), {"pos"}),
        (Fs(F("x", OP.LTE, biggest)), {"neg", "max", "one"}),
        (Fs(F("x", OP.EQ, float("inf"))), {"pos"}),
        (Fs(F("x", OP.EQ, biggest)), {"max"}),
        (Fs(F("x", OP.NE, float("-inf"))), {"pos", "max", "one"}),
        (Fs(F("x", OP.LT, 0)), {"neg"}),
    ]
    for filters, expected in cases:
        assert set(ids_of(store.get_nodes(filters=filters))) == expected, filters
        result = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=10, filters=filters))
        assert set(result.ids) == expected, filters


def test_embeddings_come_back_as_the_index_holds_them():
    node = TextNode(id_="n", text="t", embedding=[3.0, 4.0])
    cosine = TessarinVectorStore(encoding="f32")
    cosine.add([node])
    assert cosine.get_nodes(["n"])[0].embedding == pytest.approx([0.6, 0.8])
    quantized = TessarinVectorStore(metric="dot_product")
    quantized.add([node])
    assert quantized.get_nodes(["n"])[0].embedding == pytest.approx([3.0, 4.0], rel=0.01)


# ---------------------------------------------------------------- deleting and clearing


def source_nodes():
    return [
        TextNode(
            id_=f"{doc}-{part}",
            text=f"{doc} part {part}",
            embedding=[1.0, float(part), float(len(doc))],
            metadata={"part": part},
            relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=doc)},
        )
        for doc in ("alpha", "beta", "gamma")
        for part in range(3)
    ]


def test_delete_by_ref_doc_id_removes_every_node_of_that_document():
    store = TessarinVectorStore()
    store.add(source_nodes())
    store.delete("beta")
    store.delete("beta")
    store.delete("no-such-document")
    remaining = ids_of(store.get_nodes())
    assert remaining == sorted(f"{doc}-{part}" for doc in ("alpha", "gamma") for part in range(3))
    result = store.query(VectorStoreQuery(query_embedding=[1.0, 1.0, 4.0], similarity_top_k=20))
    assert not any(node_id.startswith("beta") for node_id in result.ids)


def test_delete_nodes_takes_ids_filters_or_both():
    store = TessarinVectorStore()
    store.add(source_nodes())
    store.delete_nodes(["alpha-0", "unknown"])
    store.delete_nodes(filters=Fs(F("part", OP.EQ, 1), F("ref_doc_id", OP.EQ, "gamma")))
    store.delete_nodes(["beta-0", "beta-2", "gamma-0"], filters=Fs(F("part", OP.GTE, 1)))
    assert ids_of(store.get_nodes()) == ["alpha-1", "alpha-2", "beta-0", "beta-1", "gamma-0", "gamma-2"]
    store.delete_nodes(filters=Fs(F("part", OP.IN, [0, 2]), condition=FilterCondition.NOT))
    assert ids_of(store.get_nodes()) == ["alpha-2", "beta-0", "gamma-0", "gamma-2"]
    assert ids_of(store.get_nodes(["gamma-2", "alpha-1"], filters=Fs(F("part", OP.EQ, 2)))) == ["gamma-2"]


def test_clear_empties_the_store_and_a_new_dimension_may_follow():
    store = TessarinVectorStore()
    store.add(source_nodes())
    store.clear()
    assert store.get_nodes() == []
    assert store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0], similarity_top_k=3)).ids == []
    store.add([TextNode(id_="new", text="t", embedding=[1.0, 2.0])])
    assert ids_of(store.get_nodes()) == ["new"]

    fixed = TessarinVectorStore(dimension=3)
    fixed.clear()
    with pytest.raises(tessarin.DimensionMismatchError):
        fixed.add([TextNode(id_="new", text="t", embedding=[1.0, 2.0])])


def test_adding_an_existing_id_replaces_the_node():
    store = TessarinVectorStore()
    store.add([TextNode(id_="n", text="old", embedding=[1.0, 0.0], metadata={"v": 1})])
    store.add([TextNode(id_="n", text="new", embedding=[0.0, 1.0], metadata={"w": 2})])
    (node,) = store.get_nodes()
    assert (node.text, node.metadata) == ("new", {"w": 2})
    assert store.get_nodes(filters=Fs(F("v", OP.EQ, 1))) == []


# ---------------------------------------------------------------- errors


def test_bad_nodes_are_refused_and_nothing_is_stored():
    good = TextNode(id_="good", text="t", embedding=[1.0, 0.0])
    cases = [
        (TextNode(id_="x", text="t"), ValueError, "node 'x' has no embedding"),
        (TextNode(id_="x", text="t", embedding=[1.0, 0.0, 0.0]), tessarin.DimensionMismatchError, "3 values"),
        (TextNode(id_="x", text="t", embedding=[1.0, float("nan")]), ValueError, "document 'x'.*finite numbers"),
        (TextNode(id_="x", text="t", embedding=[1e39, 0.0]), ValueError, "document 'x'.*finite numbers"),
        (TextNode(id_="", text="t", embedding=[1.0, 0.0]), ValueError, "1 to 512 bytes"),
        (TextNode(id_="x" * 513, text="t", embedding=[1.0, 0.0]), ValueError, "1 to 512 bytes"),
        (TextNode(id_="x", text="t", embedding=[1.0, 0.0], metadata={"n": 2**63}), OverflowError, "'n' does not fit"),
        (TextNode(id_="x", text="t", embedding=[1.0, 0.0], metadata={"d": object()}), TypeError, "node 'x'"),
    ]
    store = TessarinVectorStore()
    for bad, error, message in cases:
        with pytest.raises(error, match=message):
            store.add([good, bad])
        assert store.get_nodes() == []
    store.add([good])
    assert ids_of(store.get_nodes()) == ["good"]


def test_bad_arguments_are_refused():
    store = TessarinVectorStore()
    store.add([TextNode(id_="n", text="t", embedding=[1.0, 0.0])])
    cases = [
        (lambda: TessarinVectorStore(metric="euclidean"), ValueError, "unsupported metric"),
        (lambda: TessarinVectorStore(encoding="f64"), ValueError, "unsupported encoding"),
        (lambda: TessarinVectorStore(dimension=0), ValueError, "dimension"),
        (lambda: store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], mode="mmr")), ValueError, "'mmr'"),
        (lambda: store.query(VectorStoreQuery(mode="text_search")), ValueError, "needs query_str"),
        (lambda: store.query(VectorStoreQuery(query_str="t")), ValueError, "needs query_embedding"),
        (
            lambda: store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], query_str="t", mode="hybrid", alpha=1.5)),
            ValueError,
            "alpha",
        ),
        (lambda: store.query(VectorStoreQuery(query_embedding=[1.0])), tessarin.DimensionMismatchError, "expected 2"),
        (lambda: store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=-1)), ValueError, "top_k"),
        (lambda: store.get_nodes("n"), TypeError, "node_ids"),
        (lambda: store.delete(5), TypeError, "ref_doc_id"),
        (lambda: store.persist("/tmp/x", fs=__import__("fsspec").filesystem("memory")), ValueError, "local file"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert ids_of(store.get_nodes()) == ["n"]


def test_missing_extra_names_it():
    blocker = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'llama_index':\n"
        "            raise ImportError('blocked: ' + name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "try:\n"
        "    import tessarin.llama_index\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    output = subprocess.run([sys.executable, "-c", blocker], capture_output=True, text=True, check=True, env=os.environ)
    assert "pip install 'tessarin[llama-index]'" in output.stdout


# ---------------------------------------------------------------- persistence


def test_persist_and_load_keep_every_mode_and_filter(tmp_path, texts_store):
    store, nodes = texts_store
    path = str(tmp_path / "saved")
    store.persist(path)
    tessarin.Index.validate(path)
    loaded = TessarinVectorStore.from_persist_path(path)
    for mode in ("default", "text_search", "hybrid"):
        query = VectorStoreQuery(
            query_embedding=nodes[7].embedding, query_str="ocean", similarity_top_k=5, mode=mode,
            filters=Fs(F("tags", OP.ANY, ["odd"])),
        )  # fmt: skip
        assert loaded.query(query).ids == store.query(query).ids
        assert loaded.query(query).similarities == store.query(query).similarities
    loaded.add([TextNode(id_="extra", text="t", embedding=[0.5] * 8)])
    assert len(loaded.get_nodes()) == len(nodes) + 1


def test_an_empty_store_persists_and_loads(tmp_path):
    TessarinVectorStore(metric="dot_product").persist(str(tmp_path / "empty"))
    loaded = TessarinVectorStore.from_persist_path(str(tmp_path / "empty"))
    assert (loaded.dimension, loaded.metric) == (None, "dot_product")
    assert loaded.get_nodes() == []
    loaded.add([TextNode(id_="n", text="t", embedding=[1.0, 2.0, 3.0])])
    assert loaded.dimension == 3


def test_loading_a_missing_directory_fails(tmp_path):
    with pytest.raises(tessarin.PersistenceError):
        TessarinVectorStore.from_persist_path(str(tmp_path / "nothing"))


# ---------------------------------------------------------------- through LlamaIndex's own index


class WordEmbedding(BaseEmbedding):
    """Counts of a few words: deterministic, and close texts get close vectors."""

    words: tuple = ("cat", "dog", "fish", "bird", "tree", "car")

    def _vector(self, text):
        tokens = text.lower().replace(".", " ").split()
        return [float(tokens.count(word)) + 0.01 for word in self.words]

    def _get_text_embedding(self, text):
        return self._vector(text)

    def _get_query_embedding(self, query):
        return self._vector(query)

    async def _aget_query_embedding(self, query):
        return self._vector(query)


def test_vector_store_index_builds_retrieves_deletes_and_reloads(tmp_path):
    documents = [
        Document(text="The cat sat. A cat purrs.", id_="cats", metadata={"kind": "pet"}),
        Document(text="The dog barks at the dog next door.", id_="dogs", metadata={"kind": "pet"}),
        Document(text="A car drives past the tree.", id_="cars", metadata={"kind": "thing"}),
    ]
    store = TessarinVectorStore()
    context = StorageContext.from_defaults(vector_store=store)
    index = VectorStoreIndex.from_documents(documents, storage_context=context, embed_model=WordEmbedding())

    best = index.as_retriever(similarity_top_k=1).retrieve("where is the cat")
    assert best[0].node.ref_doc_id == "cats" and "cat" in best[0].node.text
    assert best[0].score == pytest.approx(1.0, abs=0.05)
    keyword = index.as_retriever(similarity_top_k=2, vector_store_query_mode="text_search").retrieve("barks")
    assert [hit.node.ref_doc_id for hit in keyword] == ["dogs"]
    filtered = index.as_retriever(similarity_top_k=3, filters=Fs(F("kind", OP.EQ, "thing"))).retrieve("cat")
    assert [hit.node.ref_doc_id for hit in filtered] == ["cars"]

    index.delete_ref_doc("cats")
    remaining = index.as_retriever(similarity_top_k=5).retrieve("cat")
    assert {hit.node.ref_doc_id for hit in remaining} == {"dogs", "cars"}
    index.insert(Document(text="A bird in a tree.", id_="birds"))

    context.persist(persist_dir=str(tmp_path))
    reloaded_store = TessarinVectorStore.from_persist_dir(str(tmp_path))
    reloaded = VectorStoreIndex.from_vector_store(reloaded_store, embed_model=WordEmbedding())
    hits = reloaded.as_retriever(similarity_top_k=1).retrieve("bird")
    assert hits[0].node.ref_doc_id == "birds"


# ---------------------------------------------------------------- async and threads


async def test_async_methods_run_off_the_event_loop(monkeypatch):
    store = TessarinVectorStore()
    assert await store.async_add(source_nodes()) == [node.node_id for node in source_nodes()]
    # The search waits until a coroutine on the loop has run: it finishes only if
    # the loop was free while it ran.
    query = VectorStoreQuery(query_embedding=[1.0, 1.0, 5.0], similarity_top_k=2)
    expected = store.query(query)
    loop_ran = threading.Event()
    original = SharedIndex.search

    def waiting_search(*args, **kwargs):
        assert loop_ran.wait(10), "aquery blocked the event loop"
        return original(*args, **kwargs)

    monkeypatch.setattr(SharedIndex, "search", waiting_search)

    async def mark():
        loop_ran.set()

    result, _ = await asyncio.gather(store.aquery(query), mark())
    assert result.ids == expected.ids and len(result.ids) == 2
    monkeypatch.undo()

    await store.adelete("alpha")
    await store.adelete_nodes(["beta-0"])
    assert ids_of(await store.aget_nodes(filters=Fs(F("part", OP.EQ, 0)))) == ["gamma-0"]
    await store.aclear()
    assert await store.aget_nodes() == []


def test_threads_may_add_and_query_at_once():
    store = TessarinVectorStore()
    store.add([TextNode(id_="seed", text="t", embedding=[1.0, 0.0, 0.0])])
    errors = []

    def writer():
        try:
            for i in range(200):
                store.add([TextNode(id_=f"w{i}", text="t", embedding=[1.0, float(i), 0.0])])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    thread = threading.Thread(target=writer)
    thread.start()
    while thread.is_alive():
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0], similarity_top_k=3))
    thread.join()
    assert errors == []
    assert len(store.get_nodes()) == 201
