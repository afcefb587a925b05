#!/usr/bin/env bash
# Builds tests/cpp/access_flag_stress.cpp (the per-game access flag, plain C++) with ThreadSanitizer and runs it:
# every short call sequence against a model of the flag, cross-thread handshakes showing that a conflicting try_*
# fails while the flag is still held, and threads hammering one flag.  Then tests/cpp/workers_stress.cpp, the
# batch's worker threads: every game done once by calls of every size, calls at once from several threads, calls
# in the background and after the workers fell asleep.  Any failed check or ThreadSanitizer report fails the run.
#
#   bash scripts/tsan.sh           # 200000 calls per thread, 200 rounds of worker calls
#   bash scripts/tsan.sh 2000000   # a longer soak of the flag
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-g++}
calls=${1:-200000}
out=${KELVARN_TSAN_DIR:-build/tsan}
mkdir -p "$out"

"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=thread -pthread -Wall -Wextra -Werror -Isrc/core \
  tests/cpp/access_flag_stress.cpp -o "$out/access_flag_stress"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$out/access_flag_stress" "$calls"

"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=thread -pthread -Wall -Wextra -Werror -Isrc/core \
  tests/cpp/workers_stress.cpp src/core/engine/workers.cpp -o "$out/workers_stress"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$out/workers_stress" 200
