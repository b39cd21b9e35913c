import os

import pytest

import tessarin


@pytest.fixture
def restore_threads():
    saved = tessarin.get_num_threads()
    yield
    tessarin.set_num_threads(saved)


def test_default_is_the_cpus_this_process_may_use():
    # Read in a fresh interpreter: other tests change the setting.
    import subprocess
    import sys

    code = "import os, tessarin; print(tessarin.get_num_threads(), len(os.sched_getaffinity(0)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    threads, cpus = out.stdout.split()
    assert threads == cpus


def test_set_then_get(restore_threads):
    for count in (1, 3, 2):
        tessarin.set_num_threads(count)
        assert tessarin.get_num_threads() == count


@pytest.mark.parametrize(
    ("value", "error"),
    [(0, ValueError), (-1, ValueError), (1025, ValueError), (2**70, ValueError), (-(2**70), ValueError),
     (2.5, TypeError), ("2", TypeError), (None, TypeError)],
)
def test_bad_counts_are_refused_and_change_nothing(restore_threads, value, error):
    tessarin.set_num_threads(3)
    with pytest.raises(error, match="num_threads"):
        tessarin.set_num_threads(value)
    assert tessarin.get_num_threads() == 3
