"""A readers-writer lock that prefers writers.

The native objects refuse a conflicting call at once ("Already borrowed") instead of
waiting. A service that searches from some threads and changes the index from
another needs waiting instead: searches share the lock and run in parallel, and a
change waits for the searches in flight while new searches queue behind it, so a
writer is never starved by a steady stream of readers.

Not reentrant: a thread holding the lock must not take it again.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager

_live_locks: weakref.WeakSet[ReadersWriterLock] = weakref.WeakSet()


class ReadersWriterLock:
    __slots__ = ("__weakref__", "_condition", "_readers", "_writer", "_writers_waiting")

    def __init__(self) -> None:
        self._condition = threading.Condition(threading.Lock())
        self._readers: dict[int, int] = {}  # thread ident -> read holds
        self._writer: int | None = None  # ident of the thread holding it to write
        self._writers_waiting = 0
        _live_locks.add(self)

    def _keep_only_this_thread(self) -> None:
        # In a forked child only the forking thread lives on: what it holds it will
        # give back itself; what the others held is gone with them.
        me = threading.get_ident()
        mine = self._readers.get(me, 0)
        self._condition = threading.Condition(threading.Lock())
        self._readers = {me: mine} if mine else {}
        self._writer = me if self._writer == me else None
        self._writers_waiting = 0

    @contextmanager
    def read(self) -> Iterator[None]:
        me = threading.get_ident()
        with self._condition:
            while self._writer is not None or self._writers_waiting:
                self._condition.wait()
            self._readers[me] = self._readers.get(me, 0) + 1
        try:
            yield
        finally:
            with self._condition:
                left = self._readers.get(me, 0) - 1
                if left > 0:
                    self._readers[me] = left
                else:
                    self._readers.pop(me, None)
                if not self._readers:
                    self._condition.notify_all()

    @contextmanager
    def write(self) -> Iterator[None]:
        me = threading.get_ident()
        with self._condition:
            self._writers_waiting += 1
            try:
                while self._writer is not None or self._readers:
                    self._condition.wait()
            finally:
                self._writers_waiting -= 1
            self._writer = me
        try:
            yield
        finally:
            with self._condition:
                self._writer = None
                self._condition.notify_all()


def _reset_after_fork() -> None:
    for lock in list(_live_locks):
        lock._keep_only_this_thread()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)
