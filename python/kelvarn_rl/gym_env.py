"""FogChess-v0: one game of fog-of-war chess as a Gymnasium `Env`, and the ids Gymnasium knows it by.

`gymnasium.make("kelvarn/FogChess-v0", opponent="greedy", learner="black", rules="dark", ...)` gives a
`FogChessGymEnv`; `gymnasium.make_vec("kelvarn/FogChess-v0", num_envs=256, ...)` gives a
`kelvarn_rl.vector.FogChessVectorEnv`, all its games stepped by the batch face in one native call a ply.  Both take
the same keywords (FogChessVectorEnv's); importing kelvarn_rl registers the id.
"""

from __future__ import annotations

from typing import Any

import gymnasium
import numpy as np
from gymnasium.vector import AutoresetMode

from kelvarn_rl.vector import FogChessVectorEnv


class FogChessGymEnv(gymnasium.Env[np.ndarray, np.int64]):
    """One game: the learner plays one colour against an opponent agent whose replies come inside `step`.

    observation: (64, 106) float32 or uint8, the learner's private view (view="own") or encode() (view="game");
    info["action_mask"]: (4352,) int8, the legal actions (as `Discrete.sample(mask=...)` takes them), also
    `action_masks()` (bool, for sb3-contrib's MaskablePPO); info["outcome"]: the outcome code
    (kelvarn_rl.vector.OUTCOME_NAMES).  Rewards and the keywords are FogChessVectorEnv's.  After the game ends, step
    raises until reset()."""

    metadata: dict[str, Any] = {"render_modes": []}

    def __init__(self, **kwargs: Any) -> None:
        kwargs.pop("render_mode", None)
        self._games = FogChessVectorEnv(1, autoreset_mode=AutoresetMode.DISABLED, copy=True, **kwargs)
        self.observation_space = self._games.single_observation_space
        self.action_space = self._games.single_action_space
        self._over = True

    @property
    def games(self) -> FogChessVectorEnv:
        """The one-game vector environment this plays on."""
        return self._games

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        observations, infos = self._games.reset(seed=seed, options=options)
        self._over = False
        return observations[0], self._one(infos)

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if self._over:
            raise RuntimeError("the game is over (or not started): call reset() first")
        array = np.asarray(action)
        if array.shape != ():
            raise ValueError(f"action must be one action index, got shape {array.shape}")
        observations, rewards, terminated, truncated, infos = self._games.step(array.reshape(1))
        self._over = bool(terminated[0] or truncated[0])
        return observations[0], float(rewards[0]), bool(terminated[0]), bool(truncated[0]), self._one(infos)

    @staticmethod
    def _one(infos: dict[str, Any]) -> dict[str, Any]:
        return {"action_mask": infos["action_mask"][0], "outcome": infos["outcome"][0]}

    def action_masks(self) -> np.ndarray:
        """(4352,) bool: the legal actions of the position shown (all False once the game is over)."""
        return np.asarray(self._games.action_masks()[0])

    def close(self) -> None:
        self._games.close()

