"""Searching under a filter only part of which the engine can evaluate, for the
framework integrations: the engine is given what it can express (a superset of the
matches), and the exact test runs on its ranked hits here."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from tessarin._native import Index

Hit = dict[str, Any]


def first_passing(fetch: Callable[[int], list[Hit]], wanted: int, keep: Callable[[Hit], bool]) -> list[Hit]:
    """The first `wanted` hits of `fetch(limit)` that `keep` accepts, in the
    engine's order. The engine ranks the same way whatever the limit, so asking
    it for more, four times as many each round, until enough pass or it returns
    fewer than asked (it has no more) keeps the ranking exact."""
    if wanted <= 0:
        return []
    limit = max(4 * wanted, 64)
    while True:
        hits = fetch(limit)
        kept = []
        for hit in hits:
            if keep(hit):
                kept.append(hit)
                if len(kept) == wanted:
                    return kept
        if len(hits) < limit:
            return kept
        limit *= 4


def fuse(vector_hits: list[Hit], keyword_hits: list[Hit], *, limit: int, alpha: float) -> list[Hit]:
    """Two candidate lists, each already filtered exactly, fused as
    `Index.hybrid_search` fuses its own, each fused hit with the text and
    metadata of the search hit it came from."""
    found = {hit["chunk_id"]: hit for hit in keyword_hits}
    found.update((hit["chunk_id"], hit) for hit in vector_hits)
    return [
        {**found[hit["chunk_id"]], **hit}
        for hit in Index._fuse_hybrid(vector_hits, keyword_hits, limit=limit, alpha=alpha)
    ]
