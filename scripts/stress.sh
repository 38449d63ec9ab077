#!/usr/bin/env bash
# Runs the whole ctest suite of the native build N times in a row, each at twice as many tests at
# once as there are processors: a busy machine, on which every test must still pass. Not part of
# CI; a tool for finding tests that depend on timing or on each other.
#
#   scripts/stress.sh [N]      N runs (default 5); STRESS_JOBS sets the parallelism
# Builds build/asan first (configured as scripts/test.sh configures it). Each run's log is kept in
# build/asan/stress/run-<i>.log; the summary names the tests that failed in each run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
jobs="${STRESS_JOBS:-$(( $(nproc) * 2 ))}"
build="$top/build/asan"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DVZ_SANITIZE=ON -DVZ_WERROR=ON -DVZ_TESTS=ON -DVZ_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

logs="$build/stress"
rm -rf "$logs"
mkdir -p "$logs"
bad=0
for i in $(seq 1 "$runs"); do
  log="$logs/run-$i.log"
  start="$(date +%s)"
  rc=0
  (cd "$build" && ctest -j "$jobs" --output-on-failure --no-tests=error) >"$log" 2>&1 || rc=$?
  summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)"
  echo "stress: run $i of $runs (ctest -j $jobs): ${summary:-no summary} in $(( $(date +%s) - start )) s"
  if [ "$rc" -ne 0 ]; then
    bad=$((bad + 1))
    sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || tail -n 20 "$log"
  fi
done
echo "stress: $((runs - bad)) of $runs runs passed"
if [ "$bad" -ne 0 ]; then exit 1; fi
