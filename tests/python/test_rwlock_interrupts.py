"""An exception raised by a signal handler (Ctrl-C, a timeout from SIGALRM) may land
at any moment of a call on a shared face. Whatever the moment, the call must leave
no hold on the face's lock behind: a leaked read hold stops every writer for good,
and a waiting writer then stops every reader. The alarms here fire 10 to 110
microseconds into calls that another thread keeps contending with, so they land
before, inside and after the waits and the calls."""

import random
import signal
import threading

import pytest

from tessarin import Index, RetrievalDatabase, RetrievalDatabaseBuilder, SharedIndex

ROUNDS = 600
DIMENSION = 8


class Interrupted(Exception):
    pass


def embedding(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIMENSION)]


def shared_index_face(rng, tmp_path):
    shared = SharedIndex(Index(DIMENSION, "cosine", "f32"))
    for i in range(40):
        shared.add([{"id": f"d{i}", "chunks": [{"text": f"word{i % 5} text", "embedding": embedding(rng)}]}])
    calls = [
        lambda: shared.search(embedding(rng), limit=5),
        lambda: shared.keyword_search("word1", limit=5),
        lambda: shared.active_chunk_count,
        lambda: shared.add([{"id": f"d{rng.randrange(40)}", "chunks": [{"text": "new", "embedding": embedding(rng)}]}]),
        lambda: shared.delete_document(f"d{rng.randrange(40, 50)}"),
    ]
    return shared._lock, calls


def database_face(rng, tmp_path):
    documents = [{"id": f"d{i}", "text": f"word{i % 5} text", "embedding": embedding(rng)} for i in range(40)]
    database = RetrievalDatabase.from_documents(documents, metric="dot_product", encoding="f32")
    rounds = iter(range(10**9))
    calls = [
        lambda: database.semantic_search(embedding(rng), limit=5),
        lambda: database.hybrid_search("word2", embedding(rng), limit=5),
        lambda: database.closed,
        # A save is slow next to the alarms; one in twenty calls is one.
        lambda: database.save(tmp_path / f"db{next(rounds) % 3}") if rng.random() < 0.05 else database.closed,
    ]
    return database._lock, calls


def builder_face(rng, tmp_path):
    builder = RetrievalDatabaseBuilder(metric="dot_product", encoding="f32")
    builder.add_documents([{"id": "first", "text": "first", "embedding": embedding(rng)}])
    calls = [
        lambda: builder.add_documents([{"id": f"d{rng.randrange(30)}", "text": "t", "embedding": embedding(rng)}]),
        lambda: builder.dimension,
    ]
    return builder._lock, calls


@pytest.mark.parametrize("make_face", [shared_index_face, database_face, builder_face])
def test_interrupts_at_random_moments_leave_no_hold(tmp_path, make_face):
    rng = random.Random(7)
    lock, calls = make_face(rng, tmp_path)
    me = threading.get_ident()
    armed = [False]

    def on_alarm(signum, frame):
        # One exception per round, however late the alarm comes.
        if armed[0]:
            armed[0] = False
            raise Interrupted

    # Another thread keeps reading and writing, so the alarms also land while the
    # main thread waits for the lock.
    stop = threading.Event()
    other_rng = random.Random(8)
    other_calls = list(calls)

    def contend():
        while not stop.is_set():
            other_rng.choice(other_calls)()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    other = threading.Thread(target=contend)
    other.start()
    interrupted = 0
    try:
        for _ in range(ROUNDS):
            try:
                armed[0] = True
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(10e-6, 110e-6))
                rng.choice(calls)()
                signal.setitimer(signal.ITIMER_REAL, 0)
                armed[0] = False
            except Interrupted:
                interrupted += 1
            assert me not in lock._readers, "a read hold was left behind"
            assert lock._writer != me, "a write hold was left behind"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        armed[0] = False
        signal.signal(signal.SIGALRM, previous)
        stop.set()
        other.join(10)
    assert not other.is_alive()
    assert interrupted > ROUNDS // 10
    assert lock._readers == {} and lock._writer is None and lock._writers_waiting == 0

    # And the lock still works: a writer on another thread gets in.
    wrote = threading.Event()

    def write():
        with lock.write():
            wrote.set()

    writer = threading.Thread(target=write)
    writer.start()
    assert wrote.wait(10)
    writer.join(10)


def test_an_interrupt_ends_a_wait_and_leaves_the_lock_as_it_was():
    shared = SharedIndex(Index(DIMENSION))
    lock = shared._lock
    holding = threading.Event()
    release = threading.Event()

    def hold_to_write():
        with lock.write():
            holding.set()
            release.wait(10)

    holder = threading.Thread(target=hold_to_write)
    holder.start()
    assert holding.wait(10)

    def on_alarm(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        for call in (lambda: shared.dimension, lambda: shared.add([])):
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            with pytest.raises(Interrupted):
                call()  # waits for the writer until the alarm ends the wait
            assert lock._writers_waiting == 0 and threading.get_ident() not in lock._readers
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        release.set()
        holder.join(10)
    assert shared.dimension == DIMENSION
    assert shared.search([1.0] * DIMENSION) == []
