"""The engine's folders are layers: a unit may include its own folder and the
folders below it, never one above. These tests read the source tree, so that an
include that climbs (or intrinsics outside the kernels) fails here instead of
growing into a knot."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Bottom to top. keyword/ and vector/ are peers: neither may include the other.
LAYERS = {
    "kernels": 0,
    "base": 1,
    "model": 2,
    "keyword": 3,
    "vector": 3,
    "index": 4,
    "format": 5,
    "snapshot": 6,
    "database": 7,
}
# Headers private to a folder, and who else may include them.
PRIVATE = {
    "core/keyword/bm25_internal.h": ("core/keyword/", "core/format/keyword_file."),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)
INTRINSICS = re.compile(r"immintrin\.h|arm_neon\.h|core/kernels/intrinsics\.h|__attribute__\(\(target|\b_mm(256|512)?_\w+\(")
SOURCE_SUFFIXES = {".h", ".cpp"}


def layer_violations(root: pathlib.Path) -> list[str]:
    """Every include in core/ and ingest/ that breaks the direction, as readable lines."""
    found = []
    core = root / "core"
    for path in sorted(core.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        relative = path.relative_to(root).as_posix()
        parts = path.relative_to(core).parts
        if len(parts) != 2 or parts[0] not in LAYERS:
            found.append(f"{relative}: not inside one of the layer folders {sorted(LAYERS)}")
            continue
        layer = parts[0]
        text = path.read_text(encoding="utf-8")
        if layer != "kernels" and INTRINSICS.search(text):
            found.append(f"{relative}: intrinsics or a target attribute outside core/kernels/")
        for included in INCLUDE.findall(text):
            if included in PRIVATE and not relative.startswith(PRIVATE[included]):
                found.append(f"{relative}: includes {included}, private to {PRIVATE[included][0]}")
            if included.startswith(("python/", "ingest/", "tests/")) or included in ("Python.h",) or included.startswith(
                "nanobind/"
            ):
                found.append(f"{relative}: the engine includes {included}")
                continue
            if not included.startswith("core/"):
                continue
            target = included.split("/")[1]
            if target not in LAYERS:
                found.append(f"{relative}: includes {included}, outside the layer folders")
            elif target != layer and LAYERS[target] >= LAYERS[layer]:
                found.append(f"{relative}: includes {included}, which is not below {layer}/")
    for path in sorted((root / "ingest").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES:
            for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if included.startswith("core/"):
                    found.append(f"{path.relative_to(root).as_posix()}: the chunker includes {included}")
    return found


def test_the_tree_keeps_the_direction_between_layers():
    assert layer_violations(ROOT) == []


@pytest.mark.parametrize(
    ("path", "text", "expected"),
    [
        ("core/base/json.h", '#include "core/index/exact_index.h"\n', "which is not below base/"),
        ("core/keyword/bm25.h", '#include "core/vector/encoded_vector_store.h"\n', "which is not below keyword/"),
        ("core/kernels/dot.h", '#include "core/base/error.h"\n', "which is not below kernels/"),
        ("core/vector/store.cpp", "#include <immintrin.h>\n", "outside core/kernels/"),
        ("core/index/scan.cpp", '__attribute__((target("avx512f"))) void f();\n', "outside core/kernels/"),
        ("core/index/bm25_user.cpp", '#include "core/keyword/bm25_internal.h"\n', "private to core/keyword/"),
        ("core/model/types.h", '#include "python/binding.h"\n', "the engine includes python/binding.h"),
        ("core/loose.h", "", "not inside one of the layer folders"),
        ("core/misc/loose.h", "", "not inside one of the layer folders"),
        ("ingest/chunker.cpp", '#include "core/base/utf8.h"\n', "the chunker includes core/base/utf8.h"),
    ],
)
def test_a_climbing_include_is_found(tmp_path, path, text, expected):
    (tmp_path / "core" / "base").mkdir(parents=True)
    (tmp_path / "core" / "base" / "fine.h").write_text('#include "core/kernels/dot_i8.h"\n#include <vector>\n')
    (tmp_path / "ingest").mkdir()
    target = tmp_path / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)
    violations = layer_violations(tmp_path)
    assert len(violations) == 1 and expected in violations[0], violations


def test_allowed_includes_pass(tmp_path):
    files = {
        "core/database/db.cpp": '#include "core/snapshot/load.h"\n#include "core/kernels/dot_i8.h"\n',
        "core/format/keyword_file.cpp": '#include "core/keyword/bm25_internal.h"\n',
        "core/keyword/bm25.cpp": '#include "core/keyword/bm25_internal.h"\n#include "core/model/types.h"\n',
        "core/kernels/dot_i8.cpp": '#include "core/kernels/intrinsics.h"\n#include <immintrin.h>\n',
    }
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    assert layer_violations(tmp_path) == []
