"""A child of `os.fork()` has only the forking thread: what the parent's other threads
held (borrows, the keyword index's cache locks) must not stay held there for ever,
and an index another thread was changing must refuse use instead of hanging.

Forking with other threads alive is the point of these tests; newer Pythons warn
about it. Every child runs under a deadline and is killed past it."""

import os
import signal
import threading
import time

import pytest

from tessarin import Index, SharedIndex

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

CHANGED_AT_FORK = (
    "this object was being changed by another thread when the process forked; its state in this "
    "process is incomplete, so it cannot be used here (load or build it again in this process)"
)


def in_child(work, deadline=10.0):
    """Runs `work()` in a forked child; returns what it returned (as text) or the
    text of what it raised. A child still running at the deadline is killed and
    the test fails."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read_end)
            try:
                text = f"returned {work()!r}"
            except BaseException as error:  # noqa: BLE001 - reported to the parent
                text = f"raised {type(error).__name__}: {error}"
            os.write(write_end, text.encode())
        except BaseException:  # noqa: BLE001
            code = 1
        finally:
            os._exit(code)
    os.close(write_end)
    end = time.monotonic() + deadline
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail("the forked child hung")
        time.sleep(0.005)
    with os.fdopen(read_end, "rb") as pipe:
        text = pipe.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0, text
    return text


class Gate:
    """An embedding element whose conversion waits: the call stays inside the object
    (its borrow taken) until released."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __float__(self):
        self.entered.set()
        assert self.release.wait(10)
        return 1.0


def doc(id, vector):
    return [{"id": id, "chunks": [{"text": f"text of {id}", "embedding": vector}]}]


def held_by_another_thread(call):
    """Starts `call(gate)` in a thread and returns once it is inside the object."""
    gate = Gate()
    thread = threading.Thread(target=call, args=(gate,))
    thread.start()
    assert gate.entered.wait(10)
    return gate, thread


@pytest.mark.parametrize("wrapper", [lambda index: index, SharedIndex], ids=["Index", "SharedIndex"])
def test_a_search_in_another_thread_does_not_block_the_childs_changes(wrapper):
    target = wrapper(Index(2))
    target.add(doc("a", [1, 0]))
    gate, thread = held_by_another_thread(lambda gate: target.search([gate, 0]))
    try:
        result = in_child(lambda: (target.add(doc("b", [0, 1]))[0]["id"], target.active_chunk_count,
                                   [h["document_id"] for h in target.search([0, 1])]))
    finally:
        gate.release.set()
        thread.join(10)
    assert result == "returned ('b', 2, ['b', 'a'])"
    # The parent's own search went on and its borrow was given back.
    target.add(doc("c", [1, 1]))
    assert target.active_chunk_count == 2


def test_an_index_changed_at_the_fork_refuses_use_in_the_child():
    index = Index(2)
    index.add(doc("a", [1, 0]))
    gate, thread = held_by_another_thread(lambda gate: index.add(doc("b", [gate, 0])))

    def use_it():
        outcomes = []
        for call in (lambda: index.search([1, 0]), lambda: index.add(doc("c", [0, 1])),
                     lambda: index.active_chunk_count, lambda: index.compact()):
            try:
                call()
                outcomes.append("worked")
            except RuntimeError as error:
                outcomes.append(str(error))
        return outcomes

    try:
        result = in_child(use_it)
    finally:
        gate.release.set()
        thread.join(10)
    assert result == f"returned {[CHANGED_AT_FORK] * 4!r}"
    # The parent's change completed.
    assert index.active_chunk_count == 2


class ForkingFloat:
    """Forks from inside the conversion of a call: the forking thread itself holds the borrow."""

    def __init__(self):
        self.pid = None

    def __float__(self):
        self.pid = os.fork()
        return 1.0


def test_the_forking_threads_own_borrow_is_kept_and_given_back():
    index = Index(2)
    index.add(doc("a", [1, 0]))
    element = ForkingFloat()
    hits = index.search([element, 0])
    if element.pid == 0:
        # The child finishes the search it forked in, then uses the index.
        code = 1
        try:
            index.add(doc("b", [0, 1]))
            code = 0 if [h["document_id"] for h in hits] == ["a"] and index.active_chunk_count == 2 else 2
        except BaseException:  # noqa: BLE001 - the exit code tells
            code = 3
        finally:
            os._exit(code)
    end = time.monotonic() + 10
    while not (done := os.waitpid(element.pid, os.WNOHANG))[0]:
        if time.monotonic() > end:
            os.kill(element.pid, signal.SIGKILL)
            os.waitpid(element.pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.005)
    assert os.waitstatus_to_exitcode(done[1]) == 0
    index.add(doc("b", [0, 1]))
    assert index.active_chunk_count == 2


def test_a_child_forked_during_keyword_searches_after_changes_can_search():
    # Each change makes the score caches stale; the next keyword search rebuilds
    # the cache of "alpha" (every chunk has it) under a lock, which a fork may catch.
    index = Index(4)
    index.add([{"id": f"d{i}", "chunks": [{"text": f"alpha beta{i % 7} alpha", "embedding": [1, 0, 0, i]}]}
               for i in range(60_000)])
    expected = [h["chunk_id"] for h in index.keyword_search("alpha beta3", limit=5)]
    stop = threading.Event()

    def change_and_search():
        k = 0
        while not stop.is_set():
            index.delete_document(f"new{k - 1}")
            index.add(doc(f"new{k}", [0, 1, 0, 0]))
            index.keyword_search("alpha beta3", limit=5)
            k += 1

    thread = threading.Thread(target=change_and_search)
    thread.start()
    outcomes = []
    try:
        for _ in range(8):
            time.sleep(0.01)
            outcomes.append(in_child(lambda: [h["chunk_id"] for h in index.keyword_search("alpha beta3", limit=5)]))
    finally:
        stop.set()
        thread.join(30)
    # The new documents have no "beta3": a child answers as the index always does,
    # or, caught in the middle of a change, refuses.
    allowed = {f"returned {expected!r}", f"raised RuntimeError: {CHANGED_AT_FORK}"}
    assert set(outcomes) <= allowed, outcomes
    assert f"returned {expected!r}" in outcomes


def test_a_retrieval_database_searched_at_the_fork_serves_the_child():
    from tessarin._native import _RetrievalDatabaseBuilder

    def database():
        builder = _RetrievalDatabaseBuilder("c")
        builder.upsert_document("a", "alpha", {}, [1.0, 0.0])
        builder.upsert_document("b", "beta", {}, [0.0, 1.0])
        return builder.build()

    searched = database()
    gate, thread = held_by_another_thread(lambda gate: searched.semantic_search([gate, 0.0]))
    try:
        result = in_child(lambda: [h["document_id"] for h in searched.hybrid_search("beta", [0.0, 1.0])])
    finally:
        gate.release.set()
        thread.join(10)
    assert result == "returned ['b', 'a']"


def test_a_child_leaves_the_parents_live_directory_alone(tmp_path):
    path = tmp_path / "live"
    index = Index.open(path, 4)
    index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1, 0, 0, 0]}]}])

    def child():
        try:
            index.add([{"id": "b", "chunks": [{"text": "y", "embedding": [0, 1, 0, 0]}]}])
        except ValueError as error:
            return str(error)
        return "added"

    assert "is closed" in in_child(child)
    # The child neither wrote the log nor released the lock.
    with pytest.raises(Exception, match="open elsewhere"):
        Index.open(path)
    index.add([{"id": "c", "chunks": [{"text": "z", "embedding": [0, 0, 1, 0]}]}])
    index.close()
    with Index.open(path) as again:
        assert sorted(chunk["document_id"] for chunk in again.chunks()) == ["a", "c"]
