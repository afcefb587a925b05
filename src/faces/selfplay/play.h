// Playing a move from Python, and the state of the game: ended or not, its value, the mover's castling rights.
#pragma once

#include "game/record.h"
#include "python/python.h"

namespace kelvarn {

// Plays the action without a legality test and stores the new frame.  A move with no sensible result on the
// board (an empty from-square, the other side's piece, a capture of one's own piece, castling without its rook)
// is refused with ValueError; a failed call changes nothing.
PyObject* apply(GameRecord& record, PyObject* action);

PyObject* is_terminal(const GameRecord& record);
PyObject* terminal_value(const GameRecord& record, PyObject* player_is_white);
PyObject* castle_eligible(const GameRecord& record);

}  // namespace kelvarn
