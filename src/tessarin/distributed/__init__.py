"""One corpus spread over Ray actors, searched with the answers of one `Index`.

`ShardedIndex` keeps `shards` Ray actors, each owning an ordinary `Index`, and
offers the methods of `Index` with the same arguments, results and errors:

* Documents go to the shard ``blake2b-64(id as UTF-8) % shards`` (the first 8
  bytes of the digest, little-endian), so a replacement lands where the old
  version is, in every process and after a load.
* Chunk ids are global: ``local_id * shards + shard``. A shard's ids come from its
  index's counter and are saved with it, so global ids stay valid across save and
  load.
* Equal scores rank as in one index, whose chunk ids follow its adds: the driver
  numbers the documents of every add in order, each shard keeps that number per
  chunk (and saves it beside its index), and within a shard it rises with the
  local ids, which is what lets each shard's own ranking, cut where one index
  would cut, be merged into the global one.
* Vector search asks every shard for its best `limit` and merges by score (the
  IEEE total order) and then add order. Keyword search first sums the
  shards' BM25 statistics for the query (chunk count, total length, each term's
  document frequency), then has every shard score with those sums, so each score
  is bit for bit the score one index over all documents gives. Hybrid search
  merges the shards' vector and keyword candidate lists into the global ones and
  fuses them with the engine's own fusion. Filters run on the shards.

Results equal those of one `Index` over the same documents, ties included, except
for the chunk ids themselves; every argument is checked as `Index` checks it
before any shard is asked. A shard whose actor dies makes every call raise
`ShardUnavailableError` naming it; no call returns a partial answer.

`ShardedIndex.open(path, ...)` keeps the index live in a directory: each shard's
actor opens its shard directory with `Index.open`, keeps the add orders of its
chunks in a log beside the index's (replayed against the index, see
`_order_log`), and is restarted by Ray when it dies, reopening its directory.
Calls that are safe to repeat wait for a restarting shard up to `restart_timeout`.

Needs Ray (``pip install tessarin[ray]``). It uses the Ray cluster the caller
connected to with ``ray.init(...)``, or starts a local one.
"""

try:
    import ray  # noqa: F401 - the modules below need it
    import ray.exceptions  # noqa: F401
except ImportError as missing:  # pragma: no cover - depends on the environment
    raise ImportError(
        "tessarin.distributed needs Ray; install it with: pip install 'tessarin[ray]'"
    ) from missing

# `_Shard` and `_merge_best` are not public: the tests and bench/bench_sharded.py
# reach them here.
from tessarin.distributed._actor import ShardUnavailableError, _Shard
from tessarin.distributed._directory import MANIFEST_NAME, ORDER_FILE
from tessarin.distributed._index import ShardedIndex, global_chunk_id, shard_of
from tessarin.distributed._order_log import ORDER_LOG
from tessarin.distributed._ranking import _merge_best

__all__ = ["MANIFEST_NAME", "ORDER_FILE", "ORDER_LOG", "ShardUnavailableError", "ShardedIndex", "global_chunk_id", "shard_of"]
