"""The search agent as commit 2ecf80d had it, as an arena agent of one's own, so that a network trained today can
still be measured against the search it was set to beat after the search itself has moved on.

    PYTHONPATH=bench python -m kelvarn_rl.arena trained=net:runs/kelvarn/checkpoint.pt \\
        today=legacy_search:agent:python/kelvarn_rl/anchors/ppo-kelvarn.pt --rules kelvarn --games 400

The agent's argument is the search agent's (`PATH[,sims=48,dets=8,...]`, 48 rounds of 8 trees over the network at
PATH by default).  Its code is that commit's kelvarn_rl/search.py, read from this checkout's git history (`git
show`, so this needs the checkout and git), run as a module of its own beside today's kelvarn_rl, over the installed
kelvarn_batch: only the import of the rule sets' names is pointed at where they live now (kelvarn_rl.play).
"""

from __future__ import annotations

import functools
import subprocess
import sys
import types
from pathlib import Path
from typing import Any

COMMIT = "2ecf80d"
_SOURCE = "python/kelvarn_rl/search.py"
_OLD_IMPORT = "from kelvarn_rl.selfplay import Rules\n"
_NEW_IMPORT = "from kelvarn_rl.play import Rules\n"


@functools.lru_cache(maxsize=1)
def module() -> types.ModuleType:
    """That commit's search module, loaded once per process."""
    root = Path(__file__).resolve().parent.parent
    text = subprocess.run(["git", "-C", str(root), "show", f"{COMMIT}:{_SOURCE}"], check=True, capture_output=True,
                          text=True).stdout
    if text.count(_OLD_IMPORT) != 1:
        raise RuntimeError(f"{COMMIT}:{_SOURCE} no longer imports the rule sets' names as expected")
    name = f"kelvarn_legacy_search_{COMMIT}"
    loaded = types.ModuleType(name)
    loaded.__file__ = f"{COMMIT}:{_SOURCE}"
    sys.modules[name] = loaded  # dataclasses look their module up by name
    exec(compile(text.replace(_OLD_IMPORT, _NEW_IMPORT), loaded.__file__, "exec"), loaded.__dict__)
    return loaded


def agent(argument: str | None, seed: int, rules: str) -> Any:
    """legacy_search:agent:PATH[,OPTIONS]: that commit's search agent over the network at PATH."""
    from kelvarn_rl.agents import load_network

    path, _, options = (argument or "").partition(",")
    if not path:
        raise ValueError("legacy_search:agent needs a checkpoint: legacy_search:agent:PATH[,OPTION=VALUE,...]")
    legacy = module()
    return legacy.SearchAgent(load_network(path), rules, legacy.parse_options(options), seed)
