#!/usr/bin/env bash
# The fuzzing lane. Builds every libFuzzer target of fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs each for a bounded time, starting from its committed
# seeds in fuzz/corpus/<name>/. Any crash, leak, time-out or sanitizer report fails the lane; the
# input that caused it is kept in fuzz/artifacts/<name>/ (ignored by git).
#
#   scripts/fuzz.sh              every target, FUZZ_SECONDS (default 25) seconds each
#   scripts/fuzz.sh NAME...      only the named targets (fuzz/NAME_fuzz.cpp)
# FUZZ_JOBS sets the build parallelism (default: all processors).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-25}"
jobs="${FUZZ_JOBS:-$(nproc)}"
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

failed=()
for name in "${names[@]}"; do
  program="$build/fuzz/fuzz_$name"
  seeds="$top/fuzz/corpus/$name"
  if [ ! -x "$program" ]; then echo "fuzz: no target fuzz/${name}_fuzz.cpp"; failed+=("$name"); continue; fi
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz: $name has no seed corpus in fuzz/corpus/$name/"; failed+=("$name"); continue
  fi
  # New inputs go to a scratch corpus in the build tree; the committed seeds are only read.
  work="$build/corpus/$name"
  artifacts="$top/fuzz/artifacts/$name"
  log="$build/logs/$name.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  if [ -f "$top/fuzz/$name.dict" ]; then args+=(-dict="$top/fuzz/$name.dict"); fi
  if "$program" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "fuzz: $name ok (${runs:-?} runs in ${seconds} s)"
  else
    echo "fuzz: $name FAILED; the end of $log:"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
