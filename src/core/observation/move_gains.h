// What each move wins as its player sees the board: read from the newest frame of the player's own input, so it
// knows nothing the player's fog hides.  A greedy player takes the move that wins most; a search takes a king it
// sees at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "actions/action_space.h"
#include "observation/input.h"
#include "rules/outcome.h"

namespace kelvarn {

// What taking a king is worth: more than any other move can win (a queen, 9), so a king in reach comes first.
inline constexpr int KingGain = 100;
static_assert(KingGain > PieceValues[Queen] + PieceValues[Pawn]);

// Inputs a caller holds: `count` arrays of InputRows x InputColumns values of one type, read through their
// strides (bytes), which need not align the values.  A value above 0.5 is set.
struct InputsView {
  const unsigned char* data = nullptr;
  InputType type = InputType::Float32;
  std::size_t count = 0;
  std::ptrdiff_t input_stride = 0, row_stride = 0, column_stride = 0;
};

// For every action index of input `i`, what the move wins for the side to move as the input's newest frame shows
// the board (the rows and the from-to indices share one orientation):
//   a move without promotion  the value (PieceValues) of the opponent's piece seen on its to-square, KingGain for a
//                             king, plus a pawn when one of the mover's pawns moves to another file onto a square
//                             where no piece is seen (en passant)
//   a promotion               what the new piece adds: its value less the pawn's (its index does not say which
//                             square it goes to, so not what it takes)
// The gain of an index no legal move has is whatever the rule gives it.  Writes ActionCount int32 values at
// `out`, which need not be aligned.
void write_move_gains(const InputsView& inputs, std::size_t i, void* out);

// The frame_key of frame `frame` (0 the oldest .. InputFrames - 1 the newest) of input `i`, each row's code that of
// the first plane set in it: for an own-view input the key of view_of the position that frame shows.
std::uint64_t input_frame_key(const InputsView& inputs, std::size_t i, int frame);

}  // namespace kelvarn
