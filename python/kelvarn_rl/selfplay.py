"""Batched self-play on kelvarn_batch.GameBatch: whole games played a ply at a time, with one policy call for all the
games a colour is to move in, returned as NumPy trajectories.

Every rule comes from the batch: the legal moves and their action indices, how a game ends (its `outcome`), the
material on the board, the shape of the input.  Each ply is one native call that plays the moves and writes the
next observations and masks.

A policy is either
- a `SampledPolicy` (or any object with its `logits`, `next_seed`, `temperature` and `greedy`): it gives logits
  (k, 4352) for the observations of the games it moves in, and the batch samples them over the legal moves inside
  one native call (`GameBatch.sample`), recording the log probability of each move; or
- any callable (observations, masks) -> action indices, one per row and set in its mask, or (indices, log
  probabilities).

Observations are (k, 64, 106) uint8 (every value of a self-play input is 0 or 1), masks (k, 4352) bool.  They are
the batch's private view by default (`view="own"`: every frame is the mover's own view of that position, nothing
the opponent saw); `view="game"` gives `SelfPlayGame.encode()`, whose frames alternate between the two players and
so show the opponent's last view of the board.  The rules are the batch's (`GameBatch(n, rules=...)`).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, fields
from typing import Any, Literal, Protocol, runtime_checkable

import numpy as np

import kelvarn_batch

from kelvarn_rl.scoring import adjudicate_balance

Policy = Any  # a SampledPolicy-like object, or Callable[[np.ndarray, np.ndarray], indices | (indices, log_probs)]

# How a game ended (Trajectories.ends).  The last three are draws of the dark rules.
KING_CAPTURED, MATE, STALEMATE, PLY_LIMIT, REPETITION, NO_MOVE, FIFTY_MOVES = 0, 1, 2, 3, 4, 5, 6
END_NAMES = ("king captured", "mate", "stalemate", "ply limit", "repetition", "no move", "fifty moves")
# The views of the input a policy may be given, the private one first, and the rules (GameBatch.observe, GameBatch).
View = Literal["own", "game"]
Rules = Literal["kelvarn", "dark"]
VIEWS: tuple[View, ...] = ("own", "game")
RULES: tuple[Rules, ...] = ("kelvarn", "dark")

# A game that is over is stepped with index 0 (a1a1, never legal), which the batch refuses and leaves unchanged.
_NEVER_LEGAL = 0


@runtime_checkable
class LogitPolicy(Protocol):
    """What play_games needs of a policy whose logits the batch samples."""

    temperature: float
    greedy: bool

    def logits(self, observations: np.ndarray, masks: np.ndarray) -> np.ndarray: ...
    def next_seed(self) -> int: ...


class SampledPolicy:
    """Logits sampled by the batch over the legal moves: `logits(observations, masks)` gives (k, 4352) float32
    (None: all zero, a uniform choice among the legal indices); each ply draws with the next seed of a sequence
    started from `seed`, at `temperature`, or takes the most likely legal index when `greedy`."""

    def __init__(self, logits: Callable[[np.ndarray, np.ndarray], np.ndarray] | None, seed: int,
                 temperature: float = 1.0, greedy: bool = False) -> None:
        self._logits, self.temperature, self.greedy = logits, temperature, greedy
        self.rng = np.random.default_rng(seed)

    def logits(self, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        if self._logits is None:
            return np.broadcast_to(np.float32(0.0), (len(observations), kelvarn_batch.ACTIONS))
        return self._logits(observations, masks)

    def next_seed(self) -> int:
        return int(self.rng.integers(0, 2**63))


@dataclass
class Trajectories:
    """Moves of a set of games, one row each, in play order within a game (play_games: by ply, and by game within
    a ply).

    observations uint8 (N, 64, 106): the input the mover saw (every value of a self-play input is 0 or 1);
    masks bool (N, 4352); actions int64 (N,): the indices chosen; log_probs float32 (N,): the policy's log
    probability of them (0 where the policy gives none); games int64 (N,): the game of the row, 0 .. G-1;
    white bool (N,): White moved; gains int64 (N,): material the move won (its captures, en passant too, and what
    a promotion added, by GameBatch.material).
    Per game: scores float32 (G,): White's score (1 win, 0.5 draw, 0 loss; ply limit adjudicated by material);
    ends int8 (G,): KING_CAPTURED, MATE, STALEMATE, PLY_LIMIT, REPETITION, NO_MOVE or FIFTY_MOVES; plies int64 (G,); final_turn bool (G,): White
    to move when the game stopped; balance int64 (G,): White's material less Black's then.
    """

    observations: np.ndarray
    masks: np.ndarray
    actions: np.ndarray
    log_probs: np.ndarray
    games: np.ndarray
    white: np.ndarray
    gains: np.ndarray
    scores: np.ndarray
    ends: np.ndarray
    plies: np.ndarray
    final_turn: np.ndarray
    balance: np.ndarray

    def __len__(self) -> int:
        return len(self.actions)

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


def _rows(array: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """array[rows], without a copy when the rows are all of it."""
    return array if len(rows) == len(array) else array[rows]


class _Record:
    """The observations and masks of the recorded moves, written there by the batch: the fused step of each ply
    writes every game's next input into the rows after those recorded so far, and the rows of games that are no
    longer playing are dropped from them once the next ply is chosen.  Nothing is copied while every game plays;
    space is taken as it is written (pages never written are never taken from the system)."""

    def __init__(self, n: int, max_plies: int) -> None:
        self.n, self.kept = n, 0
        self.observations, self.masks = self._arrays(n * (min(max_plies, 127) + 1))

    @staticmethod
    def _arrays(rows: int) -> tuple[np.ndarray, np.ndarray]:
        return (np.empty((rows, *kelvarn_batch.INPUT_SHAPE), dtype=np.uint8),
                np.empty((rows, kelvarn_batch.ACTIONS), dtype=bool))

    def slot(self) -> tuple[np.ndarray, np.ndarray]:
        """Every game's rows after the kept ones, for the batch to write the next inputs into."""
        if self.kept + self.n > len(self.observations):
            observations, masks = self._arrays(max(2 * len(self.observations), self.kept + self.n))
            observations[:self.kept], masks[:self.kept] = self.observations[:self.kept], self.masks[:self.kept]
            self.observations, self.masks = observations, masks
        end = self.kept + self.n
        return self.observations[self.kept:end], self.masks[self.kept:end]

    def keep(self, games: np.ndarray) -> None:
        """Keeps the rows of these games (ascending) of the slot, in order."""
        if len(games) < self.n:
            rows = self.kept + games  # each row moves down, never past one still to move
            self.observations[self.kept:self.kept + len(games)] = self.observations[rows]
            self.masks[self.kept:self.kept + len(games)] = self.masks[rows]
        self.kept += len(games)


def play_games(batch: kelvarn_batch.GameBatch, white: Policy, black: Policy, max_plies: int,
               record: bool = True, view: View = "own") -> Trajectories:
    """Plays every game of `batch` from where it stands until it ends or has `max_plies` plies since its reset;
    records each move when `record`: rows in order of plies, and by game within a ply.  The policies see the
    input in `view` ("own", the mover's private view, or "game")."""
    if view not in VIEWS:
        raise ValueError(f"view must be one of {VIEWS}, got {view!r:.40}")
    n = len(batch)
    recorded = _Record(n, max_plies) if record else None
    if recorded is not None:
        observations, masks = recorded.slot()
    else:
        observations = np.empty((n, *kelvarn_batch.INPUT_SHAPE), dtype=np.uint8)
        masks = np.empty((n, kelvarn_batch.ACTIONS), dtype=bool)
    batch.observe(observations, view=view), batch.legal_mask(masks)
    logits_rows: np.ndarray | None = None  # every game's logits, when a policy moves in only some of them
    active = (batch.outcome == kelvarn_batch.ONGOING) & (batch.plies < max_plies)
    rows: dict[str, list[np.ndarray]] = {name: [] for name in ("actions", "log_probs", "games", "white", "gains")}
    while active.any():
        turn = batch.turn
        chosen = np.full(n, _NEVER_LEGAL, dtype=np.int64)
        probabilities = np.zeros(n, dtype=np.float32)
        for colour, policy in ((True, white), (False, black)):
            playing = np.flatnonzero(active & (turn == colour))
            if not len(playing):
                continue
            seen, legal = _rows(observations, playing), _rows(masks, playing)
            if isinstance(policy, LogitPolicy):
                logits = np.asarray(policy.logits(seen, legal), dtype=np.float32)
                if len(playing) < n:
                    if logits_rows is None:
                        logits_rows = np.zeros((n, kelvarn_batch.ACTIONS), dtype=np.float32)
                    logits_rows[...] = 0.0
                    logits_rows[playing] = logits
                    logits = logits_rows
                indices, log_probs = batch.sample(logits, seed=policy.next_seed(), temperature=policy.temperature,
                                                  greedy=policy.greedy)
                chosen[playing], probabilities[playing] = indices[playing], log_probs[playing]
                continue
            result = policy(seen, legal)
            if isinstance(result, tuple):
                chosen[playing], probabilities[playing] = result
            else:
                chosen[playing] = result
            if not masks[playing, chosen[playing]].all():
                raise ValueError("a policy chose an index outside its mask")
        playing = np.flatnonzero(active)
        if recorded is not None:
            rows["actions"].append(chosen[playing])
            rows["log_probs"].append(probabilities[playing])
            rows["games"].append(playing)
            rows["white"].append(turn[playing])
            before = batch.material[playing]
            recorded.keep(playing)
            observations, masks = recorded.slot()
        status = batch.step_index(chosen, observe=observations, legal_mask=masks, view=view)
        if (status[playing] != kelvarn_batch.PLAYED).any():
            raise RuntimeError("the batch refused a legal move")
        if recorded is not None:
            # Material the mover won: what it took (en passant too) and what a promotion added.
            change = batch.material[playing] - before
            mine = np.where(turn[playing], 0, 1)
            gained = change[np.arange(len(playing)), mine] - change[np.arange(len(playing)), 1 - mine]
            rows["gains"].append(gained.astype(np.int64))
        active &= (batch.outcome == kelvarn_batch.ONGOING) & (batch.plies < max_plies)
    scores, ends, balance = outcomes(batch)
    if recorded is not None and rows["actions"]:
        data = {name: np.concatenate(parts) for name, parts in rows.items()}
        data["observations"] = recorded.observations[:recorded.kept]
        data["masks"] = recorded.masks[:recorded.kept]
    else:
        data = {"observations": np.zeros((0, *kelvarn_batch.INPUT_SHAPE), np.uint8),
                "masks": np.zeros((0, kelvarn_batch.ACTIONS), bool), "actions": np.zeros(0, np.int64),
                "log_probs": np.zeros(0, np.float32), "games": np.zeros(0, np.int64), "white": np.zeros(0, bool),
                "gains": np.zeros(0, np.int64)}
    return Trajectories(**data, scores=scores, ends=ends, plies=np.asarray(batch.plies, dtype=np.int64).copy(),
                        final_turn=np.asarray(batch.turn, dtype=bool).copy(), balance=balance)


# How the batch's outcome of a game reads as its end, for games still going on once play stopped: the ply limit.
_ENDS = {kelvarn_batch.KING_CAPTURED: KING_CAPTURED, kelvarn_batch.CHECKMATE: MATE,
         kelvarn_batch.STALEMATE: STALEMATE, kelvarn_batch.ONGOING: PLY_LIMIT,
         kelvarn_batch.REPETITION: REPETITION, kelvarn_batch.NO_MOVE: NO_MOVE,
         kelvarn_batch.FIFTY_MOVES: FIFTY_MOVES}
# The batch's outcomes that draw a game.
_DRAWS = (kelvarn_batch.STALEMATE, kelvarn_batch.REPETITION, kelvarn_batch.NO_MOVE, kelvarn_batch.FIFTY_MOVES)


def outcomes(batch: kelvarn_batch.GameBatch) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """White's score, how each game ended, and White's material less Black's: a king capture or mate decides a
    game; a stalemate, and under the dark rules a repetition, no move at all or 100 plies without a pawn move or
    capture, draw it; a game still going on is adjudicated by material (kelvarn_rl.scoring)."""
    outcome = batch.outcome
    material = batch.material.astype(np.int64)
    balance = material[:, 0] - material[:, 1]
    ends = np.zeros(len(batch), dtype=np.int8)
    for engine_outcome, end in _ENDS.items():
        ends[outcome == engine_outcome] = end
    scores = np.select(
        [outcome == kelvarn_batch.KING_CAPTURED, outcome == kelvarn_batch.CHECKMATE,
         np.isin(outcome, _DRAWS)],
        [(batch.value + 1) / 2, np.where(batch.turn, 0.0, 1.0), 0.5],
        adjudicate_balance(balance)).astype(np.float32)
    return scores, ends, balance


def random_policy(seed: int) -> SampledPolicy:
    """Uniform over the legal indices: zero logits, sampled by the batch."""
    return SampledPolicy(None, seed)


# What the greedy capturer reads of the input: the newest of its eight frames of 13 planes (the mover's pieces 0 .. 5,
# the opponent's 6 .. 11, then unseen), which stands before the two last columns of each square's row.  In both
# views it is the mover's own view of the position it is to move in: nothing its fog hides.
_NEWEST_FRAME = kelvarn_batch.INPUT_SHAPE[1] - 2 - 13
_VALUES = np.array(kelvarn_batch.PIECE_VALUES[:5], dtype=np.int64)  # pawn .. queen
# A king seen and capturable (only the dark rules allow it) is worth more than everything else on the board.
_VICTIM_VALUES = np.array([*_VALUES, 100], dtype=np.int64)  # pawn .. king
# What promoting adds, by k (Q 0 R 1 B 2 N 3): the new piece less the pawn.
_PROMOTION_INDEX_GAIN = _VALUES[[4, 3, 2, 1]] - _VALUES[0]
_ORIGIN, _TARGET = np.divmod(np.arange(64 * 64), 64)  # of the move with each index below 4096
_SIDEWAYS = np.asarray((_ORIGIN & 7) != (_TARGET & 7))  # the move changes file


def capture_policy(seed: int) -> Policy:
    """The greedy capturer: the legal index that wins the most material the mover sees (the piece on the target
    square, a pawn taken en passant, what a promotion adds; a king above all, which only the dark rules let it
    take), at random among equals, so uniform over the legal indices when nothing can be won.  It reads only the
    newest frame of its input, the mover's own view of the board."""
    rng = np.random.default_rng(seed)

    def choose(observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        newest = observations[:, :, _NEWEST_FRAME:_NEWEST_FRAME + 13] > 0.5
        victims = newest[:, :, 6:12] @ _VICTIM_VALUES  # (k, 64): the opponent's piece seen on each square
        empty = np.logical_not(newest[:, :, :12].any(axis=2))
        pawns = newest[:, :, 0]
        en_passant = (pawns[:, _ORIGIN] & empty[:, _TARGET] & _SIDEWAYS).astype(np.int64)
        gains = np.concatenate([victims[:, _TARGET] + en_passant,
                                np.broadcast_to(np.tile(_PROMOTION_INDEX_GAIN, 64), (len(masks), masks.shape[1] - 64 * 64))], axis=1)
        # A tie-break below 1, the smallest difference in material, picks at random among the best moves.
        scores = np.where(masks, gains + 0.5 * rng.random(masks.shape), -1.0)
        return np.asarray(np.argmax(scores, axis=1), dtype=np.int64)

    return choose
