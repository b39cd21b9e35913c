import inspect
import threading

import numpy as np
import pytest

import tessarin
from tessarin import Index, SharedIndex


def documents(count, dimension, start=0, seed=0):
    rng = np.random.default_rng(seed)
    return [
        {"id": f"doc-{d}", "metadata": {"n": d},
         "chunks": [{"text": f"chunk {d} alpha", "embedding": rng.standard_normal(dimension).astype(np.float32)}]}
        for d in range(start, start + count)
    ]


def test_a_writer_gets_in_while_another_thread_keeps_searching():
    shared = SharedIndex(Index(32))
    shared.add(documents(3000, 32))
    query = np.ones(32, dtype=np.float32)
    stop = threading.Event()
    failures, searches = [], []

    def search_forever():
        try:
            while not stop.is_set():
                shared.search(query, limit=5)
                shared.keyword_search("alpha", limit=5)
                searches.append(1)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    searcher = threading.Thread(target=search_forever)
    searcher.start()
    try:
        while not searches:
            threading.Event().wait(0.001)
        for round in range(20):
            # On the bare index this fails with "Already borrowed" as long as the
            # other thread keeps searching; here it waits its turn.
            shared.add(documents(1, 32, start=10_000 + round, seed=round))
    finally:
        stop.set()
        searcher.join(10)
    assert not failures
    assert shared.active_chunk_count == 3020


class Gate:
    """An embedding element whose conversion waits: it holds a search inside the lock."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __float__(self):
        self.entered.set()
        assert self.release.wait(10)
        return 1.0


def test_a_waiting_writer_goes_after_the_searches_in_flight_and_before_new_ones():
    shared = SharedIndex(Index(2))
    shared.add([{"id": "old", "chunks": [{"text": "t", "embedding": [1, 0]}]}])
    gate = Gate()
    order = []

    def first_search():
        shared.search([gate, 0])
        order.append("search in flight")

    def writer():
        shared.add([{"id": "new", "chunks": [{"text": "t", "embedding": [0, 1]}]}])
        order.append("add")

    def late_search():
        hits = shared.search([0, 1])
        order.append(("late search", [h["document_id"] for h in hits]))

    threads = [threading.Thread(target=first_search)]
    threads[0].start()
    assert gate.entered.wait(10)
    threads.append(threading.Thread(target=writer))
    threads[1].start()
    while shared._lock._writers_waiting == 0:
        threading.Event().wait(0.001)
    threads.append(threading.Thread(target=late_search))
    threads[2].start()
    gate.release.set()
    for thread in threads:
        thread.join(10)
    assert order == ["search in flight", "add", ("late search", ["new", "old"])]


def signature_text(name, function):
    """The signature as the native methods' docstrings write it."""
    parts, keyword_only = [], False
    for parameter in list(inspect.signature(function).parameters.values())[1:]:
        if parameter.kind is parameter.KEYWORD_ONLY and not keyword_only:
            parts.append("*")
            keyword_only = True
        default = "" if parameter.default is parameter.empty else f"={parameter.default!r}"
        parts.append(parameter.name + default)
    return f"{name}({', '.join(parts)})"


def test_the_same_surface_as_index():
    public = {name for name in dir(Index) if not name.startswith("_")}
    assert public == {name for name in dir(SharedIndex) if not name.startswith("_")}
    for name in public:
        native = getattr(Index, name)
        if isinstance(native, property) or not callable(native) or name in ("load", "validate", "open"):
            continue
        assert signature_text(name, getattr(SharedIndex, name)) == native.__doc__.splitlines()[0]
    assert "load" in public and "validate" in public
    # Its constructor from a live directory takes what Index.open takes.
    parameters = inspect.signature(SharedIndex.open).parameters.values()
    text = ", ".join(p.name if p.default is p.empty else f"{p.name}={p.default!r}" for p in parameters)
    assert f"open({text})".replace("'", '"').replace("None, durability", "None, *, durability") == (
        Index.open.__doc__.splitlines()[0])
    with pytest.raises(TypeError, match="SharedIndex wraps a tessarin.Index, got list"):
        SharedIndex([])


def test_every_call_answers_as_the_index_does(tmp_path):
    plain, shared = Index(8), SharedIndex(Index(8))
    for target in (plain, shared):
        target.add(documents(30, 8))
        target.delete_document("doc-3")
        target.add(documents(2, 8, start=5, seed=9))
    query = np.linspace(-1, 1, 8)
    calls = [
        lambda i: i.search(query, limit=4, where={"n": {"$gte": 10}}),
        lambda i: i.keyword_search("alpha chunk", limit=3),
        lambda i: i.hybrid_search("alpha", query, limit=5, vector_candidates=7, keyword_candidates=None, alpha=0.3),
        lambda i: (i.dimension, i.active_chunk_count, i.total_chunk_count, i.tombstoned_chunk_count),
    ]
    assert [call(shared) for call in calls] == [call(plain) for call in calls]
    with pytest.raises(tessarin.DimensionMismatchError):
        shared.search([1, 2])
    assert shared.save(tmp_path / "a", include_bm25=False)["bm25_bytes"] == 0
    assert shared.compact() == plain.compact()
    shared.save(tmp_path / "b")
    SharedIndex.validate(tmp_path / "b")
    loaded = SharedIndex.load(tmp_path / "b")
    assert isinstance(loaded, SharedIndex)
    assert [call(loaded) for call in calls] == [call(plain) for call in calls]
