#!/usr/bin/env bash
# Line and branch coverage of core/, ingest/ and python/ under the C++ and the
# Python test suites. Builds build/coverage (Debug, gcc's --coverage), runs both
# suites against it, and writes build/coverage/report/index.html (every line and
# branch, file by file) and a summary per directory on stdout. gcovr, pinned in
# scripts/requirements-coverage.txt, is installed into a virtual environment of its
# own (build/coverage/venv); branches that only exceptions take are left out.
#
#   bash scripts/coverage.sh
#
# Needs the virtual environment of scripts/setup.sh (or PYTHON=/path/to/python
# with the pinned tools).
set -euo pipefail
source "$(dirname "$0")/instrumented_build.sh" coverage

cmake -S . -B "$build" -G Ninja -DTESSARIN_BUILD_TESTS=ON -DTESSARIN_COVERAGE=ON -DPython_EXECUTABLE="$python" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --parallel "$jobs" --target tessarin_cpp_tests _native _tessarin_testing
venv="$build/venv"
if [ ! -x "$venv/bin/gcovr" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet -r scripts/requirements-coverage.txt
fi
gcovr=("$venv/bin/gcovr" --root "$root")

# Each suite counts into a tree of its own (GCOV_PREFIX) and is read on its own: the
# extension modules and the test program hold the same engine objects, and merging
# their counts into one file at exit garbles them. The two readings are added up.
counts="$root/build/coverage-counts"  # outside the tree gcovr searches
rm -rf "$counts" "$build/report"
mkdir -p "$build/report"
find "$build/CMakeFiles" -name '*.gcda' -delete
GCOV_PREFIX="$counts/cpp" "$build/tessarin_cpp_tests" --gtest_brief=1

package_with_module
GCOV_PREFIX="$counts/python" PYTHONPATH="$package:$build" "$python" -m pytest -q -p no:cacheprovider tests/python

for suite in cpp python; do
  find "$build/CMakeFiles" -name '*.gcda' -delete
  cp -r "$counts/$suite$build/CMakeFiles/." "$build/CMakeFiles/"
  "${gcovr[@]}" --object-directory "$build" --gcov-executable "${GCOV:-gcov}" --exclude-throw-branches \
    --exclude-unreachable-branches --exclude-noncode-lines --filter 'core/' --filter 'ingest/' \
    --filter 'python/' --json "$build/report/$suite.json" "$build/CMakeFiles"
done
"${gcovr[@]}" --add-tracefile "$build/report/cpp.json" --add-tracefile "$build/report/python.json" \
  --json "$build/report/coverage.json" --html-details "$build/report/index.html"
for directory in core ingest python; do
  echo "== $directory/"
  "${gcovr[@]}" --add-tracefile "$build/report/coverage.json" --filter "$directory/" --print-summary \
    --output /dev/null | grep -E '^(lines|branches):'
done
echo "Report: $build/report/index.html"
