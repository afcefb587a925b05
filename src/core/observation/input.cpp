#include "observation/input.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvarn {
namespace {

// Bit i of a byte moved to byte i (in memory order) of a 64-bit word.
constexpr std::array<std::uint64_t, 256> spread_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned at = std::endian::native == std::endian::little ? bit : 7 - bit;
      if ((byte >> bit) & 1) table[byte] |= std::uint64_t{1} << (8 * at);
    }
  }
  return table;
}
inline constexpr auto Spread = spread_table();

using RowCodes = std::array<std::uint8_t, InputRows>;

// The code of every row of a packed frame, one byte each, eight rows at a time.
RowCodes row_codes(const PackedFrame& frame) {
  RowCodes codes;
  for (int group = 0; group < 8; ++group) {
    std::uint64_t eight = 0;
    for (std::size_t i = 0; i < frame.code_bits.size(); ++i) {
      eight |= Spread[(frame.code_bits[i] >> (8 * group)) & 0xFF] << i;
    }
    std::memcpy(codes.data() + 8 * group, &eight, sizeof eight);
  }
  return codes;
}

// Frame j of the input: the caller's exact values, or the row codes of a frame made from a position.
struct InputFrame {
  const ExactFrame* exact = nullptr;
  RowCodes codes{};
};

}  // namespace

// The input is almost all zeros: a frame made from a position sets at most one value in each row.  So the input is
// cleared at once and then, row by row, each frame stores its one value, with no branch on the code (a visible
// empty square stores a zero over plane 0), since codes change from position to position and branches on them
// would be mispredicted.
void write_input(const GameRecord& record, float* out) {
  const History& history = record.history;
  std::array<InputFrame, InputFrames> frames;
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];  // a copy of the oldest frame, already worked out
      continue;
    }
    frame.exact = history.exact(source);
    if (!frame.exact) frame.codes = row_codes(history.packed(source));
  }

  std::memset(out, 0, InputValues * sizeof(float));
  for (int r = 0; r < InputRows; ++r) {
    float* row = out + r * InputColumns;
    for (const InputFrame& frame : frames) {
      if (frame.exact) {
        std::memcpy(row, frame.exact->data() + r * FramePlanes, FramePlanes * sizeof(float));
      } else {
        const unsigned code = frame.codes[static_cast<std::size_t>(r)];
        row[code - (code != 0)] = static_cast<float>(code != 0);
      }
      row += FramePlanes;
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
