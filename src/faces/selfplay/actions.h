// Moves from Python: the action index and the listing of legal moves.  Actions are read as moves by
// board_move_from_py (python/move_input.h).
#pragma once

#include "game/record.h"
#include "python/move_input.h"
#include "python/python.h"

namespace kelvarn {

// The policy index 0..4351 of a move, with squares seen from the side to move.
PyObject* action_index(const GameRecord& record, PyObject* action);

// The legal moves of the side to move as python-chess Move objects, in the fixed order.
PyObject* legal_actions(const GameRecord& record);

}  // namespace kelvarn
