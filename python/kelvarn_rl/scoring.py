"""Material counts, and the adjudication of a game that reached its ply limit.

A game that ends by king capture or mate is decided; a stalemate is a draw.  A game cut off at the ply limit is
scored by material on the whole board: pawn 1, knight 3, bishop 3, rook 5, queen 9 (kings count 0).  The side with
more material wins, equal material is a draw.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import kelvarn_batch

# Indexed by piece kind as the `board` property gives it (0 empty, pawn 1, ..., king 6): the batch's PIECE_VALUES,
# the values its `material` counts.
MATERIAL = np.array([0, *kelvarn_batch.PIECE_VALUES], dtype=np.int64)


def material(board: Sequence[Sequence[int]]) -> tuple[int, int]:
    """(White's, Black's) material on `board`, the 8 x 8 codes of SelfPlayGame.board."""
    codes = np.asarray(board, dtype=np.int64)
    values = MATERIAL[np.abs(codes)]
    return int(values[codes > 0].sum()), int(values[codes < 0].sum())


def adjudicate(board: Sequence[Sequence[int]]) -> float:
    """White's score by material: 1.0 with more, 0.5 with the same, 0.0 with less."""
    white, black = material(board)
    return float(adjudicate_balance(np.array([white - black]))[0])


def adjudicate_balance(balance: np.ndarray) -> np.ndarray:
    """White's score for each White-less-Black material balance (GameBatch.material): 1.0 ahead, 0.5 level, 0.0
    behind."""
    return np.asarray((np.sign(balance) + 1) / 2, dtype=np.float64)
