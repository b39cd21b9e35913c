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
        self._reset()
        _live_locks.add(self)

    def _reset(self) -> None:
        self._condition = threading.Condition(threading.Lock())
        self._readers = 0
        self._writer = False
        self._writers_waiting = 0

    @contextmanager
    def read(self) -> Iterator[None]:
        with self._condition:
            while self._writer or self._writers_waiting:
                self._condition.wait()
            self._readers += 1
        try:
            yield
        finally:
            with self._condition:
                self._readers -= 1
                if self._readers == 0:
                    self._condition.notify_all()

    @contextmanager
    def write(self) -> Iterator[None]:
        with self._condition:
            self._writers_waiting += 1
            try:
                while self._writer or self._readers:
                    self._condition.wait()
            finally:
                self._writers_waiting -= 1
            self._writer = True
        try:
            yield
        finally:
            with self._condition:
                self._writer = False
                self._condition.notify_all()


def _reset_after_fork() -> None:
    # Only the forking thread exists in the child: whatever the other threads held
    # will never be released there.
    for lock in list(_live_locks):
        lock._reset()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)
