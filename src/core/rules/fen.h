// FEN text of a position, the inverse of position_from_fen.
#pragma once

#include <string>

#include "rules/position.h"

namespace kelvarn {

// The six fields: placement, side to move, castling rights ("-" for none), the en-passant target square (the square
// the pawn passed over, given only when the position records a pawn that can be taken), the halfmove clock given and
// the move number given.  position_from_fen reads it back to an equal position.
std::string fen_of(const Position& position, unsigned halfmove_clock = 0, unsigned move_number = 1);

}  // namespace kelvarn
