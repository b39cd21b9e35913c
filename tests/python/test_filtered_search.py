"""The shared search under a filter the engine only narrows (used by the
framework integrations): exact results in the engine's order, however far down
the ranking the matches lie."""

import pytest

import tessarin

from tessarin._filtered_search import first_passing, fuse


def ranked(count):
    """A fake engine search over `count` ranked hits that records each limit asked."""
    asked = []

    def fetch(limit):
        asked.append(limit)
        return [{"chunk_id": i, "document_id": str(i)} for i in range(min(limit, count))]

    return fetch, asked


@pytest.mark.parametrize(
    "count, wanted, passing, expected, limits",
    [
        (1000, 3, lambda i: i % 2 == 0, [0, 2, 4], [64]),  # enough in the first round
        (1000, 3, lambda i: i >= 900, [900, 901, 902], [64, 256, 1024]),  # far down: asks for more
        (100, 5, lambda i: i in (10, 99), [10, 99], [64, 256]),  # the engine runs out first
        (1000, 0, lambda i: True, [], []),  # nothing wanted: no search
    ],
)
def test_first_passing(count, wanted, passing, expected, limits):
    fetch, asked = ranked(count)
    found = first_passing(fetch, wanted, lambda hit: passing(hit["chunk_id"]))
    assert [hit["chunk_id"] for hit in found] == expected
    assert asked == limits


def test_fuse_gives_what_the_engines_hybrid_search_gives():
    index = tessarin.Index(2, "dot_product", "f32")
    texts = ["red apples", "green apples and pears", "a quiet lake", "apples"]
    vectors = [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0], [0.9, 0.1]]
    index.add_arrays([f"d{i}" for i in range(4)], texts, vectors, [{"n": i} for i in range(4)])
    query, embedding = "apples", [1.0, 0.2]
    for alpha in (0.0, 0.4, 1.0):
        fused = fuse(index.search(embedding, limit=3), index.keyword_search(query, limit=3), limit=3, alpha=alpha)
        engine = index.hybrid_search(query, embedding, limit=3, vector_candidates=3, keyword_candidates=3, alpha=alpha)
        assert [(h["document_id"], h["score"], h["text"], h["metadata"]) for h in fused] == [
            (h["document_id"], h["score"], h["text"], h["metadata"]) for h in engine
        ], alpha
