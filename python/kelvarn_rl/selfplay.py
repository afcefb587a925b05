"""Batched self-play on kelvarn_batch.GameBatch: whole games played a ply at a time, with one policy call for all the
games a colour is to move in, returned as NumPy trajectories.

A policy is any callable (observations, masks) -> action indices: observations (k, 64, 106) float32 as the movers
see them, masks (k, 4352) bool, one index per row that must be set in its mask.  A policy that samples may return
(indices, log probabilities) instead, and the log probabilities are recorded with the moves.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, fields

import numpy as np

import kelvarn_batch

from kelvarn_rl.scoring import MATERIAL, adjudicate, material

ACTIONS = 4352
Policy = Callable[[np.ndarray, np.ndarray], "np.ndarray | tuple[np.ndarray, np.ndarray]"]

# How a game ended (Trajectories.ends).
KING_CAPTURED, MATE, STALEMATE, PLY_LIMIT = 0, 1, 2, 3
END_NAMES = ("king captured", "mate", "stalemate", "ply limit")

NEWEST_FRAME = 13 * 7  # the newest frame's planes start at column 91; the opponent's pieces are its planes 6 .. 10
_PROMOTION_K = np.array([0, 3, 2, 1, 0], dtype=np.int64)  # code promotion 1 N, 2 B, 3 R, 4 Q -> k (Q 0 R 1 B 2 N 3)
_PROMOTION_GAIN = np.array([0, 2, 2, 4, 8], dtype=np.int64)  # the new piece's material less the pawn's
# A game that is over is stepped with index 0 (a1a1, never legal), which the batch refuses and leaves unchanged.
_NEVER_LEGAL = 0


def action_indices(codes: np.ndarray, white: np.ndarray) -> np.ndarray:
    """The action index of each move code, seen from its mover (`white` broadcasts against `codes`)."""
    codes = codes.astype(np.int64)
    mirror = np.where(white, 0, 56)
    origin, target, promotion = (codes & 63) ^ mirror, ((codes >> 6) & 63) ^ mirror, codes >> 12
    return np.asarray(np.where(promotion == 0, origin * 64 + target, 4096 + origin * 4 + _PROMOTION_K[promotion]))


def first_moves(codes: np.ndarray, counts: np.ndarray, white: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """From legal_moves(): the mask of legal indices, and for each index the first legal code that has it (the move
    step_index plays)."""
    width = int(counts.max(initial=0))
    codes = codes[:, :width]  # legal_moves() pads every row to MAX_LEGAL_MOVES
    n = len(codes)
    indices = action_indices(codes, white[:, None])
    valid = np.arange(width)[None, :] < counts[:, None]
    rows = np.broadcast_to(np.arange(n)[:, None], codes.shape)[valid]
    indices, codes = indices[valid], codes[valid]  # row by row, each row in legal_moves() order
    mask = np.zeros((n, ACTIONS), dtype=bool)
    mask[rows, indices] = True
    # np.unique gives the first position of each (row, index) pair: the first legal code with that index.
    _keys, first_position = np.unique(rows * ACTIONS + indices, return_index=True)
    first = np.zeros((n, ACTIONS), dtype=np.uint16)
    first[rows[first_position], indices[first_position]] = codes[first_position]
    return mask, first


def material_gain(observations: np.ndarray, codes: np.ndarray, white: np.ndarray) -> np.ndarray:
    """Material the mover wins with each move: the piece it captures (seen on the target square, which the mover
    always sees), a pawn taken en passant, and what a promotion adds."""
    codes = codes.astype(np.int64)
    mirror = np.where(white, 0, 56)
    origin, target, promotion = (codes & 63) ^ mirror, ((codes >> 6) & 63) ^ mirror, codes >> 12
    rows = np.arange(len(codes))
    target_planes = observations[rows, target, NEWEST_FRAME:NEWEST_FRAME + 13]
    captured = (target_planes[:, 6:11] > 0.5) @ MATERIAL[1:6]
    pawn = observations[rows, origin, NEWEST_FRAME] > 0.5
    en_passant = pawn & ((origin & 7) != (target & 7)) & ~(target_planes[:, :12] > 0.5).any(axis=1)
    return np.asarray(captured + en_passant + _PROMOTION_GAIN[promotion], dtype=np.int64)


@dataclass
class Trajectories:
    """Moves of a set of games, one row each, in play order within a game.

    observations uint8 (N, 64, 106): the input the mover saw (every value of a self-play input is 0 or 1);
    masks bool (N, 4352); actions int64 (N,): the indices chosen; log_probs float32 (N,): the policy's log
    probability of them (0 where the policy gives none); games int64 (N,): the game of the row, 0 .. G-1;
    white bool (N,): White moved; gains int64 (N,): material the move won (material_gain).
    Per game: scores float32 (G,): White's score (1 win, 0.5 draw, 0 loss; ply limit adjudicated by material);
    ends int8 (G,): KING_CAPTURED, MATE, STALEMATE or PLY_LIMIT; plies int64 (G,); final_turn bool (G,): White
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


def play_games(batch: kelvarn_batch.GameBatch, white: Policy, black: Policy, max_plies: int,
               record: bool = True) -> Trajectories:
    """Plays every game of `batch` from where it stands until it ends or has `max_plies` plies since its reset;
    records each move when `record`."""
    n = len(batch)
    observations = np.empty((n, 64, 106), dtype=np.float32)
    active = ~(np.asarray(batch.terminal) | np.asarray(batch.no_legal_move)) & (np.asarray(batch.plies) < max_plies)
    rows: dict[str, list[np.ndarray]] = {name: [] for name in
                                         ("observations", "masks", "actions", "log_probs", "games", "white", "gains")}
    while active.any():
        batch.observe(observations)
        codes, counts = batch.legal_moves()
        turn = np.asarray(batch.turn, dtype=bool)
        mask, first = first_moves(codes, counts, turn)
        chosen = np.full(n, _NEVER_LEGAL, dtype=np.int64)
        probabilities = np.zeros(n, dtype=np.float32)
        for colour, policy in ((True, white), (False, black)):
            playing = np.flatnonzero(active & (turn == colour))
            if len(playing):
                result = policy(observations[playing], mask[playing])
                if isinstance(result, tuple):
                    chosen[playing], probabilities[playing] = result
                else:
                    chosen[playing] = result
        playing = np.flatnonzero(active)
        if not mask[playing, chosen[playing]].all():
            raise ValueError("a policy chose an index outside its mask")
        if record:
            played = first[playing, chosen[playing]]
            rows["observations"].append(observations[playing].astype(np.uint8))
            rows["masks"].append(mask[playing])
            rows["actions"].append(chosen[playing])
            rows["log_probs"].append(probabilities[playing])
            rows["games"].append(playing)
            rows["white"].append(turn[playing])
            rows["gains"].append(material_gain(observations[playing], played, turn[playing]))
        status = batch.step_index(chosen)
        if (np.asarray(status)[playing] != kelvarn_batch.PLAYED).any():
            raise RuntimeError("the batch refused a legal move")
        active &= ~(np.asarray(batch.terminal) | np.asarray(batch.no_legal_move)) & (np.asarray(batch.plies) < max_plies)
    scores, ends, balance = outcomes(batch)
    if record and rows["actions"]:
        games = np.concatenate(rows["games"])
        order = np.argsort(games, kind="stable")  # group each game's moves, keeping play order
        data = {name: np.concatenate(parts)[order] for name, parts in rows.items()}
    else:
        data = {"observations": np.zeros((0, 64, 106), np.uint8), "masks": np.zeros((0, ACTIONS), bool),
                "actions": np.zeros(0, np.int64), "log_probs": np.zeros(0, np.float32),
                "games": np.zeros(0, np.int64), "white": np.zeros(0, bool), "gains": np.zeros(0, np.int64)}
    return Trajectories(**data, scores=scores, ends=ends, plies=np.asarray(batch.plies, dtype=np.int64).copy(),
                        final_turn=np.asarray(batch.turn, dtype=bool).copy(), balance=balance)


def outcomes(batch: kelvarn_batch.GameBatch) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """White's score, how each game ended, and White's material less Black's: a king capture or mate decides a
    game, a stalemate is a draw, anything else is adjudicated by material (kelvarn_rl.scoring)."""
    terminal = np.asarray(batch.terminal, dtype=bool)
    stuck = np.asarray(batch.no_legal_move, dtype=bool)
    check = np.asarray(batch.in_check, dtype=bool)
    turn = np.asarray(batch.turn, dtype=bool)
    value = np.asarray(batch.value, dtype=np.float64)
    scores = np.empty(len(batch), dtype=np.float32)
    ends = np.empty(len(batch), dtype=np.int8)
    balance = np.empty(len(batch), dtype=np.int64)
    for i in range(len(batch)):
        board = batch.game(i).board
        white, black = material(board)
        balance[i] = white - black
        if terminal[i]:
            scores[i], ends[i] = (value[i] + 1) / 2, KING_CAPTURED
        elif stuck[i] and check[i]:
            scores[i], ends[i] = (0.0 if turn[i] else 1.0), MATE
        elif stuck[i]:
            scores[i], ends[i] = 0.5, STALEMATE
        else:
            scores[i], ends[i] = adjudicate(board), PLY_LIMIT
    return scores, ends, balance


def random_policy(seed: int) -> Policy:
    """Uniform over the legal indices."""
    rng = np.random.default_rng(seed)

    def choose(observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        return np.asarray(np.argmax(rng.random(masks.shape) * masks, axis=1), dtype=np.int64)

    return choose


_PROMOTION_INDEX_GAIN = np.array([8, 4, 2, 2], dtype=np.int64)  # what promoting adds, by k (Q 0 R 1 B 2 N 3)
_ORIGIN, _TARGET = np.divmod(np.arange(4096), 64)  # of the move with each index below 4096
_SIDEWAYS = np.asarray((_ORIGIN & 7) != (_TARGET & 7))  # the move changes file


def capture_policy(seed: int) -> Policy:
    """The greedy capturer: the legal index that wins the most material the mover sees (the piece on the target
    square, a pawn taken en passant, what a promotion adds), at random among equals, so uniform over the legal
    indices when nothing can be won."""
    rng = np.random.default_rng(seed)

    def choose(observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        newest = observations[:, :, NEWEST_FRAME:NEWEST_FRAME + 13] > 0.5
        victims = newest[:, :, 6:11] @ MATERIAL[1:6]  # (k, 64): the opponent's piece seen on each square
        empty = np.logical_not(newest[:, :, :12].any(axis=2))
        pawns = newest[:, :, 0]
        en_passant = (pawns[:, _ORIGIN] & empty[:, _TARGET] & _SIDEWAYS).astype(np.int64)
        gains = np.concatenate([victims[:, _TARGET] + en_passant,
                                np.broadcast_to(np.tile(_PROMOTION_INDEX_GAIN, 64), (len(masks), 256))], axis=1)
        # A tie-break below 1, the smallest difference in material, picks at random among the best moves.
        scores = np.where(masks, gains + 0.5 * rng.random(masks.shape), -1.0)
        return np.asarray(np.argmax(scores, axis=1), dtype=np.int64)

    return choose
