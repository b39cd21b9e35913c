"""Index.open: a directory whose every acknowledged change survives the process.

The state after reopening is compared with a plain in-memory index given the same
changes: chunk ids, generations' effects, stored rows and scores bit for bit.
"""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import tessarin
from tessarin import Index

DIMENSION = 4


def document(i, chunks=2):
    return {
        "id": f"d{i}",
        "metadata": {"n": i, "parity": "even" if i % 2 == 0 else "odd"},
        "chunks": [{"text": f"word{i} shared text {c}", "embedding": [((i * 7 + c * 3 + k * 5) % 11) - 4.5
                                                                         for k in range(DIMENSION)]}
                   for c in range(chunks)],
    }


def apply_op(index, i, live=False):
    """Operation i of the deterministic history both the live and the model index follow."""
    if i % 13 == 12:
        if live:
            index.checkpoint()
    elif i % 11 == 10:
        index.compact()
    elif i % 7 == 6 and f"d{i - 3}" in index:
        index.update_metadata(f"d{i - 3}", {"n": -i, "parity": "updated"})
    elif i % 5 == 4:
        index.delete_documents([f"d{i - 2}", f"d{i - 4}"])
    elif i % 9 == 8:
        index.delete_documents(where={"parity": "odd"})
    elif i % 3 == 2:
        index.add_arrays([f"d{i}", f"d{i - 1}"], ["array text", f"replaced {i}"],
                         [[1.0, 0.5, -0.25, i % 4], [0.0, 1.0, 2.0, 3.0]], [{"n": i}, None])
    else:
        index.add([document(i, 1 + i % 3)])


def state(index):
    """Everything a caller can observe, scores as exact bits."""
    queries = [[1.0, 0.0, 0.0, 0.0], [0.3, -1.0, 0.5, 2.0]]
    return (
        index.total_chunk_count, index.active_chunk_count, len(index),
        index.chunks(include_embeddings=True),
        [[(hit["chunk_id"], hit["score"].hex()) for hit in index.search(q, limit=50)] for q in queries],
        [(hit["chunk_id"], hit["score"].hex()) for hit in index.keyword_search("shared text word3", limit=50)],
        index.get([f"d{i}" for i in range(200)]),
    )


@pytest.mark.parametrize("durability", ["sync", "flush"])
def test_reopening_gives_the_state_after_the_last_change(tmp_path, durability):
    path = tmp_path / "live"
    index = Index.open(path, DIMENSION, durability=durability)
    model = Index(DIMENSION)
    for i in range(40):
        apply_op(index, i, live=True)
        apply_op(model, i)
        if i % 6 == 0:
            with Index.open(path.parent / "unrelated", DIMENSION) as other:  # another directory is independent
                other.add([document(1)])
    expected = state(model)
    assert state(index) == expected
    del index  # dropped without close, as a process that dies
    with Index.open(path) as again:
        assert state(again) == expected
        assert (again.dimension, again.metric, again.encoding) == (DIMENSION, "cosine", "i8")


def test_checkpoint_keeps_chunk_ids_a_compaction_freed_and_auto_checkpoints(tmp_path):
    path = tmp_path / "live"
    with Index.open(path, DIMENSION, checkpoint_fraction=0.01, checkpoint_min_bytes=1) as index:
        index.add([document(1), document(2, 3)])
        index.delete_documents(["d2"])  # the newest chunks
        index.compact()
        manifest = (path / "manifest.json").read_text()
        index.add([document(3)])  # a checkpoint runs by itself after this change
        assert (path / "manifest.json").read_text() != manifest
        expected = state(index)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing logged since the checkpoint: no warning
        assert state(Index.load(path))[:4] == expected[:4]
    with Index.open(path) as again:
        assert state(again) == expected


def test_the_directory_stays_a_saved_index_and_load_warns_of_logged_changes(tmp_path):
    path = tmp_path / "live"
    with Index.open(path, DIMENSION, "dot_product", "f32") as index:
        index.add([document(1)])
        with pytest.warns(UserWarning, match="Index.open"):
            loaded = Index.load(path)
        assert loaded.total_chunk_count == 0  # the last checkpoint
        Index.validate(path)
        with pytest.raises(tessarin.PersistenceError, match="save lock"):
            Index(DIMENSION).save(path)  # the open index holds the directory
        with pytest.raises(tessarin.PersistenceError, match="save lock"):
            Index.open(path)
        report = index.checkpoint()
        assert report["total_bytes"] > 0
        assert Index.load(path).total_chunk_count == 2
    Index(DIMENSION).save(path)  # closed: the directory is free again


def test_a_closed_index_refuses_changes_but_answers_reads(tmp_path):
    index = Index.open(tmp_path / "live", DIMENSION)
    index.add([document(1)])
    index.close()
    index.close()  # twice is fine
    changes = [
        lambda: index.add([document(2)]),
        lambda: index.add_arrays(["x"], ["t"], [[1.0] * DIMENSION]),
        lambda: index.delete_document("d1"),
        lambda: index.delete_documents(["d1"]),
        lambda: index.delete_documents(where={"n": 1}),
        lambda: index.update_metadata("d1", {}),
        lambda: index.compact(),
        lambda: index.checkpoint(),
    ]
    for change in changes:
        with pytest.raises(ValueError, match="is closed"):
            change()
    assert len(index.search([1.0, 0, 0, 0])) == 2
    assert "d1" in index


@pytest.mark.parametrize(
    "arguments, keywords, error, message",
    [
        ((), {}, ValueError, "holds no index yet; give its dimension"),
        ((DIMENSION,), {"durability": "always"}, ValueError, "argument 'durability'"),
        ((DIMENSION,), {"durability": 1}, TypeError, "argument 'durability'"),
        ((DIMENSION,), {"checkpoint_fraction": 0}, ValueError, "argument 'checkpoint_fraction'"),
        ((DIMENSION,), {"checkpoint_fraction": float("nan")}, ValueError, "argument 'checkpoint_fraction'"),
        ((DIMENSION,), {"checkpoint_fraction": "1"}, TypeError, "argument 'checkpoint_fraction'"),
        ((DIMENSION,), {"checkpoint_min_bytes": -1}, OverflowError, None),
        ((DIMENSION, "euclid"), {}, ValueError, None),
        ((DIMENSION, "cosine", "f8"), {}, ValueError, None),
    ],
)
def test_open_argument_errors_create_nothing(tmp_path, arguments, keywords, error, message):
    path = tmp_path / "new"
    with pytest.raises(error) as raised:
        Index.open(path, *arguments, **keywords)
    if message:
        assert message in str(raised.value)
    assert not path.exists()


@pytest.mark.parametrize("keywords", [{"dimension": 3}, {"metric": "dot_product"}, {"encoding": "f16"}])
def test_settings_that_differ_from_the_saved_ones_are_refused(tmp_path, keywords):
    path = tmp_path / "live"
    with Index.open(path, DIMENSION) as index:
        index.add([document(1)])
    with pytest.raises(ValueError, match="leave the argument out"):
        Index.open(path, **keywords)
    with Index.open(path, DIMENSION, "cosine", "i8") as same:  # the saved settings, given again
        assert same.total_chunk_count == 2


def test_a_plain_index_has_no_directory_to_checkpoint():
    with pytest.raises(ValueError, match="Index.open"):
        Index(DIMENSION).checkpoint()
    with Index(DIMENSION) as index:  # a with block on a plain index closes nothing
        index.add([document(1)])
    index.add([document(2)])


def test_a_torn_last_record_is_dropped_and_damage_inside_is_refused(tmp_path):
    path = tmp_path / "live"
    with Index.open(path, DIMENSION) as index:
        for i in range(3):
            index.add([document(i)])
        log = (path / "changes.log").read_bytes()
        before_last = state(index)
        index.add([document(3)])
    full = (path / "changes.log").read_bytes()
    (path / "changes.log").write_bytes(full[: len(log) + (len(full) - len(log)) // 2])
    with Index.open(path) as again:
        assert state(again) == before_last
    assert (path / "changes.log").read_bytes() == log  # cut back to the last whole record
    damaged = bytearray(log)
    damaged[len(damaged) // 2] ^= 0x04
    (path / "changes.log").write_bytes(bytes(damaged))
    with pytest.raises(tessarin.CorruptIndexError, match="offset"):
        Index.open(path)


def test_a_shared_index_opens_checkpoints_and_closes_a_live_directory(tmp_path):
    path = tmp_path / "live"
    with tessarin.SharedIndex.open(path, DIMENSION, durability="flush") as shared:
        shared.add([document(1)])
        shared.delete_documents(where={"n": 1})
        shared.add_arrays(["a"], ["text"], [[1.0, 2.0, 3.0, 4.0]])
        assert shared.checkpoint()["total_bytes"] > 0
        shared.update_metadata("a", {"n": 5})
        expected = state(shared._index)
    with pytest.raises(ValueError, match="is closed"):
        shared.add([document(2)])
    with Index.open(path) as again:
        assert state(again) == expected


KILL_CHILD = """
import sys
sys.path.insert(0, sys.argv[3])
import test_live
from tessarin import Index
index = Index.open(sys.argv[1], test_live.DIMENSION)
first = int(sys.argv[2])
for i in range(first, first + 100000):
    test_live.apply_op(index, i, live=True)
    sys.stdout.write(f"ack {i}\\n")
    sys.stdout.flush()
"""


def kill_rounds(path, rounds, rng, delays=(0.05, 0.6)):
    """Kills a writer at random moments; after each kill the directory must hold
    every acknowledged change and at most the one in flight. Returns a tally and
    the number of changes applied in all."""
    tests = os.path.dirname(os.path.abspath(__file__))
    applied = 0
    # Two models in step: `at` holds the first `at_count` changes, `ahead` one more.
    at, ahead = Index(DIMENSION), Index(DIMENSION)
    at_count = 0
    apply_op(ahead, 0)
    tally = {"last acknowledged": 0, "one in flight": 0}
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(path), str(applied), tests],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(*delays))
        child.send_signal(signal.SIGKILL)
        # A line the kill cut short has no newline yet: only whole lines count.
        lines = child.communicate()[0].split("\n")[:-1]
        acknowledged = [int(line.split()[1]) for line in lines if line.startswith("ack ")]
        floor = acknowledged[-1] + 1 if acknowledged else applied
        while at_count < floor:
            apply_op(at, at_count)
            at_count += 1
            apply_op(ahead, at_count)
        with Index.open(path) as reopened:
            seen = state(reopened)
        if seen == state(at):
            tally["last acknowledged"] += 1
            applied = floor
        else:
            assert seen == state(ahead), f"after the kill the state is neither {floor} nor {floor + 1} changes"
            tally["one in flight"] += 1
            applied = floor + 1
    return tally, applied


def test_killed_writers_lose_nothing_acknowledged(tmp_path):
    tally, applied = kill_rounds(tmp_path / "live", 6, random.Random(5))
    assert applied > 0
    assert sum(tally.values()) == 6


if __name__ == "__main__":
    # python tests/python/test_live.py [ROUNDS]: the long run of the kill test.
    import pathlib
    import tempfile
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    start = time.monotonic()
    tally, applied = kill_rounds(pathlib.Path(tempfile.mkdtemp()) / "live", rounds, random.Random(17))
    print(f"{rounds} kills in {time.monotonic() - start:.0f} s: {tally}; {applied} changes applied in all")
