#!/usr/bin/env bash
# Installs kelvarn and what its tests need into the current Python, then runs the whole test suite.
# torch is pinned: on these machines torch==2.13.0 is a CPU build on local disk, while an open request for
# "torch" would download a CUDA build of several GB.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

"$PYTHON" -m pip install -q torch==2.13.0
"$PYTHON" -m pip install -q chess pytest numpy
"$PYTHON" -m pip install -q .
"$PYTHON" -m pytest -q
