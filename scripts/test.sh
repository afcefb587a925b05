#!/usr/bin/env bash
# Installs kelvarn with the extras of kelvarn_rl (PettingZoo, Gymnasium, matplotlib, tqdm, Ray) and what the tests
# need (SuperSuit among them, whose wrappers the environment tests run, OpenSpiel, which the dark rules are
# compared with, and the RL stacks the environments are run under) into the current Python, then runs the whole test suite.  torch comes first, at the version
# scripts/pins.sh names.  strace and ip, which the Ray tests use (each Ray runs in a network namespace with loopback
# alone, and one test records what a local start connects to), are installed with apt-get where they are missing
# and it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
PYTHON=${PYTHON:-python}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

missing=()
command -v strace >/dev/null || missing+=(strace)
command -v ip >/dev/null || missing+=(iproute2)
if (( ${#missing[@]} )) && command -v apt-get >/dev/null; then
  sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo -n)
  { "${sudo[@]}" apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  } >/dev/null 2>&1 || echo "could not install ${missing[*]}: the Ray tests that need them will skip" >&2
fi

"$PYTHON" -m pip install -q "$TORCH_PIN"
"$PYTHON" -m pip install -q chess pytest numpy supersuit
"$PYTHON" -m pip install -q ".[rl,ray]"
# OpenSpiel, for the comparison of the dark rules with its dark_chess (tests/test_dark.py skips it without).
"$PYTHON" -m pip install -q open-spiel || echo "open-spiel does not install for this Python: its comparison is skipped"
# The RL stacks tests/test_rl_stacks.py runs the environments under (each skipped where it is missing): SB3 with
# sb3-contrib's MaskablePPO, torchrl and Tianshou.  Each installs beside the pinned torch without asking for another.
"$PYTHON" -m pip install -q stable-baselines3 sb3-contrib torchrl tianshou ||
  echo "the RL stacks do not all install for this Python: their tests are skipped"
"$PYTHON" -m pytest -q
