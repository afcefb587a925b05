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
using FrameRow = std::array<float, FramePlanes>;

// The 13 values of a frame row for each code: all zero for a visible empty square, else plane code - 1 set.
constexpr std::array<FrameRow, FramePlanes + 1> code_rows() {
  std::array<FrameRow, FramePlanes + 1> rows{};
  for (int code = 1; code <= FramePlanes; ++code) rows[static_cast<std::size_t>(code)][static_cast<std::size_t>(code - 1)] = 1.0f;
  return rows;
}
inline constexpr auto CodeRows = code_rows();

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

void write_input(const GameRecord& record, const PackedFrames& packed, void* out) {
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
    if (!frame.exact) frame.codes = row_codes(packed[source]);
  }

  const std::uint8_t rights = record.position.castling[record.position.side_to_move];
  const float king_side = rights & KingSide ? 1.0f : 0.0f;
  const float queen_side = rights & QueenSide ? 1.0f : 0.0f;

  // Every value is written once, each frame row as a copy of 13 values: the row of its code, or the caller's.
  // Histories without caller-supplied frames, nearly all of them, take a loop with no test per frame row.  The
  // caller's memory need not be aligned for float, so everything is copied in as bytes.
  const bool any_exact = history.holds_exact();
  const std::array<float, 2> no_flags{};
  const std::array<float, 2> king_side_flags{king_side, king_side}, queen_side_flags{queen_side, queen_side};
  auto* const bytes = static_cast<unsigned char*>(out);
  for (int r = 0; r < InputRows; ++r) {
    unsigned char* row = bytes + static_cast<std::size_t>(r) * InputColumns * sizeof(float);
    const auto at = static_cast<std::size_t>(r);
    if (!any_exact) {
      for (const InputFrame& frame : frames) {
        std::memcpy(row, CodeRows[frame.codes[at]].data(), sizeof(FrameRow));
        row += sizeof(FrameRow);
      }
    } else {
      for (const InputFrame& frame : frames) {
        const float* values = frame.exact ? frame.exact->data() + r * FramePlanes : CodeRows[frame.codes[at]].data();
        std::memcpy(row, values, sizeof(FrameRow));
        row += sizeof(FrameRow);
      }
    }
    const std::array<float, 2>& flags = r == 0 ? king_side_flags : r == 1 ? queen_side_flags : no_flags;
    std::memcpy(row, flags.data(), sizeof flags);
  }
}

void write_input(const GameRecord& record, void* out) {
  PackedFrames frames;
  frames.assign(record.history);
  write_input(record, frames, out);
}

}  // namespace kelvarn
