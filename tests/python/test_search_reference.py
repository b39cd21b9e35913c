"""Filtered keyword and hybrid search against a plain reference: filter every chunk
in Python, then rank what is left. The metadata index may hand the search a loose
candidate set (an `$and` whose range cannot narrow, for a NaN or infinite bound);
the answers must not depend on it."""

import math
import random

import numpy as np
import pytest

from tessarin import Index


def test_a_loose_candidate_set_does_not_cut_the_limit_short():
    index = Index(2)
    index.add([
        {"id": "hi", "metadata": {"k": 1}, "chunks": [{"text": "alpha alpha alpha", "embedding": [1, 0]}]},
        {"id": "lo", "metadata": {"k": 1, "n": 0},
         "chunks": [{"text": "alpha beta gamma delta", "embedding": [1, 0]}]},
    ])
    where = {"k": 1, "n": {"$gte": -math.inf}}  # only "lo" matches
    assert [h["document_id"] for h in index.search([1, 0], limit=1, where=where)] == ["lo"]
    assert [h["document_id"] for h in index.keyword_search("alpha", limit=1, where=where)] == ["lo"]
    assert [h["document_id"] for h in index.keyword_search("alpha", limit=2, where=where)] == ["lo"]
    fused = index.hybrid_search("alpha", [1, 0], limit=1, where=where, alpha=0.0, keyword_candidates=1)
    assert [h["document_id"] for h in fused] == ["lo"]


# ---- The reference -------------------------------------------------------------

def same_value(stored, value):
    """Equality of metadata values: kinds must agree (bool is not int), floats by ==."""
    return type(stored) is type(value) and stored == value


def numeric(value):
    return None if isinstance(value, (bool, str)) else float(value)


def matches_condition(metadata, field, operator, value):
    present = field in metadata
    stored = metadata.get(field)
    if operator == "$eq":
        return present and same_value(stored, value)
    if operator == "$ne":
        return not present or not same_value(stored, value)
    if operator == "$in":
        return present and any(same_value(stored, v) for v in value)
    if operator == "$exists":
        return present
    raise AssertionError(operator)


def matches(where, metadata):
    for key, value in where.items():
        if key == "$and":
            if not all(matches(child, metadata) for child in value):
                return False
        elif key == "$or":
            if not any(matches(child, metadata) for child in value):
                return False
        elif not isinstance(value, dict):
            if not matches_condition(metadata, key, "$eq", value):
                return False
        else:
            for operator, operand in value.items():
                if operator in ("$gte", "$lte"):
                    continue
                if not matches_condition(metadata, key, operator, operand):
                    return False
            if "$gte" in value or "$lte" in value:
                if key not in metadata or numeric(metadata[key]) is None:
                    return False
                x = numeric(metadata[key])
                # Comparisons with NaN never exclude.
                if "$gte" in value and x < float(value["$gte"]):
                    return False
                if "$lte" in value and x > float(value["$lte"]):
                    return False
    return True


f32 = np.float32


def fuse(vector_list, keyword_list, alpha):
    """Weighted fusion of the two candidate lists, in f32 as the engine computes it."""
    wv = f32(alpha)
    wk = f32(1.0) - wv
    candidates = {}
    for rank, hit in enumerate(vector_list, 1):
        candidates.setdefault(hit["chunk_id"], {})["vector"] = (rank, f32(hit["score"]))
    for rank, hit in enumerate(keyword_list, 1):
        candidates.setdefault(hit["chunk_id"], {})["keyword"] = (rank, f32(hit["score"]))

    def normalised(side):
        scores = [c[side][1] for c in candidates.values() if side in c]
        if not scores:
            return {}
        low, high = min(scores), max(scores)
        spread = f32(high - low)
        return {
            chunk_id: ((c[side][1] - low) / spread if spread > f32(2.0**-23) else f32(1.0))
            for chunk_id, c in candidates.items() if side in c
        }

    nv, nk = normalised("vector"), normalised("keyword")
    fused = []
    for chunk_id, c in candidates.items():
        score = f32(wv * nv.get(chunk_id, f32(0.0))) + f32(wk * nk.get(chunk_id, f32(0.0)))
        vector_rank = c["vector"][0] if "vector" in c else None
        keyword_rank = c["keyword"][0] if "keyword" in c else None
        fused.append((float(score), vector_rank, keyword_rank, chunk_id))
    # Higher score first; present ranks before absent ones, smaller first; then chunk id.
    fused.sort(key=lambda f: (-f[0], f[1] is None, f[1] or 0, f[2] is None, f[2] or 0, f[3]))
    return fused


# ---- Random corpora and filters -------------------------------------------------

WORDS = ["alpha", "beta", "gamma", "delta", "eps"]
FLOATS = [0.0, -0.0, 1.0, 2.5, -3.0, math.inf, -math.inf, math.nan]


def random_value(rng, finite=False):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.choice("abc")
    if kind == 1:
        return rng.randrange(-2, 3)
    if kind == 2:
        return rng.choice([x for x in FLOATS if math.isfinite(x)] if finite else FLOATS)
    return rng.random() < 0.5


def random_metadata(rng, finite=False):
    """Chunk metadata may hold NaN and infinities; a document's record may not."""
    return {field: random_value(rng, finite) for field in ("x", "y", "z") if rng.random() < 0.7}


def random_bound(rng):
    # Infinite and NaN bounds are what the metadata index cannot narrow.
    return rng.choice([rng.randrange(-2, 3), rng.choice(FLOATS), math.inf, -math.inf, math.nan])


def random_where(rng, depth=0):
    field = rng.choice(["x", "y", "z"])
    choice = rng.randrange(6 if depth < 2 else 4)
    if choice == 0:
        return {field: random_value(rng)}
    if choice == 1:
        operator = rng.choice(["$eq", "$ne", "$in", "$exists"])
        operand = {"$in": [random_value(rng), random_value(rng)], "$exists": True}.get(operator, random_value(rng))
        return {field: {operator: operand}}
    if choice in (2, 3):
        bounds = rng.choice([["$gte"], ["$lte"], ["$gte", "$lte"]])
        return {field: {bound: random_bound(rng) for bound in bounds}}
    children = [random_where(rng, depth + 1) for _ in range(rng.randrange(1, 4))]
    if choice == 4:
        # Mostly one narrowing child beside one that cannot narrow: a loose set.
        children.append({rng.choice(["x", "y", "z"]): {"$gte": rng.choice([-math.inf, math.nan])}})
        rng.shuffle(children)
        return {"$and": children}
    return {"$or": children}


def random_index(rng):
    index = Index(4)
    documents = []
    for d in range(40):
        chunks = []
        for _ in range(rng.randrange(1, 3)):
            chunk = {
                "text": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
                "embedding": [rng.uniform(-1, 1) for _ in range(4)],
            }
            if rng.random() < 0.3:
                chunk["metadata"] = random_metadata(rng)
            chunks.append(chunk)
        documents.append({"id": f"d{d}", "metadata": random_metadata(rng, finite=True), "chunks": chunks})
    index.add(documents)
    # Tombstones in the mix: some documents replaced, some deleted.
    index.add([dict(documents[d], metadata=random_metadata(rng, finite=True)) for d in range(0, 40, 7)])
    for d in range(3, 40, 9):
        index.delete_document(f"d{d}")
    return index


@pytest.mark.parametrize("seed", range(4))
def test_filtered_searches_agree_with_filter_then_rank(seed):
    rng = random.Random(seed)
    index = random_index(rng)
    everything = 1000
    loose = 0
    for _ in range(150):
        where = random_where(rng)
        loose += "inf" in repr(where) or "nan" in repr(where)
        text = " ".join(rng.sample(WORDS, rng.randrange(1, 3)))
        embedding = [rng.uniform(-1, 1) for _ in range(4)]
        limit = rng.randrange(1, 6)

        all_keyword = [h for h in index.keyword_search(text, limit=everything) if matches(where, h["metadata"])]
        got = index.keyword_search(text, limit=limit, where=where)
        assert [(h["chunk_id"], h["score"]) for h in got] == [
            (h["chunk_id"], h["score"]) for h in all_keyword[:limit]
        ], where

        all_vector = [h for h in index.search(embedding, limit=everything) if matches(where, h["metadata"])]
        vector_candidates, keyword_candidates = rng.randrange(1, 8), rng.randrange(1, 8)
        alpha = rng.choice([0.0, 0.3, 0.6, 1.0])
        expected = fuse(
            all_vector[:vector_candidates] if alpha > 0 else [],
            all_keyword[:keyword_candidates] if alpha < 1 else [],
            alpha,
        )[:limit]
        got = index.hybrid_search(
            text, embedding, limit=limit, where=where, alpha=alpha,
            vector_candidates=vector_candidates, keyword_candidates=keyword_candidates,
        )
        assert [
            (h["chunk_id"], h["score"], h["trace"]["vector_rank"], h["trace"]["keyword_rank"]) for h in got
        ] == [(chunk_id, score, vr, kr) for score, vr, kr, chunk_id in expected], where
    assert loose > 20  # the unnarrowable bounds were in the mix
