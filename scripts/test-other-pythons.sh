#!/usr/bin/env bash
# Builds and tests kelvarn with every other CPython >= 3.11 found here, each in its own venv under build/pythons/:
# every version pyenv lists (free-threaded builds too: their names end in t), the private CPython 3.14 of
# scripts/python314.sh once that has been set up, and a python3.1N or python3.1Nt on PATH of a kind not found
# otherwise.  The default `python` is left to scripts/test.sh.  These have no torch: the tests that need it skip,
# and the encode() call contract is still checked through a stand-in torch module.  At the end it prints which
# interpreters were tested and which of 3.11, 3.12, 3.13, 3.13t, 3.14 and 3.14t were not found.
#
#   bash scripts/test-other-pythons.sh              # every interpreter found
#   bash scripts/test-other-pythons.sh 3.14 3.13t   # only these (names as in the summary)
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
wanted=(3.11 3.12 3.13 3.13t 3.14 3.14t)
only=("$@")

# "3.13t 3.13.0 /path/to/prefix" for a CPython >= 3.11, nothing for anything else.
describe='
import sys, sysconfig
if sys.implementation.name == "cpython" and sys.version_info >= (3, 11):
    name = "%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    print(name, "%d.%d.%d" % sys.version_info[:3] + sys.version_info.releaselevel[0].replace("f", ""), sys.base_prefix)
'
default=$(python -c "$describe" 2>/dev/null || true)

candidates=()
if command -v pyenv >/dev/null; then
  for version in $(pyenv versions --bare --skip-aliases 2>/dev/null || pyenv versions --bare); do
    [[ $version =~ ^3\.[0-9]+ ]] || continue
    for exe in "$(pyenv root)/versions/$version"/bin/python3.*[0-9t]; do
      [[ -x $exe && $exe != *-config ]] && candidates+=("$exe:pyenv")
    done
  done
fi
private=${KELVARN_PYTHON314_DIR:-$PWD/build/python314}/root/usr/bin/python3.14
[[ -x $private ]] && candidates+=("$private:Debian sid, private")
IFS=: read -ra path_dirs <<< "${PATH:-}"
for dir in "${path_dirs[@]}"; do
  [[ $dir == */.pyenv/shims || ! -d $dir ]] && continue
  for exe in "$dir"/python3.1[1-9] "$dir"/python3.1[1-9]t; do
    [[ -x $exe ]] && candidates+=("$exe:PATH")
  done
done

declare -A seen=()
tested=() failed=() found=()
for candidate in "${candidates[@]}"; do
  exe=${candidate%%:*} origin=${candidate#*:}
  read -r name version prefix < <("$exe" -c "$describe" 2>/dev/null) || continue
  [[ -n ${seen[$prefix]:-} ]] && continue
  # An interpreter on PATH only fills a gap (a system python3.11 beside pyenv's adds nothing).
  [[ $origin == PATH && " ${found[*]:-} " == *" $name "* ]] && continue
  seen[$prefix]=1
  found+=("$name")
  if [[ "$name $version $prefix" == "$default" ]]; then
    tested+=("$name ($version, the default python: scripts/test.sh)")
    continue
  fi
  if (( ${#only[@]} )) && [[ " ${only[*]} " != *" $name "* ]]; then
    continue
  fi
  echo "== CPython $version ($name, $origin): $exe"
  venv=$PWD/build/pythons/$name-$version  # the venv, and its own CMake build folder
  [[ -x $venv/bin/python ]] || "$exe" -m venv "$venv"
  if "$venv/bin/python" -m pip install -q chess pytest numpy &&
     "$venv/bin/python" -m pip install -q -C build-dir="$venv/build" . &&
     (cd tests && "$venv"/bin/python -c 'import kelvarn, sys; assert kelvarn.__file__.startswith(sys.prefix)') &&
     "$venv/bin/python" -m pytest -q -p no:cacheprovider; then
    tested+=("$name ($version, $origin)")
  else
    failed+=("$name ($version, $origin)")
  fi
done

missing=()
for name in "${wanted[@]}"; do
  [[ " ${found[*]:-} " == *" $name "* ]] || missing+=("$name")
done
echo "== other Pythons"
(( ${#tested[@]} )) && printf '   passed: %s\n' "${tested[@]}"
(( ${#failed[@]} )) && printf '   FAILED: %s\n' "${failed[@]}"
echo "   not found: ${missing[*]:-none}"
(( ${#failed[@]} == 0 ))
