// The squares whole sets of sliders reach, for what a side sees and which squares it attacks: both are asked at
// every move (sight for each side, the king's safe squares for the listing), and the eight directions' fills are
// most of their work.
#pragma once

#include "rules/bitboard.h"

namespace kelvarn {

// diagonal_attacks_all(diagonal, occupied) | straight_attacks_all(straight, occupied): the squares the diagonal
// sliders reach along diagonals and the straight ones along ranks and files, the first occupied square on each
// line included.  On processors with AVX2 the eight fills run at once, one direction in each 64-bit lane.
SquareSet slider_attacks_all(SquareSet diagonal, SquareSet straight, SquareSet occupied);

}  // namespace kelvarn
