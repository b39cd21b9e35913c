import fcntl
import hashlib
import json
import math
import os
import pathlib
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import tessarin
from tessarin import Index

WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()
FILES = ["vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"]


def build(count, dimension=8, metric="cosine", encoding="i8", seed=0):
    rng = np.random.default_rng(seed)
    index = Index(dimension, metric, encoding)
    documents = []
    for d in range(count):
        chunks = []
        for c in range(1 + d % 3):
            text = " ".join(WORDS[(d * 7 + c * 3 + k) % len(WORDS)] for k in range(4 + c))
            chunk = {"text": text, "embedding": rng.standard_normal(dimension).astype(np.float32)}
            if c == 1:
                chunk["metadata"] = {"part": c, "score": float(d) / 3}
            chunks.append(chunk)
        documents.append({"id": f"doc-{d}", "metadata": {"lang": ["en", "de"][d % 2], "year": 2000 + d},
                          "chunks": chunks})
    index.add(documents)
    return index


def answers(index, dimension=8, seed=1):
    """Everything a user can observe through searches and counts."""
    rng = np.random.default_rng(seed)
    queries = [rng.standard_normal(dimension).astype(np.float32) for _ in range(3)]
    seen = [index.dimension, index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count]
    for query in queries:
        seen.append(index.search(query, limit=7))
        seen.append(index.search(query, limit=5, where={"lang": "en"}))
        seen.append(index.hybrid_search("gamma delta", query, limit=6, alpha=0.5))
    seen.append(index.keyword_search("beta theta", limit=10))
    seen.append(index.keyword_search("kappa", limit=10, where={"year": {"$gte": 2003}}))
    return seen


@pytest.mark.parametrize("metric", ["cosine", "dot_product"])
@pytest.mark.parametrize("encoding", ["f32", "f16", "bf16", "i8"])
def test_round_trip_keeps_every_answer(tmp_path, metric, encoding):
    index = build(12, metric=metric, encoding=encoding)
    index.delete_document("doc-3")
    index.add([{"id": "doc-5", "chunks": [{"text": "replaced gamma", "embedding": [0.5] * 8}]}])
    report = index.save(tmp_path / "ix")
    assert list(report) == ["manifest_bytes", "vectors_bytes", "chunks_bytes", "records_bytes", "bm25_bytes",
                            "tombstones_bytes", "total_bytes"]
    assert report["total_bytes"] == sum(v for k, v in report.items() if k != "total_bytes")
    assert report["bm25_bytes"] > 0 and report["tombstones_bytes"] == index.total_chunk_count
    assert Index.validate(tmp_path / "ix") is None
    loaded = Index.load(str(tmp_path / "ix"))
    assert answers(loaded) == answers(index)
    # The loaded index keeps working as the original does: replacing, deleting, saving again.
    for target in (index, loaded):
        target.add([{"id": "doc-0", "chunks": [{"text": "new words here", "embedding": [1.0] * 8}]}])
        target.delete_document("doc-1")
    assert answers(loaded) == answers(index)
    loaded.save(tmp_path / "ix")
    assert answers(Index.load(tmp_path / "ix")) == answers(index)


def test_without_keyword_file_the_load_rebuilds_it(tmp_path):
    index = build(9)
    index.delete_document("doc-2")
    report = index.save(tmp_path, include_bm25=False)
    assert report["bm25_bytes"] == 0
    assert not (tmp_path / ".snapshots" / manifest(tmp_path)["snapshot_id"] / "bm25.bin").exists()
    assert manifest(tmp_path)["has_bm25"] is False
    loaded = Index.load(tmp_path)
    assert answers(loaded) == answers(index)


def test_empty_index_round_trip(tmp_path):
    index = Index(3)
    report = index.save(tmp_path / "empty")
    assert report["tombstones_bytes"] == 0
    loaded = Index.load(tmp_path / "empty")
    assert (loaded.dimension, loaded.total_chunk_count) == (3, 0)
    assert loaded.search([1, 0, 0]) == [] and loaded.keyword_search("x") == []


def manifest(directory):
    return json.loads((pathlib.Path(directory) / "manifest.json").read_text())


def snapshot_dir(directory):
    return pathlib.Path(directory) / ".snapshots" / manifest(directory)["snapshot_id"]


def test_arguments_and_missing_directories(tmp_path):
    index = build(2)
    with pytest.raises(TypeError, match="argument 'path'"):
        index.save(str(tmp_path).encode())
    with pytest.raises(TypeError, match="argument 'include_bm25'"):
        index.save(tmp_path, include_bm25=1)
    with pytest.raises(tessarin.PersistenceError, match="persistence read failed"):
        Index.load(tmp_path / "missing")
    with pytest.raises(tessarin.PersistenceError):
        Index.validate(tmp_path / "missing")
    assert "Verifies a saved index without changing it." in Index.validate.__doc__


def test_a_path_holding_a_nul_is_refused_before_anything_is_touched(tmp_path, monkeypatch):
    # The system calls would stop at the NUL: "a\0b" would save into "a".
    monkeypatch.chdir(tmp_path)
    database = tessarin.RetrievalDatabase.from_documents([{"id": "d", "text": "t", "embedding": [1.0, 0.0]}])
    calls = {
        "Index.save": lambda path: build(2).save(path),
        "Index.load": Index.load,
        "Index.validate": Index.validate,
        "SharedIndex.save": lambda path: tessarin.SharedIndex(build(2)).save(path),
        "SharedIndex.load": tessarin.SharedIndex.load,
        "RetrievalDatabase.save": database.save,
        "RetrievalDatabase.load": tessarin.RetrievalDatabase.load,
        "RetrievalDatabase.validate": tessarin.RetrievalDatabase.validate,
    }
    try:
        from tessarin.distributed import ShardedIndex
    except ImportError:
        pass
    else:
        calls["ShardedIndex.load"] = ShardedIndex.load
        calls["ShardedIndex.validate"] = ShardedIndex.validate
    for name, call in calls.items():
        for path in ("a\0b", pathlib.Path("a\0b"), str(tmp_path / "x\0")):
            with pytest.raises(ValueError, match=r"^argument 'path': embedded null character in path$"):
                call(path)
            assert os.listdir(tmp_path) == [], name


@pytest.mark.parametrize("metric", ["cosine", "dot_product"])
@pytest.mark.parametrize("dimension", [2**40, 2**64 - 1])
def test_a_huge_dimension_refuses_a_short_embedding_without_allocating_for_it(metric, dimension):
    index = Index(dimension, metric, "f32")
    with pytest.raises(tessarin.DimensionMismatchError, match=f"expected {dimension}, got 1"):
        index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1.0]}]}])
    with pytest.raises(tessarin.DimensionMismatchError, match=f"expected {dimension}, got 1"):
        index.search_batch([[1.0], [2.0]])
    assert index.total_chunk_count == 0


@pytest.mark.parametrize("encoding, largest", [
    ("f32", (2**63 - 1) // 4), ("f16", (2**63 - 1) // 2), ("bf16", (2**63 - 1) // 2), ("i8", 2**63 - 1 - 4),
])
def test_the_dimension_is_bounded_by_one_row_of_a_vectors_file(tmp_path, encoding, largest):
    Index(largest, "cosine", encoding).save(tmp_path / "largest")
    assert Index.load(tmp_path / "largest").dimension == largest
    refused = f"vector dimension {largest + 1} is too large for a vectors file to hold one row"
    with pytest.raises(tessarin.UnsupportedFormatError, match=refused):
        Index(largest + 1, "cosine", encoding).save(tmp_path / "refused")
    assert not (tmp_path / "refused").exists()
    # A manifest without rows could declare any dimension.
    (tmp_path / "largest" / "manifest.json").write_text(
        (tmp_path / "largest" / "manifest.json").read_text().replace(f'"dimension": {largest}',
                                                                    f'"dimension": {largest + 1}'))
    with pytest.raises(tessarin.UnsupportedFormatError, match=refused):
        Index.load(tmp_path / "largest")


def test_saves_replace_snapshots_and_clean_up(tmp_path):
    index = build(4)
    index.save(tmp_path)
    first = manifest(tmp_path)["snapshot_id"]
    (tmp_path / "manifest.x.tmp").write_text("stray")
    (tmp_path / "manifest.old.tmp").write_text("stray")
    index.add([{"id": "more", "chunks": [{"text": "more", "embedding": [1.0] * 8}]}])
    index.save(tmp_path)
    second = manifest(tmp_path)["snapshot_id"]
    assert second != first
    assert [p.name for p in (tmp_path / ".snapshots").iterdir()] == [second]
    assert sorted(p.name for p in tmp_path.iterdir()) == [".save.lock", ".snapshots", "manifest.json"]
    assert (tmp_path / ".save.lock").stat().st_size == 0


def test_legacy_layout_loads_and_the_next_save_replaces_it(tmp_path):
    index = build(5)
    index.save(tmp_path)
    legacy = manifest(tmp_path)
    for name in FILES:
        shutil.move(snapshot_dir(tmp_path) / name, tmp_path / name)
    shutil.rmtree(tmp_path / ".snapshots")
    legacy["format_version"] = 1
    del legacy["snapshot_id"], legacy["checksums"]
    (tmp_path / "manifest.json").write_text(json.dumps(legacy, indent=2))
    assert answers(Index.load(tmp_path)) == answers(index)

    Index.load(tmp_path).save(tmp_path)
    assert manifest(tmp_path)["format_version"] == 4
    assert not any((tmp_path / name).exists() for name in FILES)
    assert answers(Index.load(tmp_path)) == answers(index)


def test_a_held_lock_refuses_a_second_save(tmp_path):
    index = build(3)
    index.save(tmp_path)
    before = manifest(tmp_path)
    with open(tmp_path / ".save.lock", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(tessarin.PersistenceError,
                           match="acquire exclusive save lock because another save may already be running"):
            index.save(tmp_path)
    assert manifest(tmp_path) == before
    index.save(tmp_path)  # free again


def test_validate_and_load_change_nothing_on_disk(tmp_path):
    build(3).save(tmp_path)

    def listing():
        return sorted((str(p.relative_to(tmp_path)), p.stat().st_size, p.stat().st_mtime_ns)
                      for p in tmp_path.rglob("*"))

    before = listing()
    Index.validate(tmp_path)
    Index.load(tmp_path)
    assert listing() == before


@pytest.mark.parametrize("name", FILES)
def test_every_changed_byte_is_caught(tmp_path, name):
    index = build(6)
    index.delete_document("doc-1")
    index.save(tmp_path)
    path = snapshot_dir(tmp_path) / name
    original = path.read_bytes()
    rng = random.Random(name)
    positions = sorted({0, len(original) - 1, *rng.sample(range(len(original)), min(12, len(original)))})
    for position in positions:
        changed = bytearray(original)
        changed[position] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(changed))
        with pytest.raises(tessarin.CorruptIndexError, match="SHA-256 checksum mismatch"):
            Index.validate(tmp_path)
    for changed in (original[:-1], original + b"\0", b""):
        path.write_bytes(changed)
        with pytest.raises(tessarin.UnsupportedFormatError, match="do(es)? not match"):
            Index.load(tmp_path)
    path.write_bytes(original)
    assert answers(Index.load(tmp_path)) == answers(index)


def test_a_changed_manifest_fails_or_describes_the_same_index(tmp_path):
    index = build(4)
    index.save(tmp_path)
    path = tmp_path / "manifest.json"
    original = path.read_bytes()
    expected = answers(index)
    rng = random.Random(7)
    for position in rng.sample(range(len(original)), 60):
        changed = bytearray(original)
        changed[position] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(changed))
        try:
            loaded = Index.load(tmp_path)
        except (tessarin.TessarinError, tessarin.PersistenceError):
            continue
        assert answers(loaded) == expected, f"byte {position}"
    for cut in (0, 1, len(original) // 2, len(original) - 1):
        path.write_bytes(original[:cut])
        with pytest.raises(tessarin.TessarinError):
            Index.load(tmp_path)


def test_a_saved_non_finite_row_still_loads_and_ranks(tmp_path):
    # Embeddings holding NaN are refused at the door now; indexes saved before that
    # may hold such rows, and must still load, with the NaN ranking as it always did.
    index = Index(2, metric="dot_product", encoding="f32")
    index.add([{"id": id, "chunks": [{"text": id, "embedding": vector}]}
               for id, vector in [("exact", [1, 0]), ("poison", [0.25, 0.5])]])
    index.save(tmp_path)
    vectors = snapshot_dir(tmp_path) / "vectors.vec"
    marker = struct.pack("<ff", 0.25, 0.5)
    data = vectors.read_bytes()
    assert data.count(marker) == 1
    data = data.replace(marker, struct.pack("<ff", math.nan, 0.5))
    vectors.write_bytes(data)
    written = manifest(tmp_path)
    written["checksums"]["vectors"] = hashlib.sha256(data).hexdigest()
    (tmp_path / "manifest.json").write_text(json.dumps(written, indent=2))
    loaded = Index.load(tmp_path)
    hits = [(h["document_id"], h["score"]) for h in loaded.search([1, 0])]
    assert hits[0][0] == "poison" and math.isnan(hits[0][1])  # a positive NaN ranks above every number
    assert hits[1] == ("exact", 1.0)


def test_compact_drops_tombstones_and_keeps_ids(tmp_path):
    index = Index(2)
    added = index.add([
        {"id": "a", "chunks": [{"text": f"a{i}", "embedding": [1, i]} for i in range(3)]},
        {"id": "b", "chunks": [{"text": "b", "embedding": [0, 1]}]},
    ])
    assert index.delete_document("a") == 3
    report = index.compact()
    assert list(report) == ["chunks_before", "chunks_after", "chunks_removed", "estimated_bytes_before",
                            "estimated_bytes_after", "estimated_bytes_reclaimed"]
    assert (report["chunks_before"], report["chunks_after"], report["chunks_removed"]) == (4, 1, 3)
    assert report["estimated_bytes_reclaimed"] == report["estimated_bytes_before"] - report["estimated_bytes_after"]
    assert index.total_chunk_count == index.active_chunk_count == 1
    assert index.compact()["chunks_removed"] == 0
    assert index.search([0, 1], limit=1)[0]["chunk_id"] == added[1]["chunk_ids"][0]
    index.save(tmp_path)
    assert answers_small(Index.load(tmp_path)) == answers_small(index)


def test_after_compact_save_and_load_a_dropped_chunk_id_can_return(tmp_path):
    # What the README tells callers who keep chunk ids outside the index.
    index = Index(2)
    index.add([{"id": "a", "chunks": [{"text": "a", "embedding": [1, 0]}]},
               {"id": "b", "chunks": [{"text": "b", "embedding": [0, 1]}]}])
    index.delete_document("b")
    index.compact()
    new = [{"id": "c", "chunks": [{"text": "c", "embedding": [1, 1]}]}]
    index.save(tmp_path)
    loaded = Index.load(tmp_path)
    assert index.add(new)[0]["chunk_ids"] == [2]
    assert loaded.add(new)[0]["chunk_ids"] == [1]  # b's id


def answers_small(index):
    return [index.total_chunk_count, index.search([0, 1]), index.keyword_search("b")]


def run_child(code, *args, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, timeout=120, **kwargs)


def test_a_failed_save_keeps_the_published_snapshot(tmp_path):
    index = build(30, dimension=64)
    index.save(tmp_path)
    published = manifest(tmp_path)
    expected = answers(Index.load(tmp_path), dimension=64)
    # The child saves a larger index while a file size limit makes a write fail part-way.
    child = run_child("""
        import resource, signal, sys
        import numpy as np
        import tessarin
        index = tessarin.Index.load(sys.argv[1])
        index.add([{"id": f"big-{i}", "chunks": [{"text": "x", "embedding": np.ones(64, np.float32)}]}
                   for i in range(2000)])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))
        try:
            index.save(sys.argv[1])
        except tessarin.PersistenceError as error:
            print("refused:", error)
    """, tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("refused: persistence write failed"), child.stdout
    assert manifest(tmp_path) == published
    assert answers(Index.load(tmp_path), dimension=64) == expected
    # The failed save removed what it had written.
    assert sorted(os.listdir(tmp_path / ".snapshots")) == [published["snapshot_id"]]
    assert sorted(os.listdir(tmp_path)) == [".save.lock", ".snapshots", "manifest.json"]


@pytest.fixture
def small_file_system(tmp_path):
    """A 1 MiB tmpfs mounted for the test, or a skip saying why there is none."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                                 capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        pytest.skip(f"cannot run mount for a small tmpfs: {error}")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)


def test_a_save_that_runs_out_of_space_keeps_the_published_snapshot(small_file_system):
    directory = small_file_system / "ix"
    index = build(20, dimension=64)
    index.save(directory)
    published = manifest(directory)
    expected = answers(Index.load(directory), dimension=64)
    large = build(1500, dimension=256, encoding="f32")  # about 3 MiB of vectors alone
    # Retries fail alike, and each removes its half-written snapshot: none piles up.
    for _ in range(3):
        with pytest.raises(tessarin.PersistenceError, match="No space left on device"):
            large.save(directory)
        assert manifest(directory) == published
        assert os.listdir(directory / ".snapshots") == [published["snapshot_id"]]
    Index.validate(directory)
    assert answers(Index.load(directory), dimension=64) == expected
    # The space is free again: a save that fits succeeds and leaves its snapshot alone.
    index.save(directory)
    assert answers(Index.load(directory), dimension=64) == expected
    assert os.listdir(directory / ".snapshots") == [manifest(directory)["snapshot_id"]]


PERMISSION_CHILD = """
    import json, os, sys
    import numpy as np
    import tessarin
    directory = sys.argv[1]
    rng = np.random.default_rng(3)
    def build(count):
        index = tessarin.Index(8)
        index.add([{"id": f"d{i}", "chunks": [{"text": f"word{i % 5} text",
                                              "embedding": rng.standard_normal(8).astype(np.float32)}]}
                   for i in range(count)])
        return index
    def answers(index):
        return [index.search(np.ones(8, np.float32), limit=5), index.keyword_search("word1", limit=5)]
    first, second = build(20), build(40)
    answers(first)
    if os.geteuid() == 0:  # root ignores permissions: continue as an ordinary user, all imports done
        os.setgid(65534)
        os.setuid(65534)
    first.save(directory)
    expected = answers(tessarin.Index.load(directory))
    seen = []
    # Write permission lost on .snapshots (no snapshot can be made), then on the
    # index directory itself (the snapshot is written, the manifest cannot be).
    for locked in (os.path.join(directory, ".snapshots"), directory):
        os.chmod(locked, 0o555)
        try:
            second.save(directory)
            seen.append("saved")
        except tessarin.PersistenceError as error:
            seen.append(str(error))
        finally:
            os.chmod(locked, 0o755)
        seen.append(answers(tessarin.Index.load(directory)) == expected)
    second.save(directory)
    seen.append(sorted(os.listdir(directory)))
    seen.append(len(os.listdir(os.path.join(directory, ".snapshots"))))
    print(json.dumps(seen))
"""


def test_a_save_that_loses_write_permission_keeps_the_published_snapshot(tmp_path):
    if os.geteuid() == 0:
        # The child works as nobody, in a directory it owns that it can reach.
        base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        os.chmod(base, 0o755)
        directory = os.path.join(base, "ix")
        os.mkdir(directory)
        os.chown(directory, 65534, 65534)
    else:
        base, directory = None, str(tmp_path / "ix")
        os.mkdir(directory)
    try:
        child = run_child(PERMISSION_CHILD, directory)
    finally:
        if base is not None:
            shutil.rmtree(base)
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout)
    assert seen[0].startswith("persistence create snapshot failed for '"), seen[0]
    assert "Permission denied" in seen[0]
    assert seen[1] is True
    assert seen[2].startswith("persistence open for writing failed for '"), seen[2]
    assert "manifest." in seen[2] and "Permission denied" in seen[2]
    assert seen[3] is True
    assert seen[4] == [".save.lock", ".snapshots", "manifest.json"]
    assert seen[5] == 1


KILL_CHILD = """
    import sys
    import numpy as np
    import tessarin
    directory, rounds = sys.argv[1], int(sys.argv[2])
    index = tessarin.Index(16)
    rng = np.random.default_rng(0)
    for step in range(rounds):
        # Each step changes the index: one new document, and every third step a deletion.
        index.add([{"id": f"d{step}", "chunks": [
            {"text": f"step {step} words", "embedding": rng.standard_normal(16).astype(np.float32)}
            for _ in range(40)]}])
        if step % 3 == 2:
            index.delete_document(f"d{step - 1}")
        # One write per line: with PYTHONUNBUFFERED set, print writes each of its
        # pieces on its own, and a kill between them would leave "start" alone.
        sys.stdout.write(f"start {step}\n")
        sys.stdout.flush()
        index.save(directory)
        sys.stdout.write(f"done {step}\n")
        sys.stdout.flush()
"""


def expected_state(step):
    """The index the kill child had after `step` steps, rebuilt the same way."""
    index = Index(16)
    rng = np.random.default_rng(0)
    for s in range(step + 1):
        index.add([{"id": f"d{s}", "chunks": [
            {"text": f"step {s} words", "embedding": rng.standard_normal(16).astype(np.float32)}
            for _ in range(40)]}])
        if s % 3 == 2:
            index.delete_document(f"d{s - 1}")
    return index


def kill_state(index):
    query = np.linspace(-1, 1, 16, dtype=np.float32)
    return [index.total_chunk_count, index.active_chunk_count, index.search(query, limit=5),
            index.keyword_search("words step", limit=3)]


def test_killed_saves_leave_one_published_snapshot(tmp_path):
    rng = random.Random(5)
    directory = tmp_path / "ix"
    deadline = time.monotonic() + 20
    rounds = 0
    previous = None  # what the directory held after the last round
    while rounds < 8 and time.monotonic() < deadline:
        rounds += 1
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILL_CHILD), str(directory), "60"],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(rng.uniform(0.2, 1.2))
        child.send_signal(signal.SIGKILL)
        output = child.communicate()[0].split("\n")
        done = [int(line.split()[1]) for line in output if line.startswith("done")]
        started = [int(line.split()[1]) for line in output if line.startswith("start")]
        if not (directory / "manifest.json").exists():
            assert not done  # nothing was published yet
            continue
        loaded = Index.load(directory)
        Index.validate(directory)
        # Published by this child (the last it finished or the one in flight) or,
        # if none finished yet, left by an earlier round.
        candidates = set(done[-1:]) | set(started[-1:])
        state = kill_state(loaded)
        assert any(state == kill_state(expected_state(step)) for step in candidates) or (
            not done and state == previous)
        previous = state
    assert rounds >= 3
