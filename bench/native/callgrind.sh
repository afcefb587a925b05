#!/usr/bin/env bash
# Instructions per leaf of the core's bulk-counted perft, counted by valgrind's callgrind (repeatable on a noisy
# machine, unlike wall-clock time): start position depth 5 and kiwipete depth 4, built as the wheel is (Release).
# Only instructions inside measured_perft() are collected, so the program's setup does not count.  And the
# instructions per game of one batch engine step (bench/native/step_bench.cpp, 256 games from the start, random
# legal moves), part by part, collected inside measured_step(), and the fused steps under the dark rules, of the
# private view and with the restarts in the step, and the fused steps given action indices (step_indices, as
# step_index does).  A memset the C library does with `rep stosb` counts one instruction per byte here (the step
# does none: the input is written as a stream of 32-byte vectors and the mask cleared with 32-byte stores).  The
# counts are those of the AVX2 paths, which valgrind runs as a processor with AVX2 does.
#
#   bash bench/native/callgrind.sh            # build into build/native-bench, then measure
#   bash bench/native/callgrind.sh all        # ... and perft with every leaf made
#   KELVARN_BENCH_DIR=/tmp/b bash bench/native/callgrind.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian: apt-get install valgrind)" >&2; exit 1; }
build=${KELVARN_BENCH_DIR:-build/native-bench}
PYTHON=${PYTHON:-python}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_NATIVE_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$build" --target kelvarn_perft_bench kelvarn_step_bench -j "${KELVARN_JOBS:-4}" >/dev/null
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

steps=50
step() {  # label, step_bench arguments...
  local label=$1 out=$build/callgrind.step.$$.out
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measured_step*' \
    "$build/kelvarn_step_bench" --steps "$steps" "$@" >/dev/null 2>&1 || { echo "step_bench failed" >&2; exit 1; }
  awk -v label="$label" -v steps="$steps" '/^summary:/ {
    printf "step %-24s: %8.0f instructions per game and step (256 games)\n", label, $2 / (steps * 256) }' "$out"
  rm -f "$out"
}
for part in play mask codes input bytes fused fused-bytes; do step "$part" --part "$part"; done
for rules in kelvarn dark; do
  for view in game own; do
    step "fused $rules/$view" --part fused --rules "$rules" --view "$view"
    step "fused-bytes $rules/$view" --part fused-bytes --rules "$rules" --view "$view"
  done
done
step "fused-bytes, restarts" --part fused-bytes --view own --restart
step "fused, by index" --part fused --index
step "fused-bytes, by index" --part fused-bytes --index
