"""Merging the shards' ranked lists into the global ranking, and the keyword
statistics that make every shard score as one index over the whole corpus."""

from __future__ import annotations

import heapq
import itertools
import struct
import sys
import threading
from collections import OrderedDict


def _total_order_key(score: float) -> int:
    # A float's bits as an integer ordered like the IEEE total order (a widened f32
    # keeps its place in that order, NaNs and signed zeros included).
    bits = struct.unpack("<q", struct.pack("<d", score))[0]
    return bits if bits >= 0 else bits ^ 0x7FFF_FFFF_FFFF_FFFF


def _rank_key(hit: dict) -> tuple:
    # One index ranks equal scores by its chunk ids, which follow its adds: here
    # the place of the chunk's document in the adds, then (within one document,
    # hence one shard) the chunk id.
    return (-_total_order_key(hit["score"]), hit["add_order"], hit["chunk_id"])


def _merge_best(lists: list[list[dict]], limit: int) -> list[dict]:
    # Each list is best first by score and then local chunk id, which within a
    # shard follow the add order: so each is ranked by `_rank_key`, and so is the merge.
    # A limit past what islice takes asks for every hit, as one index reads it.
    return list(itertools.islice(heapq.merge(*lists, key=_rank_key), min(limit, sys.maxsize)))


def _strip_orders(hits: list[dict]) -> list[dict]:
    for hit in hits:
        del hit["add_order"]
    return hits


def _sum_statistics(parts: list[dict]) -> dict:
    frequencies: dict[str, int] = {}
    for part in parts:
        for term, count in part["document_frequencies"].items():
            frequencies[term] = frequencies.get(term, 0) + count
    return {
        "chunk_count": sum(part["chunk_count"] for part in parts),
        "total_length": sum(part["total_length"] for part in parts),
        "document_frequencies": frequencies,
    }


class _StatisticsCache:
    """The most recently used query texts' statistics parts, shared by threads."""

    def __init__(self, size: int) -> None:
        self._size = size
        self._entries: OrderedDict[str, tuple] = OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: str) -> tuple | None:
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None:
                self._entries.move_to_end(key)
            return entry

    def put(self, key: str, entry: tuple) -> None:
        with self._lock:
            self._entries[key] = entry
            self._entries.move_to_end(key)
            while len(self._entries) > self._size:
                self._entries.popitem(last=False)
