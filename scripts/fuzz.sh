#!/usr/bin/env bash
# Coverage-guided fuzzing of kelvarn with atheris (libFuzzer for Python), against a build instrumented for libFuzzer
# coverage and for AddressSanitizer + UndefinedBehaviorSanitizer (the KELVARN_SANITIZE build, made with clang).
#
#   bash scripts/fuzz.sh                 # each target in fuzz/ for 90 s (what CI runs)
#   bash scripts/fuzz.sh 3600            # each target for an hour
#   FUZZ_JOBS=8 bash scripts/fuzz.sh 3600   # ... with 8 processes per target sharing one corpus
#
# Targets: every fuzz/fuzz_*.py, each in turn (its docstring says what it feeds the module: FEN text and
# history_tensors, move input on fuzz-chosen play, GameBatch calls against SelfPlayGame, ...).
# Each checks the outcome of every call, not just that nothing crashed.  A failure leaves its input in
# build/fuzz/artifacts/; replay it with
#   bash scripts/fuzz.sh replay fuzz/fuzz_moves.py build/fuzz/artifacts/moves-crash-...
# and keep it for good by copying the file to tests/fuzz_regressions/<target>/ (the target's name without fuzz_,
# e.g. tests/fuzz_regressions/moves/) under a name that says what it does:
#   cp build/fuzz/artifacts/moves-crash-... tests/fuzz_regressions/moves/castling-onto-the-rook
# tests/test_fuzz_regressions.py then replays it through the target's TestOneInput in every test run, without
# atheris (the targets read their input through fuzz/common.py's Provider).  The corpora in build/fuzz/corpus/ grow
# from run to run.
#
# Needs clang (Debian's clang package, which brings libclang-rt with libFuzzer) and atheris (PyPI), installed into
# a private venv here; on Debian this script installs clang with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PYTHON=${PYTHON:-python}
work=${KELVARN_FUZZ_DIR:-$root/build/fuzz}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

if ! command -v clang++ >/dev/null; then
  if command -v apt-get >/dev/null && [[ $(id -u) == 0 ]]; then
    echo "== installing clang"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
  else
    echo "clang++ is needed (Debian: apt-get install clang)" >&2
    exit 1
  fi
fi

venv=$work/venv
[[ -x $venv/bin/python ]] || "$PYTHON" -m venv --system-site-packages "$venv"
py=$venv/bin/python
"$py" -m pip install -q atheris chess scikit-build-core
runtime=$("$py" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
[[ -f $runtime ]] || { echo "atheris has no asan_with_fuzzer.so" >&2; exit 1; }

echo "== building kelvarn with clang: libFuzzer coverage, ASan and UBSan"
CC=clang CXX=clang++ "$py" -m pip install -q --no-deps --no-build-isolation --force-reinstall \
  -C cmake.define.KELVARN_SANITIZE=ON -C cmake.define.CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -C install.strip=false -C build-dir="$work/build" .
# Both modules come from this one install; each must be the venv's own and instrumented.
for name in kelvarn kelvarn_batch; do
  path=$("$py" -c "import importlib.util; print(importlib.util.find_spec('$name').origin)")
  [[ $path == "$venv"/* ]] || { echo "the venv does not load its own $name: $path" >&2; exit 1; }
  imports=$(nm -D --undefined-only "$path")
  [[ $imports == *__asan_report_load* && $imports == *__sanitizer_cov_8bit_counters_init* ]] ||
    { echo "$path lacks ASan or coverage instrumentation" >&2; exit 1; }
done

# The interpreter is not instrumented: the runtime that carries ASan, UBSan and libFuzzer is preloaded.  Leak
# checking is the sanitizer run's job (scripts/sanitize.sh); here every input would count the interpreter's own
# caches.  PYTHONMALLOC=malloc lets ASan see every Python object, so a reference the module drops too early is a
# use-after-free report.  The root is on the path for the test kit (support/) that the targets share.
run() {
  LD_PRELOAD=$runtime PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:quarantine_size_mb=64:malloc_context_size=10 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH="$root/fuzz:$root" "$py" "$@"
}

if [[ ${1:-} == replay ]]; then
  shift
  target=$1
  shift
  run "$target" -runs=1 "$@"
  exit
fi

seconds=${1:-90}
jobs=${FUZZ_JOBS:-1}
mkdir -p "$work/artifacts"
status=0
for target in fuzz/fuzz_*.py; do
  name=$(basename "$target" .py)
  name=${name#fuzz_}
  corpus=$work/corpus/$name
  mkdir -p "$corpus"
  echo "== fuzzing $name for ${seconds}s ($jobs process(es))"
  pids=()
  for ((j = 0; j < jobs; j++)); do
    run "$target" -max_total_time="$seconds" -max_len=4096 -len_control=0 -rss_limit_mb=4096 -timeout=60 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" "$corpus" \
      > "$work/$name-$j.log" 2>&1 &
    pids+=($!)
  done
  for ((j = 0; j < jobs; j++)); do
    if wait "${pids[$j]}"; then
      grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$name-$j.log" || true
    else
      status=1
      echo "!! $name found a problem (log: $work/$name-$j.log):" >&2
      grep -v '^    #' "$work/$name-$j.log" | grep -B2 -A40 -m1 -E 'ERROR|Uncaught Python exception' >&2 || \
        tail -40 "$work/$name-$j.log" >&2
    fi
  done
done
if (( status == 0 )); then
  echo "fuzz: every target ran ${seconds}s without a finding"
else
  echo "fuzz FAILED: inputs are in $work/artifacts/" >&2
fi
exit $status
