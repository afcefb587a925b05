// What the game shows to Python: the network input and the full board.
#pragma once

#include "game/record.h"
#include "python/python.h"

namespace kelvarn {

// torch.tensor of 64 rows by 106 columns: 13 planes of each of eight frames, oldest first, then the castling flags
// of the side to move in rows 0 (king side) and 1 (queen side).
PyObject* encode(const GameRecord& record);

// Eight lists of eight piece codes, rank 8 first: kind + 1, negative for Black, 0 for an empty square.
PyObject* board_view(const GameRecord& record);

}  // namespace kelvarn
