import os
import threading
import time

import pytest

from tessarin._rwlock import ReadersWriterLock


def test_readers_share_and_a_waiting_writer_goes_before_new_readers():
    lock = ReadersWriterLock()
    order = []
    first_reader_in = threading.Event()
    release_first_reader = threading.Event()

    def first_reader():
        with lock.read():
            first_reader_in.set()
            release_first_reader.wait(5)
            order.append("reader 1 out")

    def writer():
        with lock.write():
            order.append("writer")

    def late_reader():
        with lock.read():
            order.append("reader 2")

    threads = [threading.Thread(target=first_reader)]
    threads[0].start()
    assert first_reader_in.wait(5)
    # A second reader may join while no writer waits.
    with lock.read():
        pass
    threads.append(threading.Thread(target=writer))
    threads[1].start()
    while lock._writers_waiting == 0:
        time.sleep(0.001)
    threads.append(threading.Thread(target=late_reader))
    threads[2].start()
    release_first_reader.set()
    for thread in threads:
        thread.join(5)
    assert order == ["reader 1 out", "writer", "reader 2"]


# Forking with another thread alive is the point here; newer Pythons warn about it.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_does_not_inherit_a_held_lock():
    lock = ReadersWriterLock()
    held = threading.Event()
    release = threading.Event()

    def hold():
        with lock.write():
            held.set()
            release.wait(5)

    thread = threading.Thread(target=hold)
    thread.start()
    assert held.wait(5)
    pid = os.fork()
    if pid == 0:
        acquired = False
        try:
            with lock.read():
                acquired = True
        finally:
            os._exit(0 if acquired else 1)
    _, status = os.waitpid(pid, 0)
    release.set()
    thread.join(5)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_the_forking_thread_keeps_what_it_holds():
    lock = ReadersWriterLock()
    with lock.read():
        pid = os.fork()
        if pid == 0:
            # Still held here: a writer must wait, so try it from another thread.
            wrote = threading.Event()

            def write():
                with lock.write():
                    wrote.set()

            thread = threading.Thread(target=write)
            thread.start()
            held_back = not wrote.wait(0.2)
    if pid == 0:
        # Released by this thread itself: the writer gets in, and the lock is whole.
        thread.join(5)
        with lock.read():
            pass
        os._exit(0 if held_back and wrote.is_set() and lock._readers == {} else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
