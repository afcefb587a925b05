#!/usr/bin/env bash
# Instructions per leaf of the core's bulk-counted perft, counted by valgrind's callgrind (repeatable on a noisy
# machine, unlike wall-clock time): start position depth 5 and kiwipete depth 4, built as the wheel is (Release).
# Only instructions inside measured_perft() are collected, so the program's setup does not count.
#
#   bash bench/native/callgrind.sh            # build into build/native-bench, then measure
#   KELVARN_BENCH_DIR=/tmp/b bash bench/native/callgrind.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian: apt-get install valgrind)" >&2; exit 1; }
build=${KELVARN_BENCH_DIR:-build/native-bench}
PYTHON=${PYTHON:-python}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_NATIVE_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$build" --target kelvarn_perft_bench -j "$(nproc)" >/dev/null
bench=$build/kelvarn_perft_bench

measure() {  # name, position number, depth
  local out=$build/callgrind.$1.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measured_perft*' \
    "$bench" --position "$2" --depth "$3" --mode bulk --repeat 1 >"$build/callgrind.$1.log" 2>&1 ||
    { cat "$build/callgrind.$1.log" >&2; exit 1; }
  local leaves instructions
  leaves=$(awk -v p="$2" '$1 == p && $2 == "bulk" { print $4 }' "$build/callgrind.$1.log")
  instructions=$(awk '/^summary:/ { print $2 }' "$out")
  awk -v name="$1" -v d="$3" -v ir="$instructions" -v n="$leaves" \
    'BEGIN { printf "%-9s depth %d: %13d instructions / %10d leaves = %5.1f per leaf\n", name, d, ir, n, ir / n }'
}

measure start 1 5
measure kiwipete 2 4
