"""A block of games: what one GameBatch of a tournament plays, with fresh agents, through kelvarn_rl.play."""

from __future__ import annotations

import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

import kelvarn_batch

from kelvarn_rl.agents import Entrant
from kelvarn_rl.opening import opening_draws, with_opening
from kelvarn_rl.play import Adjudicate, Rules, Turn, View, play_games

VIEW: View = "own"  # every player sees the batch's private view: each frame its own view of that position
_DIGEST_MULTIPLIER = np.uint64(6364136223846793005)  # Knuth's MMIX multiplier


@dataclass(frozen=True)
class Block:
    """Games first .. first + games - 1 of pair (a, b) under `rules`, the agents seeded with `seeds` (a's, b's).
    Agent a is White in the even ones (`a_plays` "alternate", a round robin's), or in all of them ("white") or
    none ("black")."""

    rules: Rules
    a: int
    b: int
    first: int
    games: int
    seeds: tuple[int, int]
    a_plays: Literal["alternate", "white", "black"] = "alternate"

    def a_white(self) -> np.ndarray:
        if self.a_plays == "alternate":
            return np.asarray((np.arange(self.first, self.first + self.games) % 2) == 0)
        return np.full(self.games, self.a_plays == "white")


@dataclass(frozen=True)
class Setup:
    """What every block of one tournament shares: the agents, the ply limit, torch's threads while a block plays
    (0: as torch has them), the view of the input every player is given, how a game stopped at the ply limit is
    scored ("material" or "draw"), and the plies of each game drawn at random before the agents choose
    (kelvarn_rl.opening: the same for the two games of a pair, one with each colour)."""

    entrants: tuple[Entrant, ...]
    max_plies: int
    threads: int
    view: View = VIEW
    adjudicate: Adjudicate = "material"
    opening: int = 0


def play_block(setup: Setup, block: Block) -> dict[str, list[Any]]:
    """Plays one block to its end: per game, a's score (1, 0.5, 0), whether a was White, how the game ended, its
    plies, White's material less Black's at its end and a digest of its moves; per agent (a, b), its time choosing
    and the moves it chose."""
    a_white = block.a_white()
    entrants = (setup.entrants[block.a], setup.entrants[block.b])
    agents = [entrant.make(seed, block.rules) for entrant, seed in zip(entrants, block.seeds)]
    if setup.opening:
        # One table of draws for both agents, from the block's seeds: a seed fixes the openings as it fixes the rest.
        seed = int(np.random.SeedSequence(list(block.seeds)).generate_state(1)[0])
        draws = opening_draws(block.games, setup.opening, seed)
        agents = [with_opening(agent, draws) for agent in agents]
    digests = np.zeros(block.games, dtype=np.uint64)

    def digest(turn: Turn) -> None:
        # A digest of each game's moves, to count the games that differ (uint64 arithmetic wraps).
        digests[turn.games] = digests[turn.games] * _DIGEST_MULTIPLIER + turn.actions.astype(np.uint64) + np.uint64(1)

    restore = _limit_torch_threads(setup.threads)
    try:
        played = play_games(kelvarn_batch.GameBatch(block.games, rules=block.rules), agents[0], agents[1],
                            a_white=a_white, max_plies=setup.max_plies, view=setup.view, on_move=digest,
                            names=[entrant.label for entrant in entrants], adjudicate=setup.adjudicate)
    finally:
        restore()
    a_scores = np.where(a_white, played.scores, 1.0 - played.scores)
    return {"score": [float(s) for s in a_scores], "a_white": [bool(w) for w in a_white],
            "end": [int(e) for e in played.ends], "plies": [int(p) for p in played.plies],
            "balance": [int(b) for b in played.balance],
            "digest": [int(d) for d in digests], "seconds": list(played.seconds), "moves": list(played.decisions)}


def _limit_torch_threads(threads: int) -> Callable[[], None]:
    """Keeps torch, when an agent has loaded it, to `threads` threads while a block plays (a network's results are
    the same for every block only on a fixed number of threads); returns what puts the number back."""
    torch = sys.modules.get("torch")
    if torch is None or threads < 1:
        return lambda: None
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    return lambda: torch.set_num_threads(before)
