"""Kills a saving process at random moments, many times, and checks after every
kill that the directory loads to exactly one snapshot the process published.

    python tests/python/kill_saves.py [ROUNDS] [DIRECTORY]

The bounded version of this runs in the test suite
(tests/python/test_persistence.py::test_killed_saves_leave_one_published_snapshot);
this script runs as many rounds as asked (default 300) and prints the tally.
"""

import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_persistence import KILL_CHILD, expected_state, kill_state  # noqa: E402

import tessarin  # noqa: E402


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    work = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else pathlib.Path(tempfile.mkdtemp())
    directory = work / "ix"
    rng = random.Random(11)
    previous = None
    tally = {"killed before any save": 0, "loaded last finished save": 0, "loaded save in flight": 0,
             "loaded earlier round": 0}
    expected = {}
    start = time.monotonic()
    for round_number in range(1, rounds + 1):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILL_CHILD), str(directory), "200"],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0.05, 2.0))
        child.send_signal(signal.SIGKILL)
        lines = child.communicate()[0].split("\n")
        done = [int(line.split()[1]) for line in lines if line.startswith("done")]
        started = [int(line.split()[1]) for line in lines if line.startswith("start")]
        if not (directory / "manifest.json").exists():
            tally["killed before any save"] += 1
            continue
        loaded = tessarin.Index.load(directory)
        tessarin.Index.validate(directory)
        state = kill_state(loaded)

        def matches(step):
            if step not in expected:
                expected[step] = kill_state(expected_state(step))
            return state == expected[step]

        if done and matches(done[-1]):
            tally["loaded last finished save"] += 1
        elif started and matches(started[-1]):
            tally["loaded save in flight"] += 1
        elif not done and state == previous:
            tally["loaded earlier round"] += 1
        else:
            print(f"round {round_number}: the directory holds no snapshot this process published", file=sys.stderr)
            sys.exit(1)
        previous = state
        snapshots = list((directory / ".snapshots").iterdir())
        if round_number % 25 == 0:
            print(f"{round_number} rounds, {time.monotonic() - start:.0f} s, {len(snapshots)} snapshot dirs: {tally}")
    print(f"{rounds} kills, every one loaded to a published snapshot: {tally}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
