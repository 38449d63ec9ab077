#!/usr/bin/env bash
# Runs test programs of the native build each as ONE process: once in file order and once
# shuffled per seed (--gtest_shuffle --gtest_random_seed=SEED). ctest runs every case in a process
# of its own, which hides a test that depends on what an earlier one left (a global service, a
# file, a setting); here such a test fails, and the test main names every test that left
# something behind.
#
#   scripts/order.sh [SEED...]     the unit test programs; seeds default to one taken from the clock
# ORDER_LABELS (default "unit") chooses the programs by label ("unit peer slow" for all of them),
# ORDER_JOBS how many run at once (default: half the processors). Logs: build/asan/order/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/asan"
labels="${ORDER_LABELS:-unit}"
parallel="${ORDER_JOBS:-$(( $(nproc) / 2 ))}"
if [ "$parallel" -lt 1 ]; then parallel=1; fi
seeds=("$@")
if [ ${#seeds[@]} -eq 0 ]; then seeds=("$(( $(date +%s) % 99991 + 1 ))"); fi
logs="$build/order"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

programs=()
for label in $labels; do
  for p in "$build"/tests/*_"${label}"_tests; do
    if [ -x "$p" ]; then programs+=("$p"); fi
  done
done
if [ ${#programs[@]} -eq 0 ]; then echo "order: no test programs in $build/tests"; exit 1; fi

# One run: "0" is file order. Its exit code goes to <log>.rc.
run_one() {
  local program="$1" seed="$2"
  local log="$logs/$(basename "$program").$seed.log"
  local args=()
  if [ "$seed" != 0 ]; then args=(--gtest_shuffle --gtest_random_seed="$seed"); fi
  local rc=0
  timeout 1800 "$program" "${args[@]}" </dev/null >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
  return 0
}

runs=()
for program in "${programs[@]}"; do
  for seed in 0 "${seeds[@]}"; do runs+=("$program $seed"); done
done
for run in "${runs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  # shellcheck disable=SC2086
  run_one $run &
done
wait

failed=0
for run in "${runs[@]}"; do
  read -r program seed <<<"$run"
  name="$(basename "$program")"
  log="$logs/$name.$seed.log"
  how="file order"
  if [ "$seed" != 0 ]; then how="shuffled, seed $seed"; fi
  rc="$(cat "$log.rc" 2>/dev/null || echo 1)"
  if [ "$rc" = 0 ]; then
    echo "order: $name ($how) ok"
  else
    failed=1
    again="$program"
    if [ "$seed" != 0 ]; then again="$again --gtest_shuffle --gtest_random_seed=$seed"; fi
    echo "order: $name ($how) FAILED (exit $rc); again with: $again"
    grep -E '^\[  FAILED  \] [A-Za-z]|^LEFT BEHIND|ERROR: (Address|Leak)Sanitizer|runtime error' "$log" | sort -u | head -n 40 || true
    echo "  (the whole log: $log)"
  fi
done
exit "$failed"
