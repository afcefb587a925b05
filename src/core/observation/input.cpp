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
using InputFrames8 = std::array<InputFrame, InputFrames>;

// Which history frame fills input block j: while fewer than eight are held the oldest fills the front.
int source_of(const History& history, int j) {
  const int padding = InputFrames - history.size();
  return j < padding ? 0 : j - padding;
}

// Writes the eight frames and the castling rights of the side to move.  Every value is written once, each frame
// row as a copy of 13 values: the row of its code, or the caller's.  Inputs without caller-supplied frames, nearly
// all of them, take a loop with no test per frame row.  The caller's memory need not be aligned for float, so
// everything is copied in as bytes.
void write_blocks(const InputFrames8& frames, bool any_exact, std::uint8_t rights, void* out) {
  const float king_side = rights & KingSide ? 1.0f : 0.0f;
  const float queen_side = rights & QueenSide ? 1.0f : 0.0f;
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

std::uint8_t mover_rights(const Position& position) { return position.castling[position.side_to_move]; }

}  // namespace

void write_input(const GameRecord& record, const PackedFrames& packed, void* out) {
  const History& history = record.history;
  InputFrames8 frames;
  for (int j = 0; j < InputFrames; ++j) {
    const int source = source_of(history, j);
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];  // a copy of the oldest frame, already worked out
      continue;
    }
    frame.exact = history.exact(source);
    if (!frame.exact) frame.codes = row_codes(packed[source]);
  }
  write_blocks(frames, history.holds_exact(), mover_rights(record.position), out);
}

void write_input(const GameRecord& record, void* out) { write_input(record, Rules::Kelvarn, out); }

void write_input(const GameRecord& record, Rules rules, void* out) {
  PackedFrames frames;
  frames.assign(record.history, rules);
  write_input(record, frames, out);
}

PackedFrame own_frame(const GameRecord& record, int i, Rules rules) {
  const History& history = record.history;
  const Side viewer = record.position.side_to_move;
  if (i == history.size() - 1 && history.exact(i)) return make_frame(record.position, rules);
  if (history.exact(i)) return UnseenFrame;
  return make_frame(history.position(i, viewer), rules);
}

void write_own_input(const GameRecord& record, Rules rules, void* out) {
  const History& history = record.history;
  InputFrames8 frames;
  for (int j = 0; j < InputFrames; ++j) {
    const int source = source_of(history, j);
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];
      continue;
    }
    frame.codes = row_codes(own_frame(record, source, rules));
  }
  write_blocks(frames, false, mover_rights(record.position), out);
}

}  // namespace kelvarn
