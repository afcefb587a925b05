#!/usr/bin/env bash
# Builds and tests kelvarn with every other CPython >= 3.11 that pyenv has.  These have no torch: the tests that
# need it skip, and the encode() call contract is still checked through a stand-in torch module.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
command -v pyenv >/dev/null || { echo "pyenv not found: no other Pythons to test"; exit 0; }

default=$(python -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
for version in $(pyenv versions --bare --skip-aliases 2>/dev/null || pyenv versions --bare); do
  [[ $version =~ ^3\.([0-9]+)\.[0-9]+t?$ ]] || continue
  (( BASH_REMATCH[1] >= 11 )) || continue
  [[ $version == "$default" ]] && continue
  python="$(pyenv root)/versions/$version/bin/python"
  [[ -x $python ]] || continue
  echo "== CPython $version"
  "$python" -m pip install -q chess pytest numpy
  "$python" -m pip install -q .
  "$python" -m pytest -q
done
