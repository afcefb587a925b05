#include "observation/input.h"

#include <cstring>

namespace kelvarn {
namespace {

// The rows of a packed frame whose code is `code`.
SquareSet rows_with_code(const PackedFrame& frame, int code) {
  SquareSet rows = ~SquareSet{0};
  for (std::size_t i = 0; i < frame.code_bits.size(); ++i) rows &= (code >> i) & 1 ? frame.code_bits[i] : ~frame.code_bits[i];
  return rows;
}

// The input is almost all zeros: a frame made from a position sets one value in each row that is not a visible
// empty square.  So the whole input is cleared at once and only those ones are written, which costs about what
// clearing does, instead of copying 13 values per row and frame.
void write_packed_frame(const PackedFrame& frame, int first_column, int columns, float* out) {
  for (int code = 1; code <= FramePlanes; ++code) {
    for (SquareSet rows = rows_with_code(frame, code); rows;) {
      float* value = out + pop_lowest(rows) * InputColumns + first_column * FramePlanes + (code - 1);
      for (int j = 0; j < columns; ++j) value[j * FramePlanes] = 1.0f;
    }
  }
}

void write_exact_frame(const ExactFrame& frame, int first_column, int columns, float* out) {
  for (int r = 0; r < InputRows; ++r) {
    for (int j = first_column; j < first_column + columns; ++j) {
      std::memcpy(out + r * InputColumns + j * FramePlanes, frame.data() + r * FramePlanes, FramePlanes * sizeof(float));
    }
  }
}

}  // namespace

void write_input(const GameRecord& record, float* out) {
  std::memset(out, 0, InputValues * sizeof(float));
  const History& history = record.history;
  // The oldest frame fills column blocks 0 .. padding, every later one its own block.
  const int padding = InputFrames - history.size();
  for (int i = 0; i < history.size(); ++i) {
    const int first_column = i == 0 ? 0 : padding + i;
    const int columns = i == 0 ? padding + 1 : 1;
    if (const ExactFrame* exact = history.exact(i)) {
      write_exact_frame(*exact, first_column, columns, out);
    } else {
      write_packed_frame(history.packed(i), first_column, columns, out);
    }
  }

  const std::uint8_t rights = record.position.castling[record.position.side_to_move];
  const float king_side = rights & KingSide ? 1.0f : 0.0f;
  const float queen_side = rights & QueenSide ? 1.0f : 0.0f;
  float* const flags = out + InputFrames * FramePlanes;
  flags[0] = flags[1] = king_side;
  flags[InputColumns] = flags[InputColumns + 1] = queen_side;
}

}  // namespace kelvarn
