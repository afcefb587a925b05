"""Reinforcement learning on kelvarn's fog-of-war chess.

- `env()` / `raw_env()` / `FogChessEnv`: a PettingZoo AEC environment in the manner of PettingZoo's classic chess
  (needs pettingzoo and gymnasium: `pip install "kelvarn[rl]"`); `parallel_env()`, the same game as a PettingZoo
  `ParallelEnv` (kelvarn_rl.parallel).
- `gymnasium.make("kelvarn/FogChess-v0")` (kelvarn_rl.gym_env) and `gymnasium.make_vec("kelvarn/FogChess-v0",
  num_envs=n)` (kelvarn_rl.vector): a single-agent game against an opponent agent, one game or n stepped together
  by the batch face; registered with Gymnasium when kelvarn_rl is imported.  `kelvarn_rl.sb3`: the vector
  environment as a Stable-Baselines3 `VecEnv`.
- `kelvarn_rl.play`: the one loop that plays games between two agents on a `kelvarn_batch.GameBatch`, and the agent
  protocol; `kelvarn_rl.agents`: the agents (the baselines, the network's, the search's) and their kinds.
- `kelvarn_rl.selfplay`: batched self-play through that loop, games returned as NumPy trajectories.
- `kelvarn_rl.distributed`: the same self-play spread over Ray actors, on one machine or a cluster
  (`pip install "kelvarn[ray]"`).
- `kelvarn_rl.model`: a small policy/value network and its policy-gradient learner (needs torch, installed by you,
  for example torch==2.13.0).
- `kelvarn_rl.arena` (`python -m kelvarn_rl.arena`) and `kelvarn_rl.evaluate`: agents rated against each other.

Only what a caller uses is imported, so the environment works without torch or Ray and self-play without PettingZoo.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from kelvarn_rl.environment import FogChessEnv

__all__ = ["FogChessEnv", "env", "parallel_env", "raw_env"]

ENV_ID = "kelvarn/FogChess-v0"


def raw_env(**kwargs: Any) -> FogChessEnv:
    """The environment itself, without PettingZoo's wrappers (the arguments are FogChessEnv's)."""
    from kelvarn_rl.environment import FogChessEnv

    return FogChessEnv(**kwargs)


def env(**kwargs: Any) -> Any:
    """The environment inside PettingZoo's usual wrappers for classic games: an action outside
    Discrete(kelvarn_batch.ACTIONS) fails an assertion, and calls out of order (step before reset, ...) are refused."""
    from pettingzoo.utils import wrappers  # type: ignore[import-untyped]

    wrapped: Any = wrappers.AssertOutOfBoundsWrapper(raw_env(**kwargs))
    return wrappers.OrderEnforcingWrapper(wrapped)


def parallel_env(**kwargs: Any) -> Any:
    """The game as a PettingZoo ParallelEnv (kelvarn_rl.parallel.FogChessParallelEnv; FogChessEnv's arguments):
    one ply a step, played by the agent to move."""
    from kelvarn_rl.parallel import FogChessParallelEnv

    return FogChessParallelEnv(**kwargs)


def _register_with_gymnasium() -> None:
    """Makes ENV_ID known to gymnasium.make and gymnasium.make_vec, naming the classes by path so that nothing
    more is imported until an environment is made."""
    try:
        import gymnasium
    except ImportError:
        return
    if ENV_ID not in gymnasium.registry:
        gymnasium.register(id=ENV_ID, entry_point="kelvarn_rl.gym_env:FogChessGymEnv",
                           vector_entry_point="kelvarn_rl.vector:FogChessVectorEnv")


_register_with_gymnasium()


def __getattr__(name: str) -> Any:
    if name == "FogChessEnv":
        from kelvarn_rl.environment import FogChessEnv

        return FogChessEnv
    raise AttributeError(f"module 'kelvarn_rl' has no attribute {name!r}")
