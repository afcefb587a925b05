"""FogChessParallelEnv: one game as a PettingZoo `ParallelEnv`, for self-play by code written for parallel
environments (torchrl's PettingZooWrapper, SuperSuit's vector glue, ...).

The players move in turn, so each `step` plays one ply: the action of the agent to move; the other agent's action,
if given, is ignored.  Observations, rewards, infos and outcome codes are the AEC environment's
(kelvarn_rl.environment.FogChessEnv, whose game this steps), but for one thing: an agent that has no move to make
(not to move, or the game over) is offered one action, kelvarn_batch.NULL_ACTION (0, the index no move has), as a
pass, where the AEC environment offers none, so that code which samples an action for every agent from its mask
(torchrl, PettingZoo's parallel_api_test) can.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium import spaces
from pettingzoo import ParallelEnv  # type: ignore[import-untyped]  # PettingZoo ships no type information

import kelvarn_batch

from kelvarn_rl.environment import FogChessEnv


class FogChessParallelEnv(ParallelEnv):  # type: ignore[misc]  # ParallelEnv is untyped
    """Keywords as FogChessEnv's (max_plies, fen, rules, view, render_mode)."""

    metadata: dict[str, Any] = {**FogChessEnv.metadata, "name": "kelvarn_fogchess_parallel_v0"}

    def __init__(self, **kwargs: Any) -> None:
        self._game = FogChessEnv(**kwargs)
        self.possible_agents = self._game.possible_agents[:]
        self.agents: list[str] = []
        self.render_mode = self._game.render_mode
        self.observation_spaces = self._game.observation_spaces
        self.action_spaces = self._game.action_spaces

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    @property
    def agent_to_move(self) -> str:
        """The agent whose action the next step plays."""
        return str(self._game.agent_selection)

    def reset(self, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[dict[str, Any], dict[str, dict[str, Any]]]:
        self._game.reset(seed=seed, options=options)
        self.agents = self.possible_agents[:]
        if any(self._game.terminations.values()) or any(self._game.truncations.values()):
            self.agents = []  # a start where the game is already over (options["fen"] of a mate)
        return self._observations(), {agent: dict(self._game.infos[agent]) for agent in self.possible_agents}

    def _observations(self) -> dict[str, Any]:
        observations = {agent: self._game.observe(agent) for agent in self.possible_agents}
        for observation in observations.values():
            if not observation["action_mask"].any():
                observation["action_mask"][kelvarn_batch.NULL_ACTION] = 1  # a pass
        return observations

    def step(self, actions: dict[str, Any]) -> tuple[dict[str, Any], dict[str, float], dict[str, bool],
                                                     dict[str, bool], dict[str, dict[str, Any]]]:
        if not self.agents:
            raise RuntimeError("the game is over (or not started): call reset() to start another")
        mover = self.agent_to_move
        if mover not in actions:
            raise ValueError(f"{mover} is to move: actions must hold its action, got actions for "
                             f"{sorted(actions)}")
        game = self._game
        game.step(actions[mover])
        rewards = {agent: float(game.rewards[agent]) + 0.0 for agent in self.possible_agents}
        terminations = {agent: bool(game.terminations[agent]) for agent in self.possible_agents}
        truncations = {agent: bool(game.truncations[agent]) for agent in self.possible_agents}
        infos = {agent: dict(game.infos[agent]) for agent in self.possible_agents}
        observations = self._observations()
        if any(terminations.values()) or any(truncations.values()):
            self.agents = []
        return observations, rewards, terminations, truncations, infos

    def render(self) -> str | np.ndarray | None:
        return self._game.render()

    def close(self) -> None:
        self._game.close()
