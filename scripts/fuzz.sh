#!/usr/bin/env bash
# The fuzzing lane. Builds every libFuzzer target of fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs each for a bounded time, starting from its committed
# seeds in fuzz/corpus/<name>/. Any crash, leak, time-out or sanitizer report fails the lane; the
# input that caused it is kept in fuzz/artifacts/<name>/ (ignored by git).
#
# The targets run side by side, FUZZ_PARALLEL at a time (default: half the processors), each
# for FUZZ_SECONDS: the lane takes about targets x seconds / parallel, and the machine keeps the
# other half for whatever else runs on it.
#
#   scripts/fuzz.sh              every target, FUZZ_SECONDS (default 60) seconds each
#   scripts/fuzz.sh NAME...      only the named targets (fuzz/NAME_fuzz.cpp)
# FUZZ_JOBS sets the build parallelism (default: all processors).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
parallel="${FUZZ_PARALLEL:-$(( $(nproc) / 2 ))}"
if [ "$parallel" -lt 1 ]; then parallel=1; fi
build="$top/build/fuzz"

CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVZ_FUZZ=ON -DVZ_WERROR=ON -DVZ_TESTS=OFF -DVZ_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$top"/fuzz/*_fuzz.cpp; do names+=("$(basename "$src" _fuzz.cpp)"); done
fi

logs="$build/logs"
mkdir -p "$logs"
rm -f "$logs"/*.status

# One target: its result goes to logs/<name>.status ("ok <runs>", "FAILED" or a reason), so that
# the lane reports every target in the order given, whatever order they end in.
fuzz_one() {
  local name="$1"
  local program="$build/fuzz/fuzz_$name"
  local seeds="$top/fuzz/corpus/$name"
  local status="$logs/$name.status"
  if [ ! -x "$program" ]; then echo "no target fuzz/${name}_fuzz.cpp" >"$status"; return 0; fi
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "$name has no seed corpus in fuzz/corpus/$name/" >"$status"; return 0
  fi
  # New inputs go to a scratch corpus in the build tree; the committed seeds are only read.
  local work="$build/corpus/$name"
  local artifacts="$top/fuzz/artifacts/$name"
  local log="$logs/$name.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  if [ -f "$top/fuzz/$name.dict" ]; then args+=(-dict="$top/fuzz/$name.dict"); fi
  if "$program" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "ok ${runs:-?}" >"$status"
  else
    echo "FAILED" >"$status"
  fi
  return 0
}

start="$(date +%s)"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  result="$(cat "$logs/$name.status" 2>/dev/null || echo "FAILED")"
  case "$result" in
    ok*) echo "fuzz: $name ok (${result#ok } runs in ${seconds} s)" ;;
    FAILED)
      echo "fuzz: $name FAILED; the end of $logs/$name.log:"
      tail -n 40 "$logs/$name.log" 2>/dev/null || true
      failed+=("$name") ;;
    *) echo "fuzz: $result"; failed+=("$name") ;;
  esac
done
echo "fuzz: ${#names[@]} targets, ${parallel} at a time, ${seconds} s each, in $(( $(date +%s) - start )) s"

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
