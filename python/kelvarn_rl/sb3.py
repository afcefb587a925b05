"""The vector environment as a Stable-Baselines3 `VecEnv`: every game stepped by the batch face in one call, with
the action masks sb3-contrib's MaskablePPO asks for.

    from sb3_contrib import MaskablePPO
    from kelvarn_rl.sb3 import FogChessVecEnv
    model = MaskablePPO("MlpPolicy", FogChessVecEnv(64, opponent="greedy"), n_steps=64).learn(10_000)

SB3 resets a game in the step it ends (its infos[i]["terminal_observation"] the last observation), so the vector
environment runs with AutoresetMode.SAME_STEP.  Needs stable-baselines3 (and sb3-contrib for MaskablePPO).

`SquareFeatures` is a features extractor for the (64, 106) input (one row a square): each square's 106 values
through one small layer that every square shares, in place of MlpPolicy's flattening, whose first layers take
6784 inputs each:

    MaskablePPO("MlpPolicy", env, policy_kwargs={"features_extractor_class": SquareFeatures})
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import torch
from gymnasium import spaces
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.torch_layers import (  # type: ignore[import-not-found,unused-ignore]
    BaseFeaturesExtractor)
from stable_baselines3.common.vec_env import VecEnv  # type: ignore[import-not-found,unused-ignore]
from torch import nn

from kelvarn_rl.vector import FogChessVectorEnv


class FogChessVecEnv(VecEnv):  # type: ignore[misc,unused-ignore]  # VecEnv is untyped where SB3 is absent
    """`num_envs` games of FogChessVectorEnv (its keywords: opponent, learner, rules, view, dtype, max_plies,
    threads), or `env`, a FogChessVectorEnv of AutoresetMode.SAME_STEP."""

    def __init__(self, num_envs: int = 1, *, env: FogChessVectorEnv | None = None, **kwargs: Any) -> None:
        if env is None:
            env = FogChessVectorEnv(num_envs, autoreset_mode=AutoresetMode.SAME_STEP, **kwargs)
        elif env.autoreset_mode != AutoresetMode.SAME_STEP:
            raise ValueError("SB3 restarts a game in the step it ends: give a FogChessVectorEnv made with "
                             "autoreset_mode=AutoresetMode.SAME_STEP")
        self.env = env
        self.render_mode = None
        self._actions = np.zeros(env.num_envs, np.int64)
        super().__init__(env.num_envs, env.single_observation_space, env.single_action_space)

    def reset(self) -> np.ndarray:
        seed = next((seed for seed in self._seeds if seed is not None), None)
        observations, infos = self.env.reset(seed=seed)
        self.reset_infos = [{"outcome": int(code)} for code in infos["outcome"]]
        self._reset_seeds()
        self._reset_options()
        return observations

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = np.asarray(actions)

    def step_wait(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[dict[str, Any]]]:
        observations, rewards, terminated, truncated, infos = self.env.step(self._actions)
        dones = terminated | truncated
        out: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        for game in np.flatnonzero(dones):
            out[game] = {"terminal_observation": infos["final_obs"][game],
                         "TimeLimit.truncated": bool(truncated[game] and not terminated[game]),
                         "outcome": int(infos["final_info"]["outcome"][game])}
        return observations, rewards.astype(np.float32), dones, out

    def action_masks(self) -> np.ndarray:
        """(n, 4352) bool: the legal actions of every game."""
        return self.env.action_masks()

    def close(self) -> None:
        self.env.close()

    def _indices(self, indices: None | int | Iterable[int]) -> Sequence[int]:
        return list(self._get_indices(indices))

    def get_attr(self, attr_name: str, indices: None | int | Iterable[int] = None) -> list[Any]:
        value = getattr(self.env, attr_name)
        return [value for _ in self._indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: None | int | Iterable[int] = None) -> None:
        setattr(self.env, attr_name, value)

    def env_method(self, method_name: str, *method_args: Any, indices: None | int | Iterable[int] = None,
                   **method_kwargs: Any) -> list[Any]:
        """"action_masks" gives each game's row of one call's masks; any other method of the vector environment
        is called once and its result given for each game."""
        games = self._indices(indices)
        if method_name == "action_masks":
            # Rows of the masks last shown, not copies: sb3-contrib stacks them into an array of its own at once.
            masks = self.env._shown_masks()
            return [masks[game] for game in games]
        result = getattr(self.env, method_name)(*method_args, **method_kwargs)
        return [result for _ in games]

    def env_is_wrapped(self, wrapper_class: type, indices: None | int | Iterable[int] = None) -> list[bool]:
        return [False for _ in self._indices(indices)]


class SquareFeatures(BaseFeaturesExtractor):  # type: ignore[misc,unused-ignore]  # untyped where SB3 is absent
    """Features of the (64, 106) input for an SB3 policy: each row (a square) through one layer of `per_square`
    units with a ReLU, the same weights for every square, giving 64 * per_square features (512 by default).  Its
    first layer is 106 x 8 weights where MlpPolicy's flattening feeds 6784 inputs to each network's first layer;
    uint8 observations are taken as they are."""

    def __init__(self, observation_space: spaces.Box, per_square: int = 8) -> None:
        rows, columns = observation_space.shape
        super().__init__(observation_space, rows * per_square)
        self.square = nn.Sequential(nn.Linear(columns, per_square), nn.ReLU())

    def forward(self, observations: torch.Tensor) -> torch.Tensor:
        features: torch.Tensor = self.square(observations.float()).flatten(1)
        return features
