#include "observation/input.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelvarn {
namespace {

using FrameRow = std::array<float, FramePlanes>;

// The 13 values of a frame row for each code: all zero for a visible empty square, else plane code - 1 set.
constexpr std::array<FrameRow, FramePlanes + 1> code_rows() {
  std::array<FrameRow, FramePlanes + 1> rows{};
  for (int code = 1; code <= FramePlanes; ++code) rows[static_cast<std::size_t>(code)][static_cast<std::size_t>(code - 1)] = 1.0f;
  return rows;
}
inline constexpr auto CodeRows = code_rows();

// Frame j of the input: the caller's exact values, or the packed codes of a frame made from a position.
struct InputFrame {
  const ExactFrame* exact = nullptr;
  PackedFrame packed;
};

}  // namespace

void write_input(const GameRecord& record, float* out) {
  const History& history = record.history;
  std::array<InputFrame, InputFrames> frames{};
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];  // a copy of the oldest frame, already worked out
      continue;
    }
    frame.exact = history.exact(source);
    if (!frame.exact) frame.packed = history.packed(source);
  }

  const std::uint8_t rights = record.position.castling[record.position.side_to_move];
  const float king_side = rights & KingSide ? 1.0f : 0.0f;
  const float queen_side = rights & QueenSide ? 1.0f : 0.0f;

  for (int r = 0; r < InputRows; ++r) {
    float* row = out + r * InputColumns;
    for (const InputFrame& frame : frames) {
      const float* values = frame.exact ? frame.exact->data() + r * FramePlanes
                                        : CodeRows[static_cast<std::size_t>(frame.packed.code(r))].data();
      std::memcpy(row, values, sizeof(FrameRow));
      row += FramePlanes;
    }
    const float flag = r == 0 ? king_side : r == 1 ? queen_side : 0.0f;
    row[0] = flag;
    row[1] = flag;
  }
}

}  // namespace kelvarn
