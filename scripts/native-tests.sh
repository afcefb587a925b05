#!/usr/bin/env bash
# The core's native tests (tests/cpp/core, with doctest), built with CMake and run by CTest twice: optimised as the
# wheel is built, and with AddressSanitizer + UndefinedBehaviorSanitizer (every report fatal) and assertions on.
# Both builds treat warnings as errors, so the core stays warning-free.
#
#   bash scripts/native-tests.sh
#   KELVARN_NATIVE_DIR=/tmp/native bash scripts/native-tests.sh
#
# Needs CMake and doctest (Debian's doctest-dev); on Debian this script installs doctest-dev with apt-get when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${KELVARN_NATIVE_DIR:-build/native-tests}
PYTHON=${PYTHON:-python}
jobs=${KELVARN_JOBS:-4}  # the machine is shared: at most four compilers at once

if [[ ! -f /usr/include/doctest/doctest.h && ! -f /usr/local/include/doctest/doctest.h ]]; then
  if command -v apt-get >/dev/null && [[ $(id -u) == 0 ]]; then
    echo "== installing doctest-dev"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq doctest-dev >/dev/null
  else
    echo "doctest is needed (Debian: apt-get install doctest-dev)" >&2
    exit 1
  fi
fi

run() {  # build directory, extra CMake arguments...
  local build=$1
  shift
  cmake -S . -B "$build" -DKELVARN_NATIVE_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" "$@" >/dev/null
  cmake --build "$build" --target kelvarn_core_tests -j "$jobs" >/dev/null
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== native tests, Release"
run "$work/release" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror

echo "== native tests, ASan + UBSan"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run "$work/sanitize" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -Werror" -DKELVARN_SANITIZE=ON
