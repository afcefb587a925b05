#!/usr/bin/env bash
# Tests what a user installs: builds the sdist and, from it, the wheel (python -m build), checks that the wheel
# holds the extension and kelvarn-stubs/__init__.pyi, installs the wheel into a fresh virtual environment and runs
# the whole test suite and stubtest against that install, from a copy of tests/ outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== python -m build"
"$PYTHON" -m pip install -q build
"$PYTHON" -m build --outdir "$work/dist" . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
ls "$work/dist"
wheels=("$work"/dist/kelvarn-*.whl)
sdists=("$work"/dist/kelvarn-*.tar.gz)
(( ${#wheels[@]} == 1 && ${#sdists[@]} == 1 )) || { echo "expected one wheel and one sdist" >&2; exit 1; }

"$PYTHON" - "${wheels[0]}" "${sdists[0]}" <<'EOF'
import sys, tarfile, zipfile
wheel, sdist = sys.argv[1:]
names = zipfile.ZipFile(wheel).namelist()
print("\n".join("   wheel: " + n for n in names))
assert "kelvarn-stubs/__init__.pyi" in names, "the wheel lacks kelvarn-stubs/__init__.pyi"
assert "kelvarn_batch-stubs/__init__.pyi" in names, "the wheel lacks kelvarn_batch-stubs/__init__.pyi"
assert any(n.startswith("kelvarn_batch.") and n.endswith(".so") and "/" not in n for n in names), "no batch module"
assert any(n.startswith("kelvarn.") and n.endswith(".so") and "/" not in n for n in names), "no extension at top level"
for module in ["__init__.py", "py.typed", "environment.py", "selfplay.py", "distributed.py", "model.py"]:
    assert "kelvarn_rl/" + module in names, f"the wheel lacks kelvarn_rl/{module}"
assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names), "the wheel lacks the license file"
members = {m.split("/", 1)[1] for m in tarfile.open(sdist).getnames() if "/" in m}
for needed in ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "kelvarn-stubs/__init__.pyi",
               "src/faces/selfplay/module.cpp", "tests/conftest.py", "examples/selfplay.py",
               "python/kelvarn_rl/__init__.py", "examples/train.py"]:
    assert needed in members, f"the sdist lacks {needed}"
EOF

echo "== a fresh virtual environment with the wheel"
"$PYTHON" -m venv "$work/venv"
venv="$work/venv/bin/python"
"$venv" -m pip install -q torch==2.13.0   # first and pinned: an open request would fetch a CUDA build
"$venv" -m pip install -q "${wheels[0]}" chess pytest numpy mypy

cp -r tests "$work/tests"
rm -rf "$work/tests/__pycache__"
cd "$work"
# The module must come from the environment, not from the source tree.
"$venv" -c 'import kelvarn, sys; print("   kelvarn from", kelvarn.__file__); assert sys.prefix in kelvarn.__file__'

echo "== pytest (installed wheel)"
"$venv" -m pytest -q -p no:cacheprovider --rootdir "$work" "$work/tests"

echo "== stubtest (installed kelvarn-stubs)"
"$venv" -m mypy.stubtest kelvarn kelvarn_batch
