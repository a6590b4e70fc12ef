#!/usr/bin/env bash
# The test command: set-up, sanitizer build, golden files, ctest, the thread tests under
# ThreadSanitizer, bounded fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZQ_JOBS:-$(nproc)}
fuzz_seconds=${ZQ_FUZZ_SECONDS:-20}

scripts/setup.sh
scripts/oracles.sh

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

# Only the programs labelled "threads" (the build preset's target thread_tests) and what they link.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threads -j "$jobs" --output-on-failure --timeout 900

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -executable | sort)
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz/seeds/$name" -print | head -n 1)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" \
    "$corpus" >"build/fuzz/$name.log" 2>&1 || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
  rm -rf "$corpus"
done
echo "fuzz targets: ${#targets[@]} ran clean"
