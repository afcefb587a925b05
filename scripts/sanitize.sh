#!/usr/bin/env bash
# Builds kelvarn with AddressSanitizer + UndefinedBehaviorSanitizer (every report fatal) into a private venv and
# runs the whole test suite against it with the ASan runtime preloaded, LeakSanitizer on, PYTHONMALLOC=malloc so
# that every Python object is a malloc block ASan can see.  Any report fails the run, from any process: every
# process of the run (the worker processes tests start among them) writes its reports into a folder of report
# files, which must be empty at the end.  Every interpreter checks for leaks before it shuts down
# (tests/sanitizers/sitecustomize.py, and the pytest plugin for the main one), so the arena's spawned workers report
# their own leaks but not what CPython's shutdown leaves.  Any CPython >= 3.11 will do.
#
#   bash scripts/sanitize.sh            # build into build/sanitize, then pytest tests/
#   bash scripts/sanitize.sh -k fen     # extra arguments go to pytest (tests/ by default)
#   PYTHON=python3.13 bash scripts/sanitize.sh   # another interpreter (the venv is remade for it)
#
# Real PyTorch leaks at import under LeakSanitizer, so its tests skip here (KELVARN_NO_REAL_TORCH=1); the tests with
# the stand-in torch module run.  tests/sanitizers/sanitized_run.py is the pytest plugin that checks the loaded
# module is this build and says what else is left out; tests/sanitizers/lsan.supp holds the leak suppressions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PYTHON=${PYTHON:-python}
work=${KELVARN_SANITIZE_DIR:-$root/build/sanitize}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

"$PYTHON" - <<'EOF'
import sys
if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
    sys.exit(f"scripts/sanitize.sh needs CPython >= 3.11, not {sys.implementation.name} {sys.version.split()[0]}")
EOF

CXX=${CXX:-g++}
asan_runtime=$("$CXX" -print-file-name=libasan.so)
[[ -f $asan_runtime ]] || { echo "no ASan runtime found for $CXX" >&2; exit 1; }

# A venv that sees the interpreter's packages (pytest, python-chess, numpy, the build backend) but has its own
# kelvarn, so the instrumented module never replaces the one in the interpreter's site-packages.
# The venv is remade when it belongs to another interpreter; each interpreter keeps its own CMake build folder.
venv=$work/venv
identity='import sys, sysconfig; print(sys.version, sysconfig.get_config_var("SOABI"), sys.base_prefix)'
if [[ ! -x $venv/bin/python || $("$venv/bin/python" -c "$identity" 2>&1) != $("$PYTHON" -c "$identity") ]]; then
  rm -rf "$venv"
  "$PYTHON" -m venv --system-site-packages "$venv"
fi
py=$venv/bin/python
"$py" -m pip install -q chess pytest numpy scikit-build-core
echo "== building the sanitized kelvarn in $work"
CXX=$CXX "$py" -m pip install -q --no-deps --no-build-isolation --force-reinstall \
  -C cmake.define.KELVARN_SANITIZE=ON -C install.strip=false -C build-dir="$work/build/{wheel_tag}" .

# Both modules come from this one install; each must be the venv's own and instrumented.  The pytest plugin then
# checks that the kelvarn loaded is this one ($module).
for name in kelvarn kelvarn_batch; do
  path=$("$py" -c "import importlib.util; print(importlib.util.find_spec('$name').origin)" 2>/dev/null || true)
  [[ $path == "$venv"/* ]] || { echo "the venv does not load its own $name: $path" >&2; exit 1; }
  imports=$(nm -D --undefined-only "$path")
  [[ $imports == *__asan_report_load* ]] || { echo "$path is not instrumented with ASan" >&2; exit 1; }
  [[ $imports == *__ubsan_handle* ]] || { echo "$path is not instrumented with UBSan" >&2; exit 1; }
  echo "== $path: instrumented"
  if [[ $name == kelvarn ]]; then module=$path; fi
done

reports=$work/reports
rm -rf "$reports" && mkdir -p "$reports"
export LD_PRELOAD=$asan_runtime
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:check_initialization_order=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/report:log_exe_name=1
# An interpreter started through a dynamic loader of its own (scripts/python314.sh) leaves two small blocks of that
# loader's bookkeeping which LeakSanitizer cannot see referenced, as the loader is the program it started; those,
# and only in that case, are suppressed on top of the suite's own list.
suppressions=$root/tests/sanitizers/lsan.supp
if [[ $("$py" -c 'import os; print(os.path.basename(os.readlink("/proc/self/exe")))') == ld-linux* ]]; then
  suppressions=$work/lsan-private-loader.supp
  { cat "$root/tests/sanitizers/lsan.supp"; echo "leak:ld-linux-*.so.*"; } > "$suppressions"
fi
export LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/report:log_exe_name=1
export KELVARN_SANITIZED_MODULE=$module KELVARN_NO_REAL_TORCH=1
export PYTHONPATH=$root/tests/sanitizers${PYTHONPATH:+:$PYTHONPATH}
status=0
# --capture=sys leaves file descriptor 2 alone, so a sanitizer report written there is not lost in pytest's capture
# file when the report ends the process.
"$py" -m pytest -p sanitized_run -p no:cacheprovider --capture=sys -q "$@" || status=$?
unset LD_PRELOAD
# Reports are named report.PROGRAM.PID.  The preloaded runtime reaches every program the tests start; those that
# are not the interpreter (ip, git, strace, which some tests run) are not this project's, and are only listed.
shopt -s nullglob
ours=() others=()
for report in "$reports"/report.*; do
  case ${report#"$reports"/report.} in
    python*) ours+=("$report") ;;
    *) others+=("$report") ;;
  esac
done
if (( ${#others[@]} > 0 )); then
  echo "== reports of other programs the tests ran (not counted): ${others[*]##*/}"
fi
if (( ${#ours[@]} > 0 )); then
  echo "sanitizer reports from ${#ours[@]} interpreter process(es):" >&2
  cat "${ours[@]}" >&2
  (( status != 0 )) || status=1
fi
if (( status != 0 )); then
  echo "sanitizer run FAILED (exit $status): a test failed or ASan/UBSan/LSan reported (see above)" >&2
fi
exit $status
