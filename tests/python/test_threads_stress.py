"""Eight threads at once on one `Index`, one `_RetrievalDatabaseBuilder` and the
`_RetrievalDatabase`s made from it, through the native classes, which refuse a
conflicting call instead of waiting. Every call either succeeds or raises one of the
RuntimeErrors the borrow rules name (or, for saves and loads sharing a directory,
the PersistenceError of a held save lock or of a snapshot removed under a load), and
what succeeded is what a single thread replaying it would see.

Each thread owns its documents and records (their ids and an "owner" metadata field
carry its number) and only it changes them, so its own part of the index is known
at every moment: a search restricted to it must answer exactly like the thread's
private mirror index, and the final state does not depend on how the threads
interleaved. The databases never change once built, so every search of one must give
the answer a single thread gets from the same content.

Bounded in rounds and in time; the tally of calls and outcomes is printed (-rP)."""

import collections
import json
import random
import threading
import time

import pytest

from tessarin import Index, PersistenceError
from tessarin._native import _RetrievalDatabase, _RetrievalDatabaseBuilder

THREADS = 8
ROUNDS = 400  # per thread
SECONDS = 4.0  # per run, whichever bound comes first
DIMENSION = 24
STATIC_DOCUMENTS = 1200  # never changed; they make searches and saves long enough to overlap
WORDS = ["alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "ember"]
STATIC_OWNER = 99

SHARED_REFUSED = "Already mutably borrowed"
EXCLUSIVE_REFUSED = "Already borrowed"
CONSUMED = "retrieval builder has already been consumed"
CLOSED = "retrieval database has been closed"
LOCK_HELD = "acquire exclusive save lock because another save may already be running"


def vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMENSION)]


def words(rng, count=3):
    return " ".join(rng.sample(WORDS, count))


def metadata_key(metadata):
    return tuple(sorted(metadata.items()))


# Hits without chunk ids (they depend on the order of upserts) and ranks (ties
# among equal scores are broken by chunk id), as a sorted list: two indexes with
# the same content give the same view.
def vector_view(hits):
    return sorted((h["document_id"], h["text"], metadata_key(h["metadata"]), h["score"]) for h in hits)


def keyword_view(hits, with_scores=True):
    return sorted((h["document_id"], h["text"], tuple(h["matched_terms"]), h["score"] if with_scores else None)
                  for h in hits)


def hybrid_view(hits, with_keyword_scores=True):
    return sorted((h["document_id"], h["text"], h["vector_score"], tuple(h["matched_terms"]),
                   (h["keyword_score"], h["score"]) if with_keyword_scores else None) for h in hits)


class Run:
    """What the threads share: the objects under test, the query pools, the tally."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        rng = random.Random(7)
        self.queries = [vector(rng) for _ in range(6)]
        self.texts = [words(rng, 2) for _ in range(4)]
        self.filters = [None, {"owner": 3}, {"owner": {"$in": [0, 1, 2, STATIC_OWNER]}}, {"j": 0}]
        self.static = [{"id": f"static-{d}", "metadata": {"owner": STATIC_OWNER},
                        "chunks": [{"text": f"static-{d} " + words(rng), "embedding": vector(rng)}]}
                       for d in range(STATIC_DOCUMENTS)]
        self.index = Index(DIMENSION)
        self.index.add(self.static)

        # The base database: built before the threads start, its answers known.
        base = _RetrievalDatabaseBuilder("base")
        for r in range(40):
            base.add(record_batches([record_batch(f"base-r{r}", STATIC_OWNER, r, rng)]))
        self.slots = [("base", base.build()), None]  # (content tag, database)
        self.expected = {"base": self.database_answers(self.slots[0][1])}
        self.builder = _RetrievalDatabaseBuilder("built")

        self.lock = threading.Lock()
        self.outcomes = collections.Counter()
        self.problems = []
        self.database_results = []  # (tag, kind, query number, filter number, view)
        self.common_saves = {"base": 0, "built": 0}

    def database_answers(self, database):
        answers = {}
        for q, query in enumerate(self.queries):
            for f, where in enumerate(self.filters):
                answers["semantic", q, f] = vector_view(database.semantic_search(query, limit=1000, where=where))
                text = self.texts[q % len(self.texts)]
                answers["hybrid", q, f] = hybrid_view(database.hybrid_search(
                    text, query, limit=1000, where=where, vector_candidates=1000, keyword_candidates=1000))
        return answers

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def call(self, name, work, *refusals, persistence=None):
        """Runs one call; returns (True, result) or (False, None) after a refusal the
        rules allow. `persistence`: the words a PersistenceError may carry here."""
        try:
            result = work()
        except RuntimeError as error:
            outcome = str(error)
            if type(error) is not RuntimeError or outcome not in refusals:
                self.problem(f"{name}: unexpected {type(error).__name__}: {error}")
        except PersistenceError as error:
            outcome = "PersistenceError"
            if persistence is None or not any(words in str(error) for words in persistence):
                self.problem(f"{name}: unexpected PersistenceError: {error}")
        except Exception as error:  # noqa: BLE001 - every other outcome is a finding
            outcome = type(error).__name__
            self.problem(f"{name}: unexpected {type(error).__name__}: {error}")
        else:
            with self.lock:
                self.outcomes[name, "ok"] += 1
            return True, result
        with self.lock:
            self.outcomes[name, outcome] += 1
        return False, None


def record_batch(record_id, owner, version, rng):
    chunks = [{"key": f"c{j}", "text": f"{record_id} v{version} " + words(rng), "embedding": vector(rng),
               "metadata": {"j": {"Integer": j}}} for j in range(rng.randint(0, 2))]
    return {"record": {"id": record_id, "record_type": "Note", "fields": {"version": {"I64": version}}},
            "projected_metadata": {"owner": {"Integer": owner}}, "chunks": chunks}


def record_batches(batches):
    return json.dumps(batches)


class Worker:
    def __init__(self, run, number):
        self.run = run
        self.t = number
        self.rng = random.Random(1000 + number)
        self.version = 0
        self.documents = {}  # id -> the document as last added (live ones only)
        self.mirror = Index(DIMENSION)
        self.index_saves = {}  # path -> this thread's documents as saved there (a vector view)
        self.records = {}  # record id -> its last accepted batch
        self.builder_documents = {}  # document id -> (text, metadata, embedding)
        self.builder_has_chunks = False
        self.database_saves = {}  # content tag -> a directory of this thread holding it
        self.round = 0

    # ---------------------------------------------------------------- the index

    def own(self):
        return {"owner": self.t}

    def own_view(self, index, query):
        return vector_view(index.search(query, limit=1000, where=self.own()))

    def new_document(self):
        self.version += 1
        document_id = f"t{self.t}-d{self.rng.randrange(6)}"
        count = 0 if self.rng.random() < 0.1 else self.rng.randint(1, 3)
        return {"id": document_id, "metadata": {"owner": self.t, "version": self.version},
                "chunks": [{"text": f"{document_id} v{self.version} " + words(self.rng),
                            "embedding": vector(self.rng), "metadata": {"j": j}} for j in range(count)]}

    def index_add(self):
        documents = [self.new_document() for _ in range(self.rng.randint(1, 2))]
        ok, added = self.run.call("Index.add", lambda: self.run.index.add(documents), EXCLUSIVE_REFUSED)
        if not ok:
            return
        if [(a["id"], len(a["chunk_ids"])) for a in added] != [(d["id"], len(d["chunks"])) for d in documents]:
            self.run.problem(f"Index.add returned {added!r}")
        for document in documents:
            self.documents[document["id"]] = document
        self.mirror.add(documents)

    def index_delete(self):
        document_id = f"t{self.t}-d{self.rng.randrange(6)}"
        ok, count = self.run.call("Index.delete_document", lambda: self.run.index.delete_document(document_id),
                                  EXCLUSIVE_REFUSED)
        if not ok:
            return
        expected = len(self.documents.pop(document_id, {"chunks": []})["chunks"])
        if count != expected or self.mirror.delete_document(document_id) != expected:
            self.run.problem(f"delete_document({document_id!r}) returned {count}, expected {expected}")

    def index_compact(self):
        ok, report = self.run.call("Index.compact", self.run.index.compact, EXCLUSIVE_REFUSED)
        if ok and report["chunks_before"] - report["chunks_removed"] != report["chunks_after"]:
            self.run.problem(f"compaction report {report!r}")

    def index_save(self):
        path = self.run.tmp_path / f"index-{self.t}-{self.rng.randrange(2)}"
        include_bm25 = self.rng.random() < 0.5
        ok, report = self.run.call("Index.save", lambda: self.run.index.save(path, include_bm25=include_bm25),
                                   EXCLUSIVE_REFUSED)
        if ok:
            # Nobody else changes this thread's documents: at the save they were the mirror's.
            self.index_saves[path] = self.own_view(self.mirror, self.run.queries[0])
            if (report["bm25_bytes"] > 0) != include_bm25:
                self.run.problem(f"save report {report!r} with include_bm25={include_bm25}")

    def index_load(self):
        if not self.index_saves:
            return
        path = self.rng.choice(list(self.index_saves))
        ok, loaded = self.run.call("Index.load", lambda: Index.load(path))
        if ok:
            if self.own_view(loaded, self.run.queries[0]) != self.index_saves[path]:
                self.run.problem(f"{path} does not hold this thread's documents as saved")
            if loaded.active_chunk_count + loaded.tombstoned_chunk_count != loaded.total_chunk_count:
                self.run.problem(f"{path} loads with inconsistent counts")

    def index_validate(self):
        if self.index_saves:
            path = self.rng.choice(list(self.index_saves))
            self.run.call("Index.validate", lambda: Index.validate(path))

    def index_search(self):
        query = vector(self.rng)
        ok, hits = self.run.call("Index.search", lambda: self.own_view(self.run.index, query), SHARED_REFUSED)
        if ok and hits != self.own_view(self.mirror, query):
            self.run.problem("Index.search of this thread's documents differs from its mirror")

    def index_search_everything(self):
        query, limit = vector(self.rng), self.rng.randint(1, 30)
        where = self.rng.choice(self.run.filters)
        ok, hits = self.run.call("Index.search", lambda: self.run.index.search(query, limit=limit, where=where),
                                 SHARED_REFUSED)
        if not ok:
            return
        scores = [hit["score"] for hit in hits]
        if len(hits) > limit or scores != sorted(scores, reverse=True):
            self.run.problem(f"search with limit {limit} returned {len(hits)} hits, scores {scores}")
        # Every hit is a whole chunk of one document as some thread added it.
        for hit in hits:
            if not hit["text"].startswith(hit["document_id"] + " ") or "owner" not in hit["metadata"]:
                self.run.problem(f"a hit mixes chunks: {hit!r}")

    def index_keyword_search(self):
        text = words(self.rng, self.rng.randint(1, 2))
        ok, hits = self.run.call(
            "Index.keyword_search", lambda: self.run.index.keyword_search(text, limit=1000, where=self.own()),
            SHARED_REFUSED)
        # Scores weigh the whole corpus, which other threads change: only what matched is compared.
        if ok and keyword_view(hits, False) != keyword_view(self.mirror.keyword_search(text, limit=1000), False):
            self.run.problem(f"Index.keyword_search({text!r}) of this thread's documents differs from its mirror")

    def index_hybrid_search(self):
        text, query, alpha = words(self.rng, 2), vector(self.rng), self.rng.choice([0.0, 0.5, 1.0])

        def search(index, where):
            return index.hybrid_search(text, query, limit=1000, where=where, vector_candidates=1000,
                                       keyword_candidates=1000, alpha=alpha)

        ok, hits = self.run.call("Index.hybrid_search", lambda: search(self.run.index, self.own()), SHARED_REFUSED)
        if ok and hybrid_view(hits, False) != hybrid_view(search(self.mirror, None), False):
            self.run.problem("Index.hybrid_search of this thread's documents differs from its mirror")

    def index_counts(self):
        index = self.run.index
        ok, dimension = self.run.call("Index.dimension", lambda: index.dimension, SHARED_REFUSED)
        if ok and dimension != DIMENSION:
            self.run.problem(f"dimension {dimension}")
        for name in ("active_chunk_count", "total_chunk_count", "tombstoned_chunk_count"):
            ok, count = self.run.call(f"Index.{name}", lambda: getattr(index, name), SHARED_REFUSED)
            if ok and not (0 <= count <= 10 * STATIC_DOCUMENTS + 100_000):
                self.run.problem(f"{name} {count}")

    # ---------------------------------------------------------------- the builder

    def builder_add(self):
        self.version += 1
        batches = [record_batch(f"t{self.t}-r{self.rng.randrange(4)}", self.t, self.version, self.rng)
                   for _ in range(self.rng.randint(1, 2))]
        ok, ids = self.run.call("_RetrievalDatabaseBuilder.add",
                                lambda: self.run.builder.add(record_batches(batches)), EXCLUSIVE_REFUSED, CONSUMED)
        if not ok:
            return
        for batch in batches:
            self.records[batch["record"]["id"]] = batch
            self.builder_has_chunks |= bool(batch["chunks"])
        # A batch held back (no database yet) reports no ids.
        if len(ids) != len(batches) or any(len(i) not in (0, len(b["chunks"])) for i, b in zip(ids, batches)):
            self.run.problem(f"_RetrievalDatabaseBuilder.add returned {ids!r}")

    def builder_upsert_document(self):
        self.version += 1
        document_id = f"t{self.t}-b{self.rng.randrange(4)}"
        entry = (f"{document_id} v{self.version} " + words(self.rng), {"owner": self.t}, vector(self.rng))
        ok, ids = self.run.call("_RetrievalDatabaseBuilder.upsert_document",
                                lambda: self.run.builder.upsert_document(document_id, *entry),
                                EXCLUSIVE_REFUSED, CONSUMED)
        if ok:
            self.builder_documents[document_id] = entry
            self.builder_has_chunks = True
            if len(ids) != 1:
                self.run.problem(f"upsert_document returned {ids!r}")

    def builder_dimension(self):
        ok, dimension = self.run.call("_RetrievalDatabaseBuilder.dimension", lambda: self.run.builder.dimension,
                                      SHARED_REFUSED)
        if ok and dimension not in (None, DIMENSION):
            self.run.problem(f"builder dimension {dimension}")

    def builder_build(self):
        # Only once this thread knows the builder holds something searchable: a
        # build of nothing fails by design, which is not what this test is about.
        if not self.builder_has_chunks:
            return
        ok, database = self.run.call("_RetrievalDatabaseBuilder.build", self.run.builder.build,
                                     EXCLUSIVE_REFUSED, CONSUMED)
        if ok:
            self.run.slots[1] = ("built", database)

    # ---------------------------------------------------------------- the databases

    def slot(self):
        return self.rng.choice([slot for slot in self.run.slots if slot is not None])

    def record_answer(self, tag, kind, q, f, view):
        with self.run.lock:
            self.run.database_results.append((tag, kind, q, f, view))

    def database_search(self, tag, database, name="_RetrievalDatabase.semantic_search"):
        q, f = self.rng.randrange(len(self.run.queries)), self.rng.randrange(len(self.run.filters))
        query, where = self.run.queries[q], self.run.filters[f]
        if self.rng.random() < 0.5:
            ok, hits = self.run.call(name, lambda: database.semantic_search(query, limit=1000, where=where),
                                     SHARED_REFUSED, CLOSED)
            if ok:
                self.record_answer(tag, "semantic", q, f, vector_view(hits))
        else:
            text = self.run.texts[q % len(self.run.texts)]
            ok, hits = self.run.call(
                name.replace("semantic", "hybrid"),
                lambda: database.hybrid_search(text, query, limit=1000, where=where, vector_candidates=1000,
                                               keyword_candidates=1000),
                SHARED_REFUSED, CLOSED)
            if ok:
                self.record_answer(tag, "hybrid", q, f, hybrid_view(hits))

    def database_searches(self):
        self.database_search(*self.slot())

    def database_save(self):
        tag, database = self.slot()
        if self.rng.random() < 0.3:
            # A directory every thread saves into: a save that finds another one
            # holding the lock fails at once.
            path = self.run.tmp_path / f"database-{tag}"
            ok, _ = self.run.call("_RetrievalDatabase.save (shared directory)", lambda: database.save(path),
                                  SHARED_REFUSED, CLOSED, persistence=[LOCK_HELD])
            if ok:
                with self.run.lock:
                    self.run.common_saves[tag] += 1
            return
        path = self.run.tmp_path / f"database-{self.t}-{tag}"
        ok, _ = self.run.call("_RetrievalDatabase.save", lambda: database.save(path), SHARED_REFUSED, CLOSED)
        if ok:
            self.database_saves[tag] = path

    def database_load(self):
        if self.rng.random() < 0.3:
            tag = self.rng.choice(["base", "built"])
            path = self.run.tmp_path / f"database-{tag}"
            with self.run.lock:
                if self.run.common_saves[tag] == 0:
                    return
            # Another thread's save may remove the snapshot this load has just found.
            ok, loaded = self.run.call("_RetrievalDatabase.load (shared directory)",
                                       lambda: _RetrievalDatabase.load(path),
                                       persistence=["stat", "read", "open for checksum"])
        else:
            if not self.database_saves:
                return
            tag = self.rng.choice(list(self.database_saves))
            ok, loaded = self.run.call("_RetrievalDatabase.load",
                                       lambda: _RetrievalDatabase.load(self.database_saves[tag]))
        if ok:
            self.database_search(tag, loaded, "_RetrievalDatabase.semantic_search (loaded)")

    def database_validate(self):
        if self.database_saves:
            path = self.database_saves[self.rng.choice(list(self.database_saves))]
            self.run.call("_RetrievalDatabase.validate", lambda: _RetrievalDatabase.validate(path))

    def database_close(self):
        # Closes a database the others are using and puts a copy loaded from this
        # thread's own save in its place; calls still holding the old one are refused.
        position = self.rng.randrange(2)
        slot = self.run.slots[position]
        if slot is None or slot[0] not in self.database_saves:
            return
        tag, database = slot
        ok, _ = self.run.call("_RetrievalDatabase.close", database.close, EXCLUSIVE_REFUSED)
        if ok:
            self.run.slots[position] = (tag, _RetrievalDatabase.load(self.database_saves[tag]))

    def database_closed(self):
        self.run.call("_RetrievalDatabase.closed", lambda: self.slot()[1].closed, SHARED_REFUSED)

    # ---------------------------------------------------------------- the mix

    def work(self, start, deadline):
        operations = [
            (self.index_add, 8), (self.index_delete, 3), (self.index_compact, 1), (self.index_save, 1),
            (self.index_load, 1), (self.index_validate, 1), (self.index_search, 6),
            (self.index_search_everything, 6), (self.index_keyword_search, 4), (self.index_hybrid_search, 4),
            (self.index_counts, 3), (self.builder_add, 3), (self.builder_upsert_document, 2),
            (self.builder_dimension, 1), (self.database_searches, 6),
            (self.database_save, 1), (self.database_load, 1), (self.database_validate, 0.5),
            (self.database_close, 0.5), (self.database_closed, 1),
        ]
        functions, weights = zip(*operations)
        start.wait()
        for self.round in range(ROUNDS):
            if time.monotonic() > deadline:
                break
            self.rng.choices(functions, weights)[0]()
            # Late, so that adds meet adds before they meet a consumed builder; by
            # two threads, so that a build can meet a build.
            if self.t < 2 and self.round >= ROUNDS * 3 // 4 and self.rng.random() < 0.05:
                self.builder_build()


def test_eight_threads_on_one_index_and_its_databases(tmp_path):
    run = Run(tmp_path)
    workers = [Worker(run, t) for t in range(THREADS)]
    start = threading.Barrier(THREADS)
    deadline = time.monotonic() + SECONDS
    crashed = []

    def body(worker):
        try:
            worker.work(start, deadline)
        except BaseException as error:  # noqa: BLE001 - a defect of the test itself, reported below
            crashed.append(repr(error))

    threads = [threading.Thread(target=body, args=(worker,)) for worker in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert not crashed
    assert not run.problems, "\n".join(run.problems[:20])

    # ------------------------------------------------ the index: a replay of what succeeded
    index = run.index
    assert index.active_chunk_count + index.tombstoned_chunk_count == index.total_chunk_count
    index.compact()
    replay = Index(DIMENSION)
    replay.add(run.static)
    for worker in workers:
        replay.add(list(worker.documents.values()))
    assert index.tombstoned_chunk_count == 0
    assert index.active_chunk_count == index.total_chunk_count == replay.active_chunk_count
    index.save(tmp_path / "final")
    Index.validate(tmp_path / "final")
    loaded = Index.load(tmp_path / "final")
    for target in (index, loaded):
        for q, query in enumerate(run.queries):
            text = run.texts[q % len(run.texts)]
            assert vector_view(target.search(query, limit=100_000)) == vector_view(replay.search(query, limit=100_000))
            assert (keyword_view(target.keyword_search(text, limit=100_000))
                    == keyword_view(replay.keyword_search(text, limit=100_000)))
            assert (hybrid_view(target.hybrid_search(text, query, limit=100_000, vector_candidates=100_000,
                                                     keyword_candidates=100_000))
                    == hybrid_view(replay.hybrid_search(text, query, limit=100_000, vector_candidates=100_000,
                                                        keyword_candidates=100_000)))

    # ------------------------------------------------ the databases
    # The builder took whatever succeeded before it was built (everything after
    # was refused as consumed); if no thread built it, that is everything.
    if run.slots[1] is None:
        run.slots[1] = ("built", run.builder.build())
    replay_builder = _RetrievalDatabaseBuilder("built")
    batches = [batch for worker in workers for batch in worker.records.values()]
    # Chunkless batches first: held back until the first chunks, as they may have been.
    replay_builder.add(record_batches(sorted(batches, key=lambda batch: bool(batch["chunks"]))))
    for worker in workers:
        for document_id, entry in worker.builder_documents.items():
            replay_builder.upsert_document(document_id, *entry)
    run.expected["built"] = run.database_answers(replay_builder.build())
    for tag, database in (slot for slot in run.slots if slot is not None):
        if not database.closed:
            assert run.database_answers(database) == run.expected[tag]
    wrong = [(tag, kind, q, f) for tag, kind, q, f, view in run.database_results
             if view != run.expected[tag][kind, q, f]]
    assert not wrong, wrong[:10]

    total = sum(run.outcomes.values())
    print(f"\n{total} calls by {THREADS} threads; {len(run.database_results)} database answers checked")
    for (name, outcome), count in sorted(run.outcomes.items()):
        print(f"{count:7d}  {name}: {outcome}")
