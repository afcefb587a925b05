#!/usr/bin/env bash
# Instructions per leaf of the core's bulk-counted perft, counted by valgrind's callgrind (repeatable on a noisy
# machine, unlike wall-clock time): start position depth 5 and kiwipete depth 4, built as the wheel is (Release).
# Only instructions inside measured_perft() are collected, so the program's setup does not count.
#
#   bash bench/native/callgrind.sh            # build into build/native-bench, then measure
#   bash bench/native/callgrind.sh all        # ... and the same two with every leaf made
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

measure() {  # name, position number, depth, mode
  local out=$build/callgrind.$1.$4.out log=$build/callgrind.$1.$4.log
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measured_perft*' \
    "$bench" --position "$2" --depth "$3" --mode "$4" --repeat 1 >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  local leaves instructions
  leaves=$(awk -v p="$2" -v m="$4" '$1 == p && $2 == m { print $4 }' "$log")
  instructions=$(awk '/^summary:/ { print $2 }' "$out")
  awk -v name="$1" -v d="$3" -v m="$4" -v ir="$instructions" -v n="$leaves" \
    'BEGIN { printf "%-8s depth %d %-4s: %13d instructions / %10d leaves = %6.1f per leaf\n", name, d, m, ir, n, ir / n }'
}

measure start 1 5 bulk
measure kiwipete 2 4 bulk
if [[ ${1:-} == all ]]; then
  measure start 1 5 leaf
  measure kiwipete 2 4 leaf
fi
