#!/usr/bin/env bash
# Installs kelvarn with the extras of kelvarn_rl (PettingZoo, Gymnasium, matplotlib, tqdm, Ray) and what the tests
# need (SuperSuit among them, whose wrappers the environment tests run, and OpenSpiel, which the dark rules are
# compared with) into the current Python, then runs the whole test suite.  torch comes first, at the version
# scripts/pins.sh names.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
PYTHON=${PYTHON:-python}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

"$PYTHON" -m pip install -q "$TORCH_PIN"
"$PYTHON" -m pip install -q chess pytest numpy supersuit
"$PYTHON" -m pip install -q ".[rl,ray]"
# OpenSpiel, for the comparison of the dark rules with its dark_chess (tests/test_dark.py skips it without).
"$PYTHON" -m pip install -q open-spiel || echo "open-spiel does not install for this Python: its comparison is skipped"
"$PYTHON" -m pytest -q
