"""Material counts, and the adjudication of a game that reached its ply limit.

A game that ends by king capture or mate is decided; a stalemate is a draw.  A game cut off at the ply limit is
scored by material on the whole board: pawn 1, knight 3, bishop 3, rook 5, queen 9 (kings count 0).  The side with
more material wins, equal material is a draw.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

# Indexed by piece kind as the `board` property gives it (0 empty, pawn 1, ..., king 6).
MATERIAL = np.array([0, 1, 3, 3, 5, 9, 0], dtype=np.int64)


def material(board: Sequence[Sequence[int]]) -> tuple[int, int]:
    """(White's, Black's) material on `board`, the 8 x 8 codes of SelfPlayGame.board."""
    codes = np.asarray(board, dtype=np.int64)
    values = MATERIAL[np.abs(codes)]
    return int(values[codes > 0].sum()), int(values[codes < 0].sum())


def adjudicate(board: Sequence[Sequence[int]]) -> float:
    """White's score by material: 1.0 with more, 0.5 with the same, 0.0 with less."""
    white, black = material(board)
    return 1.0 if white > black else 0.0 if white < black else 0.5
