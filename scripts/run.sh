#!/usr/bin/env bash
# Builds the controller and starts it in console mode in ./run (a working folder of its own).
# Extra arguments are passed to the controller as name=value settings.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TESTS=OFF >/dev/null
cmake --build "$top/build/release" --target VivaZudizovaza
mkdir -p "$top/run"
cd "$top/run"
exec "$top/build/release/VivaZudizovaza" "$@"
