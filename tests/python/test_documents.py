"""The document-store surface of Index (get, chunks, count, delete_documents,
update_metadata, len, in, repr) against a plain Python model of the documents."""

import random

import numpy as np
import pytest

import tessarin
from tessarin import FilterError, Index, SharedIndex, TimestampMillis

DIMENSION = 6
ENCODINGS = [("cosine", "f32"), ("dot_product", "f32"), ("cosine", "f16"), ("cosine", "bf16"), ("cosine", "i8")]
WHERES = [
    None,
    {"lang": "en"},
    {"year": {"$gte": 2003}},
    {"$or": [{"lang": "de"}, {"pos": 1}]},
    {"when": {"$lte": TimestampMillis(40)}},
    {"pos": {"$ne": 0}},
    {"year": {"$gte": float("-inf")}},  # the metadata index cannot narrow it
    {"$and": [{"lang": "en"}, {"year": {"$lte": float("nan")}}]},  # narrowed loosely
]


def typed(value):
    """Metadata compared with its kinds: True is no 1, 1 no 1.0, a timestamp no int."""
    if isinstance(value, dict):
        return {key: typed(item) for key, item in value.items()}
    return (type(value).__name__, repr(value))


def model_matches(where, metadata):
    """The filter language for the forms WHERES uses."""
    for key, condition in where.items():
        if key == "$or":
            if not any(model_matches(child, metadata) for child in condition):
                return False
        elif key == "$and":
            if not all(model_matches(child, metadata) for child in condition):
                return False
        elif isinstance(condition, dict):
            for op, bound in condition.items():
                value = metadata.get(key)
                if op == "$ne":
                    if value is not None and typed(value) == typed(bound):
                        return False
                    continue
                if value is None or isinstance(value, (str, bool)):
                    return False
                number = value.millis if isinstance(value, TimestampMillis) else value
                limit = bound.millis if isinstance(bound, TimestampMillis) else bound
                if limit != limit:  # NaN passes every bound
                    continue
                if (op == "$gte" and number < limit) or (op == "$lte" and number > limit):
                    return False
        elif key not in metadata or typed(metadata[key]) != typed(condition):
            return False
    return True


class Model:
    """The documents as a user sees them: metadata as given, live chunks in the order
    they were added, with their ids and the merged chunk metadata."""

    def __init__(self):
        self.documents = {}  # id -> metadata
        self.chunks = []  # dicts: chunk_id, document_id, text, metadata, own

    def add(self, document, chunk_ids):
        self.delete([document["id"]])
        metadata = dict(document.get("metadata", {}))
        self.documents[document["id"]] = metadata
        for chunk, chunk_id in zip(document["chunks"], chunk_ids, strict=True):
            own = dict(chunk.get("metadata", {}))
            self.chunks.append({"chunk_id": chunk_id, "document_id": document["id"], "text": chunk["text"],
                                "metadata": {**metadata, **own}})

    def delete(self, ids):
        removed = sum(1 for chunk in self.chunks if chunk["document_id"] in ids)
        self.chunks = [chunk for chunk in self.chunks if chunk["document_id"] not in ids]
        for document_id in ids:
            self.documents.pop(document_id, None)
        return removed

    def matching(self, where):
        return [chunk for chunk in self.chunks if where is None or model_matches(where, chunk["metadata"])]

    def delete_where(self, where):
        return self.delete({chunk["document_id"] for chunk in self.matching(where)})

    def update(self, document_id, metadata):
        before = self.documents[document_id]
        for chunk in self.chunks:
            if chunk["document_id"] != document_id:
                continue
            # A chunk's own values are those its map holds beyond the old document's.
            own = {key: value for key, value in chunk["metadata"].items()
                   if key not in before or typed(before[key]) != typed(value)}
            chunk["metadata"] = {**metadata, **own}
        self.documents[document_id] = dict(metadata)

    def reload(self):
        # The records file keeps a document's timestamps as integers; a load takes the
        # kind back from the chunks, so only a document without any stays with them.
        live = {chunk["document_id"] for chunk in self.chunks}
        for document_id, metadata in self.documents.items():
            if document_id not in live:
                for key, value in metadata.items():
                    if isinstance(value, TimestampMillis):
                        metadata[key] = value.millis

    def get(self, ids):
        found = []
        for document_id in ids:
            if document_id in self.documents:
                found.append({
                    "id": document_id,
                    "metadata": typed(self.documents[document_id]),
                    "chunks": [(c["chunk_id"], c["text"], typed(c["metadata"]))
                               for c in self.chunks if c["document_id"] == document_id],
                })
        return found


def index_get(index, ids):
    return [{"id": d["id"], "metadata": typed(d["metadata"]),
             "chunks": [(c["chunk_id"], c["text"], typed(c["metadata"])) for c in d["chunks"]]}
            for d in index.get(ids)]


def listed(chunks):
    return [(c["chunk_id"], c["document_id"], c["text"], typed(c["metadata"])) for c in chunks]


def model_listed(chunks):
    return [(c["chunk_id"], c["document_id"], c["text"], typed(c["metadata"])) for c in chunks]


def random_document(rng, document_id, version):
    metadata = {
        "lang": rng.choice(["en", "de"]),
        "year": rng.randint(2000, 2005),
        "when": TimestampMillis(rng.randint(0, 80)),
    }
    if rng.random() < 0.3:
        metadata["flag"] = rng.random() < 0.5
    chunks = []
    for position in range(rng.randint(0, 3)):
        chunk = {"text": f"{document_id} v{version} part {position} " + rng.choice(["apple", "pear", "fig"]),
                 "embedding": [rng.uniform(-1, 1) for _ in range(DIMENSION)]}
        own = {"pos": position}
        if rng.random() < 0.3:
            own["lang"] = rng.choice(["en", "de", "fr"])  # overrides the document's
        if rng.random() < 0.2:
            own["score"] = rng.choice([1, 1.0, True])  # three kinds that must stay apart
        chunk["metadata"] = own
        chunks.append(chunk)
    return {"id": document_id, "metadata": metadata, "chunks": chunks}


def assert_agrees(index, model, ids):
    assert index_get(index, ids + ["missing", ids[0]]) == model.get(ids + ["missing", ids[0]])
    assert listed(index.chunks()) == model_listed(model.chunks)
    for where in WHERES:
        expected = model.matching(where)
        assert index.count(where) == len(expected), where
        assert listed(index.chunks(where)) == model_listed(expected), where
        # Pages put together give the whole list.
        pages = [listed(index.chunks(where, limit=3, offset=start)) for start in range(0, len(expected) + 3, 3)]
        assert sum(pages, []) == model_listed(expected), where
    assert index.count() == index.active_chunk_count == len(model.chunks)
    live = {chunk["document_id"] for chunk in model.chunks}
    assert len(index) == len(live)
    assert all((document_id in index) == (document_id in live) for document_id in ids)


def embeddings_by_chunk(index):
    return {chunk["chunk_id"]: chunk["embedding"] for chunk in index.chunks(include_embeddings=True)}


def search_results(index, rng):
    query = [rng.uniform(-1, 1) for _ in range(DIMENSION)]
    return [(hit["chunk_id"], hit["score"]) for hit in index.search(query, limit=50)]


@pytest.mark.parametrize(("metric", "encoding"), ENCODINGS)
def test_every_method_agrees_with_a_model(metric, encoding, tmp_path):
    rng = random.Random(f"{metric}-{encoding}")
    index, model = Index(DIMENSION, metric, encoding), Model()
    ids = [f"doc{n}" for n in range(24)]

    def add(documents):
        for entry, document in zip(index.add(documents), documents, strict=True):
            model.add(document, entry["chunk_ids"])

    add([random_document(rng, document_id, 0) for document_id in ids])
    add([random_document(rng, document_id, 1) for document_id in ids[::4]])  # replacements
    assert_agrees(index, model, ids)

    assert index.delete_documents(["doc1", "doc2", "missing", "doc1"]) == model.delete(["doc1", "doc2"])
    assert index.delete_documents(where={"year": 2001}) == model.delete_where({"year": 2001})
    assert_agrees(index, model, ids)

    rows, scores = embeddings_by_chunk(index), search_results(index, random.Random(1))
    for document_id in ("doc3", "doc4", "doc8"):
        if document_id not in model.documents:
            continue
        metadata = {"lang": "fr", "year": 1999, "when": TimestampMillis(7), "extra": 2.5}
        index.update_metadata(document_id, metadata)
        model.update(document_id, metadata)
    index.update_metadata("doc5", {})
    model.update("doc5", {})
    assert_agrees(index, model, ids)
    # Rows untouched, so scores too.
    assert embeddings_by_chunk(index) == rows
    assert search_results(index, random.Random(1)) == scores

    index.compact()
    assert_agrees(index, model, ids)
    assert embeddings_by_chunk(index) == rows

    index.save(tmp_path / "saved")
    loaded = Index.load(tmp_path / "saved")
    model.reload()
    assert_agrees(loaded, model, ids)
    assert embeddings_by_chunk(loaded) == rows
    assert search_results(loaded, random.Random(1)) == scores

    # Changes after a load agree as well.
    assert loaded.delete_documents(where={"lang": "de"}) == model.delete_where({"lang": "de"})
    replacement = random_document(rng, "doc3", 2)
    model.add(replacement, loaded.add([replacement])[0]["chunk_ids"])
    assert_agrees(loaded, model, ids)


@pytest.mark.parametrize(("metric", "encoding"), ENCODINGS)
def test_embeddings_are_the_stored_rows(metric, encoding):
    index = Index(4, metric, encoding)
    vector = np.array([3.0, -4.0, 0.5, 0.0], dtype=np.float32)
    index.add([{"id": "a", "chunks": [{"text": "t", "embedding": vector}]}])
    (document,) = index.get(["a"], include_embeddings=True)
    embedding = np.array(document["chunks"][0]["embedding"], dtype=np.float64)
    assert index.chunks(include_embeddings=True)[0]["embedding"] == document["chunks"][0]["embedding"]
    expected = vector / np.linalg.norm(vector) if metric == "cosine" else vector
    if encoding == "f32":
        assert embedding.astype(np.float32).tolist() == expected.astype(np.float32).tolist()
    else:
        tolerance = {"f16": 1e-3, "bf16": 1e-2, "i8": 1e-2}[encoding]
        np.testing.assert_allclose(embedding, expected, atol=tolerance)
    # The stored row scores against itself as the search does.
    assert index.search(document["chunks"][0]["embedding"], limit=1)[0]["chunk_id"] == 0
    assert "embedding" not in index.get(["a"])[0]["chunks"][0]


def test_metadata_and_documents_without_chunks(tmp_path):
    index = Index(2)
    metadata = {"n": 1, "x": 1.0, "b": True, "t": TimestampMillis(-5), "s": "1"}
    index.add([
        {"id": "empty", "metadata": metadata, "chunks": []},
        {"id": "full", "metadata": metadata, "chunks": [{"text": "a", "embedding": [1, 0]}]},
    ])
    for loaded in (index, (index.save(tmp_path / "i"), Index.load(tmp_path / "i"))[1]):
        got = {document["id"]: document for document in loaded.get(["empty", "full"])}
        assert typed(got["full"]["metadata"]) == typed(metadata)
        assert got["empty"]["chunks"] == []
        # A document without chunks is stored; it is no live document.
        assert "empty" not in loaded and "full" in loaded and len(loaded) == 1
    # After a load, a timestamp only a document without chunks held comes back as its integer:
    # the records file keeps no timestamp kind, and no chunk shows it.
    assert typed(got["empty"]["metadata"]["t"]) == typed(-5)

    index.update_metadata("empty", {"k": "v"})
    assert index.get(["empty"])[0]["metadata"] == {"k": "v"}
    assert index.delete_documents(["empty"]) == 0  # no chunk, but the record goes
    assert index.get(["empty"]) == []


def test_update_keeps_chunk_ids_rows_and_own_metadata_through_a_save(tmp_path):
    index = Index(3, "cosine", "i8")
    index.add([{"id": "d", "metadata": {"lang": "en", "year": 2020},
                "chunks": [{"text": "one", "embedding": [0.3, -0.7, 0.11]},
                           {"text": "two", "embedding": [0.9, 0.1, -0.4], "metadata": {"lang": "de", "k": 1}}]}])
    before = index.get(["d"], include_embeddings=True)[0]
    index.update_metadata("d", {"year": 2021, "topic": "x"})
    after = index.get(["d"], include_embeddings=True)[0]
    assert [c["chunk_id"] for c in after["chunks"]] == [c["chunk_id"] for c in before["chunks"]]
    assert [c["embedding"] for c in after["chunks"]] == [c["embedding"] for c in before["chunks"]]
    assert [c["metadata"] for c in after["chunks"]] == [
        {"year": 2021, "topic": "x"},
        {"year": 2021, "topic": "x", "lang": "de", "k": 1},
    ]
    # The filters see the new metadata at once.
    assert index.count({"year": 2021}) == 2 and index.count({"year": 2020}) == 0
    assert index.count({"lang": "en"}) == 0 and index.count({"lang": "de"}) == 1
    index.save(tmp_path / "i")
    assert Index.load(tmp_path / "i").get(["d"], include_embeddings=True) == [after]


def test_deleting_by_filter_removes_whole_documents():
    index = Index(2)
    index.add([
        {"id": "a", "chunks": [{"text": "x", "embedding": [1, 0], "metadata": {"hit": True}},
                               {"text": "y", "embedding": [0, 1]}]},
        {"id": "b", "chunks": [{"text": "z", "embedding": [1, 1]}]},
    ])
    assert index.delete_documents(where={"hit": True}) == 2
    assert [c["document_id"] for c in index.chunks()] == ["b"]
    assert index.get(["a"]) == [] and "a" not in index
    assert index.delete_documents(where={"hit": True}) == 0
    assert index.delete_documents([]) == 0


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda i: i.get("doc"), TypeError, "argument 'document_ids': expected a list of str, got str"),
        (lambda i: i.get(["a", 5]), TypeError, "argument 'document_ids': item 1 is int, not str"),
        (lambda i: i.get(None), TypeError, "argument 'document_ids': expected a list of str, got NoneType"),
        (lambda i: i.get(["a"], include_embeddings=1), TypeError, "argument 'include_embeddings': "),
        (lambda i: i.chunks(limit=-1), OverflowError, None),
        (lambda i: i.chunks(offset=-1), OverflowError, None),
        (lambda i: i.chunks(limit=1.5), TypeError, "argument 'limit': "),
        (lambda i: i.chunks({}), FilterError, "where filter cannot be empty"),
        (lambda i: i.count({"y": {"$gt": 1}}), FilterError, "unsupported filter operator '$gt'"),
        (lambda i: i.count({"y": {"$gte": "a"}}), FilterError, "invalid range filter for metadata field 'y'"),
        (lambda i: i.count([]), TypeError, "where must be a dictionary"),
        (lambda i: i.delete_documents(), TypeError, "delete_documents takes exactly one of document_ids and where"),
        (lambda i: i.delete_documents(["a"], where={"a": 1}), TypeError,
         "delete_documents takes exactly one of document_ids and where"),
        (lambda i: i.delete_documents("a"), TypeError, "argument 'document_ids': expected a list of str, got str"),
        (lambda i: i.delete_documents(where={"y": {"$gte": "a"}}), FilterError,
         "invalid range filter for metadata field 'y'"),
        (lambda i: i.update_metadata("missing", {}), KeyError, "no document 'missing' in the index"),
        (lambda i: i.update_metadata(5, {}), TypeError, "argument 'document_id': "),
        (lambda i: i.update_metadata("a", None), TypeError, "metadata must be a dictionary"),
        (lambda i: i.update_metadata("a", {"1bad": 1}), tessarin.InvalidIdentityError, "invalid FieldName '1bad'"),
        (lambda i: i.update_metadata("a", {"x": float("nan")}), tessarin.TessarinError, None),
        (lambda i: i.update_metadata("a", {"x": [1]}), TypeError, None),
    ],
)
def test_bad_input_raises_and_changes_nothing(call, error, message):
    index = Index(2)
    index.add([{"id": "a", "metadata": {"y": 1}, "chunks": [{"text": "x", "embedding": [1, 0]}]}])
    before = (index.get(["a"]), index.chunks(), index.tombstoned_chunk_count)
    with pytest.raises(error) as caught:
        call(index)
    if message is not None:
        assert message in str(caught.value)
    assert (index.get(["a"]), index.chunks(), index.tombstoned_chunk_count) == before


def test_contains_len_and_repr():
    index = Index(2, "dot_product", "bf16")
    assert repr(index) == "<tessarin.Index dimension=2 metric='dot_product' encoding='bf16' live_chunks=0 documents=0>"
    index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1, 0]}, {"text": "y", "embedding": [0, 1]}]}])
    assert repr(index) == "<tessarin.Index dimension=2 metric='dot_product' encoding='bf16' live_chunks=2 documents=1>"
    assert len(index) == 1 and "a" in index and "b" not in index and 5 not in index
    shared = SharedIndex(index)
    assert len(shared) == 1 and "a" in shared and repr(shared) == f"SharedIndex({index!r})"


@pytest.mark.parametrize("metric", ["cosine", "dot_product"])
@pytest.mark.parametrize("encoding", ["f32", "f16", "bf16", "i8"])
def test_settings_read_back_as_the_constructor_takes_them(tmp_path, metric, encoding):
    index = Index(3, metric, encoding)
    assert (index.metric, index.encoding) == (metric, encoding)
    index.save(tmp_path / "saved")
    loaded = Index.load(tmp_path / "saved")
    assert (loaded.metric, loaded.encoding) == (metric, encoding)
    assert (SharedIndex(loaded).metric, SharedIndex(loaded).encoding) == (metric, encoding)
    assert Index(3, loaded.metric, loaded.encoding).dimension == 3


def test_index_items_register_in_their_order():
    items = [name for name in vars(Index) if not name.startswith("__")]
    specified = ["load", "validate", "dimension", "active_chunk_count", "total_chunk_count",
                 "tombstoned_chunk_count", "add", "delete_document", "compact", "search", "keyword_search",
                 "hybrid_search", "save"]
    assert items[: len(specified)] == specified
    assert items[-10:] == ["get", "chunks", "count", "delete_documents", "update_metadata", "metric", "encoding",
                           "open", "checkpoint", "close"]


def test_a_general_record_reads_as_its_fields_and_refuses_a_metadata_update(tmp_path):
    builder = tessarin.RetrievalDatabaseBuilder("corpus")
    builder.add_records([{
        "record": {"id": "r", "record_type": "Paper", "fields": {"tags": ["a", None], "n": 3, "m": {"k": 1.5}},
                   "content": "body"},
        "projected_metadata": {"n": 3},
        "chunks": [{"key": "k1", "text": "t", "embedding": [1, 0]}],
    }])
    database = builder.build()
    assert database.get(["r", "nope"]) == [
        {"id": "r", "record_type": "Paper", "fields": {"m": {"k": 1.5}, "n": 3, "tags": ["a", None]},
         "content": "body"}]
    assert database.count() == 1 and database.count({"n": 3}) == 1
    assert [c["document_id"] for c in database.chunks(where={"n": 3})] == ["r"]
    database.save(tmp_path / "db")
    index = Index.load(tmp_path / "db")
    assert index.get(["r"])[0]["metadata"] == {"m": {"k": 1.5}, "n": 3, "tags": ["a", None]}
    with pytest.raises(ValueError, match="'r' is a record of type 'Paper', not a document"):
        index.update_metadata("r", {"n": 4})
