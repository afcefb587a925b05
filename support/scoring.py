"""Material on a SelfPlayGame's board, and the score of a game cut off at its ply limit, written out from the rules
as the README gives them: the oracle of what the batch's `material` and `score()` say.

A game cut off at the ply limit is scored by material on the whole board: pawn 1, knight 3, bishop 3, rook 5,
queen 9 (kings count 0).  The side with more material wins, equal material is a draw.
"""
import numpy as np

# Indexed by piece kind as the `board` property gives it: 0 empty, pawn 1, ..., king 6.
MATERIAL = np.array([0, 1, 3, 3, 5, 9, 0])


def material(board):
    """(White's, Black's) material on `board`, the 8 x 8 codes of SelfPlayGame.board."""
    codes = np.asarray(board, dtype=np.int64)
    values = MATERIAL[np.abs(codes)]
    return int(values[codes > 0].sum()), int(values[codes < 0].sum())


def adjudicate(board):
    """White's score by material: 1.0 with more, 0.5 with the same, 0.0 with less."""
    white, black = material(board)
    return 1.0 if white > black else 0.5 if white == black else 0.0
