#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time on its committed
# seed corpus, one after the other.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGET names among chunk_file, keyword_file,
# manifest, record_state, record_batches and filter (default: all). New inputs go to
# build/fuzz/corpus/TARGET, findings to build/fuzz/findings/TARGET-*; the
# committed seeds in fuzz/corpus are only read. Exits non-zero when a target
# reports a finding. Needs clang (Debian: apt-get install clang).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(chunk_file keyword_file manifest record_state record_batches filter)

python="$root/.venv/bin/python"
[ -x "$python" ] || python="$(command -v python3)"
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DTESSARIN_BUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --parallel 2 --target $(printf 'fuzz_%s ' "${targets[@]}")

status=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/findings"
  echo "== $target: $seconds s"
  TIMEFORMAT="== $target: %U s user, %S s system CPU"
  # A hostile count must never reserve more than a small input can back: any one
  # allocation above 128 MiB is a finding.
  time "$build/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" -max_total_time="$seconds" \
    -rss_limit_mb=1024 -malloc_limit_mb=128 -timeout=10 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" 2>"$build/$target.log" || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|cov:|INFO: seed corpus)|ERROR|SUMMARY|fuzz check" \
    "$build/$target.log" | tail -n 8 || true
done
exit $status
