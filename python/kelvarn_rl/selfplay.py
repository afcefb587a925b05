"""Batched self-play on kelvarn_batch.GameBatch: whole games played by the loop of kelvarn_rl.play (one agent call
for all the games a colour is to move in, one native call a ply), returned as NumPy trajectories for a learner.

The players are agents (kelvarn_rl.agents: the network's `NetPolicy`, the baselines `RandomAgent` and `GreedyAgent`,
an agent of your own) or plain functions (observations, masks) -> action indices, or -> (indices, log
probabilities).  An agent whose logits the batch samples has each move's log probability recorded.

Observations are (k, *INPUT_SHAPE) uint8 (every value of a self-play input is 0 or 1), masks (k, ACTIONS) bool
(kelvarn_batch's shapes).  They are
the batch's private view by default (`view="own"`: every frame is the mover's own view of that position, nothing
the opponent saw); `view="game"` gives `SelfPlayGame.encode()`, whose frames alternate between the two players and
so show the opponent's last view of the board.  The rules are the batch's (`GameBatch(n, rules=...)`).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

import kelvarn_batch

from kelvarn_rl import play
from kelvarn_rl.agents import as_agent
from kelvarn_rl.play import Moves, Played, View

Policy = Any  # an agent (kelvarn_rl.agents), or Callable[[np.ndarray, np.ndarray], indices | (indices, log_probs)]


@dataclass
class Trajectories(Moves):
    """Moves of a set of games, one row each, in play order within a game (play_games: by ply, and by game within
    a ply): the fields of kelvarn_rl.play.Moves (observations, masks, actions, log_probs, games, white, gains), and
    per game: scores float32 (G,): White's score (1 win, 0.5 draw, 0 loss; ply limit adjudicated by material);
    ends int8 (G,): the batch's outcome codes (GameBatch.ends: KING_CAPTURED ... FIFTY_MOVES, or PLY_LIMIT; names in
    OUTCOME_NAMES); plies int64 (G,); final_turn bool (G,): White
    to move when the game stopped; balance int64 (G,): White's material less Black's then.
    """

    scores: np.ndarray
    ends: np.ndarray
    plies: np.ndarray
    final_turn: np.ndarray
    balance: np.ndarray

    @classmethod
    def of(cls, played: Played) -> Trajectories:
        """The moves and results of what the play loop played (its empty record when it kept none)."""
        moves = played.moves or Moves.empty()
        return cls(**{field.name: getattr(moves, field.name) for field in fields(moves)}, scores=played.scores,
                   ends=played.ends, plies=played.plies, final_turn=played.final_turn, balance=played.balance)

    @property
    def game_count(self) -> int:
        return len(self.scores)

    @classmethod
    def concatenate(cls, parts: Sequence[Trajectories]) -> Trajectories:
        offsets = np.cumsum([0] + [part.game_count for part in parts])
        joined = {field.name: np.concatenate([getattr(part, field.name) for part in parts]) for field in fields(cls)}
        joined["games"] = np.concatenate([part.games + offset for part, offset in zip(parts, offsets)])
        return cls(**joined)

    def returns(self, discount: float = 1.0, material_scale: float = 0.1, win: float = 1.0) -> np.ndarray:
        """The return of each move for its mover: `win` times the game's result for it (+1 won, 0 drawn, -1 lost,
        by the scores), discounted per ply, shaped by material.

        Every capture and promotion is a reward of its material times `material_scale` for the side that made it,
        and the same against the other side; the last reward of a game takes the material balance back out, so that
        undiscounted the rewards of a game add up to its result: material won counts only as far as it wins the
        game, and stalemating a weaker side gives back what was won from it."""
        out = np.zeros(len(self), dtype=np.float64)
        side = np.where(self.final_turn, 1.0, -1.0)  # +1 where White was to move when the game stopped
        result = win * (2.0 * self.scores.astype(np.float64) - 1.0) * side
        value = result - material_scale * self.balance * side  # for the side to move when the game stopped
        # Rows are in play order within each game, so a backward sweep meets each game's moves last to first.
        for row in range(len(self) - 1, -1, -1):
            game = self.games[row]
            value[game] = material_scale * self.gains[row] - discount * value[game]
            out[row] = value[game]
        return out


def play_games(batch: kelvarn_batch.GameBatch, white: Policy, black: Policy, max_plies: int,
               record: bool = True, view: View = "own") -> Trajectories:
    """Plays every game of `batch` from where it stands until it ends or has `max_plies` plies since its reset
    (kelvarn_rl.play.play_games), `white` moving for White and `black` for Black; records each move when `record`:
    rows in order of plies, and by game within a ply.  The players see the input in `view` ("own", the mover's
    private view, or "game")."""
    played = play.play_games(batch, as_agent(white), as_agent(black), max_plies=max_plies, view=view, record=record,
                             names=("white", "black"))
    return Trajectories.of(played)
