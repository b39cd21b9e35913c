"""A readers-writer lock that prefers writers.

The native objects refuse a conflicting call at once ("Already borrowed") instead of
waiting. A service that searches from some threads and changes the index from
another needs waiting instead: searches share the lock and run in parallel, and a
change waits for the searches in flight while new searches queue behind it, so a
writer is never starved by a steady stream of readers.

The lock is native: its bookkeeping never runs while Python code can, so an
exception raised by a signal handler (Ctrl-C, a timeout from SIGALRM) cannot leave a
hold behind. Callers take it through `run_read(function, *args, **kwargs)` and
`run_write(...)`, which take the lock, call the function and give the lock back in
one native call; `with lock.read():` serves where a block is needed.

Not reentrant: a thread holding the lock must not take it again.
"""

from __future__ import annotations

import os

from tessarin._native import _ReadersWriterLock as ReadersWriterLock

__all__ = ["ReadersWriterLock"]

# In a forked child only the forking thread lives on: what it holds it will give
# back itself; what the others held is gone with them.
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=ReadersWriterLock._after_fork_in_child)
