"""Random openings: the first plies of each game drawn at random, the same for both games of a pair, so that two
agents that always choose the same move in the same position still play games that differ.

Two networks that each take their most likely move play one game with each colour, whatever the number of games
asked of them: their results say as much as two games do, while an Elo fit weighs them as many.  `with_opening` wraps
an agent so that its first moves in each game are drawn uniformly from its legal moves, by a table of draws that the
block's two agents share: games 2k and 2k + 1 get the same row, so with colours alternated each pair of agents plays
each opening once with each colour, and the opening is no one's advantage.  In the plies of the opening both games
of a pair stand in the same position (the same moves from the start), so the same draw picks the same move.

The wrapped agent is still asked at every turn of the opening (its answer set aside), so that what it keeps per game
(a search agent's belief, fed with its own observations) follows the game from its start.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from kelvarn_rl.play import Agent, SamplingAgent

_UNPLAYABLE = np.float32(-1e9)  # the logit of every move but the opening's, which the batch then always draws


def opening_draws(games: int, plies: int, seed: int) -> np.ndarray:
    """(games, plies) uniform draws in [0, 1), rows 2k and 2k + 1 the same."""
    pairs = np.random.default_rng(seed).random(((games + 1) // 2, plies))
    return np.repeat(pairs, 2, axis=0)[:games]


def opening_moves(draws: np.ndarray, masks: np.ndarray) -> np.ndarray:
    """The legal index each draw picks: the draw's share of the way through the mask's legal indices, ascending."""
    counts = masks.sum(axis=1)
    picks = np.minimum((draws * counts).astype(np.int64), counts - 1)
    ranks = np.cumsum(masks, axis=1) - 1
    return np.asarray(np.argmax(masks & (ranks == picks[:, None]), axis=1), dtype=np.int64)


class _Opening:
    """What both kinds of wrapped agent share: the draws, each game's colour and the moves made in it so far."""

    def __init__(self, agent: Any, draws: np.ndarray) -> None:
        self.agent, self.draws = agent, draws
        self.plies = draws.shape[1]
        self.white = np.zeros(0, bool)
        self.moved = np.zeros(0, np.int64)

    def reset(self, white: np.ndarray) -> None:
        self.white = np.asarray(white, dtype=bool).copy()
        if len(self.white) > len(self.draws):
            raise ValueError(f"{len(self.white)} games, but opening draws for {len(self.draws)}")
        self.moved = np.zeros(len(self.white), np.int64)
        self.agent.reset(white)

    def limit(self, plies: np.ndarray, adjudicate: Any) -> None:
        """Passes the ply limit on to an agent that wants to know it."""
        inner = getattr(self.agent, "limit", None)
        if inner is not None:
            inner(plies, adjudicate)

    def _opening(self, games: np.ndarray, masks: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The rows of `games` still in the opening, and the moves the draws pick there."""
        ply = 2 * self.moved[games] + np.where(self.white[games], 0, 1)
        rows = np.flatnonzero(ply < self.plies)
        moves = opening_moves(self.draws[games[rows], ply[rows]], masks[rows]) if rows.size else rows
        self.moved[games] += 1
        return rows, moves


class ChoosingOpening(_Opening):
    """An agent that chooses its moves (kelvarn_rl.play.Agent), its opening drawn."""

    def act(self, games: np.ndarray, observations: np.ndarray,
            masks: np.ndarray) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
        answer = self.agent.act(games, observations, masks)
        rows, moves = self._opening(games, masks)
        if not rows.size:
            return answer  # type: ignore[no-any-return]
        if isinstance(answer, tuple):
            indices, log_probs = np.array(answer[0], dtype=np.int64), np.array(answer[1], dtype=np.float32)
            indices[rows], log_probs[rows] = moves, 0.0
            return indices, log_probs
        indices = np.array(answer, dtype=np.int64)
        indices[rows] = moves
        return indices


class SamplingOpening(_Opening):
    """An agent that gives logits (kelvarn_rl.play.SamplingAgent), its opening drawn: in the opening's rows every
    move but the drawn one gets a logit the batch never samples (nor takes as the most likely)."""

    def __init__(self, agent: SamplingAgent, draws: np.ndarray) -> None:
        super().__init__(agent, draws)
        self.temperature, self.greedy = agent.temperature, agent.greedy

    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        logits = np.asarray(self.agent.logits(games, observations, masks))
        rows, moves = self._opening(games, masks)
        if not rows.size:
            return logits
        logits = np.array(np.broadcast_to(logits, (len(games), logits.shape[-1])), dtype=np.float32)
        logits[rows] = _UNPLAYABLE
        logits[rows, moves] = 0.0
        return logits

    def next_seed(self) -> int:
        return int(self.agent.next_seed())


def with_opening(agent: Agent | SamplingAgent, draws: np.ndarray) -> Agent | SamplingAgent:
    """`agent` with its opening drawn from `draws` (opening_draws), as an agent of its own kind; itself when the
    draws hold no plies."""
    if draws.shape[1] == 0:
        return agent
    if isinstance(agent, SamplingAgent):
        return SamplingOpening(agent, draws)
    return ChoosingOpening(agent, draws)
