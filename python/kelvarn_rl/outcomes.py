"""The outcome codes kelvarn_rl's environments put in their infos: kelvarn_batch's (ONGOING while a game runs, how
it ended, PLY_LIMIT for a game stopped at its limit) and ILLEGAL_ACTION, an action outside the mask, which forfeits
the game.  OUTCOME_NAMES[code] is the name of each.  Integers, so that stacks which turn infos into tensors
(torchrl) take them."""

from __future__ import annotations

import kelvarn_batch

ONGOING, KING_CAPTURED, CHECKMATE, STALEMATE = (kelvarn_batch.ONGOING, kelvarn_batch.KING_CAPTURED,
                                                kelvarn_batch.CHECKMATE, kelvarn_batch.STALEMATE)
REPETITION, NO_MOVE, FIFTY_MOVES = kelvarn_batch.REPETITION, kelvarn_batch.NO_MOVE, kelvarn_batch.FIFTY_MOVES
PLY_LIMIT = kelvarn_batch.PLY_LIMIT
ILLEGAL_ACTION = len(kelvarn_batch.OUTCOME_NAMES)
OUTCOME_NAMES: tuple[str, ...] = (*kelvarn_batch.OUTCOME_NAMES, "illegal action")
