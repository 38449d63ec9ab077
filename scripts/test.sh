#!/usr/bin/env bash
# Builds and runs every test: the native suite under AddressSanitizer and
# UndefinedBehaviorSanitizer with warnings as errors, then the fuzzing lane and the
# big-endian MIPS lane. `scripts/test.sh native` runs only the first.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
lanes="${1:-all}"
jobs="$(nproc)"

"$top/scripts/install-deps.sh"

echo "== layering (includes point down: core < Libs < network < devices < services < logic < app)"
python3 "$top/scripts/layering.py"

echo "== native suite (ASan + UBSan)"
cmake -S "$top" -B "$top/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVZ_SANITIZE=ON -DVZ_WERROR=ON -DVZ_TESTS=ON -DVZ_BENCH=ON >/dev/null
cmake --build "$top/build/asan" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$top/build/asan" && ctest --output-on-failure -j "$jobs" --no-tests=error)
echo "== unit test programs, each as one process in file order and shuffled"
"$top/scripts/order.sh"

if [ "$lanes" = "native" ]; then exit 0; fi

if [ -x "$top/scripts/fuzz.sh" ]; then
  echo "== fuzzing lane"
  "$top/scripts/fuzz.sh"
fi
if [ -x "$top/scripts/mips.sh" ]; then
  echo "== big-endian MIPS lane"
  "$top/scripts/mips.sh"
fi
