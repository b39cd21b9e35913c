#!/usr/bin/env bash
# Runs the C++ unit tests and the Python tests of threads under ThreadSanitizer.
# Builds build/tsan with TESSARIN_TSAN=ON (the engine, the tests and both extension
# modules instrumented), runs the C++ tests, then pytest with the sanitizer's runtime
# preloaded, since the interpreter itself is not instrumented. Any report fails the
# run; scripts/tsan.supp silences reports inside the interpreter only.
#
#   bash scripts/tsan.sh [PYTEST-ARGS...]
#
# PYTEST-ARGS default to the whole Python suite (the thread stress test
# tests/python/test_threads_stress.py among it). Needs the virtual environment of scripts/setup.sh
# (or PYTHON=/path/to/python with the pinned tools) and g++'s libtsan.
set -euo pipefail
source "$(dirname "$0")/instrumented_build.sh" tsan

cmake -S . -B "$build" -G Ninja -DTESSARIN_BUILD_TESTS=ON -DTESSARIN_TSAN=ON -DPython_EXECUTABLE="$python" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs" --target tessarin_cpp_tests _native _tessarin_testing

# exitcode: a report anywhere (reports do not stop the run) makes the process fail.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/tessarin_cpp_tests"

# The package from the source tree with the instrumented module beside it.
package_with_module
[ $# -gt 0 ] || set -- tests/python
runtime="$("${CXX:-g++}" -print-file-name=libtsan.so)"
LD_PRELOAD="$runtime" PYTHONPATH="$package:$build" "$python" -m pytest -q -p no:cacheprovider -rP "$@"
