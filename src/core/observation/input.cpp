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

// The 13 values of a frame row for each code: all zero for a visible empty square, else plane code - 1 set; as
// float32 values and as bytes.
template <typename Value>
constexpr std::array<std::array<Value, FramePlanes>, FramePlanes + 1> code_rows() {
  std::array<std::array<Value, FramePlanes>, FramePlanes + 1> rows{};
  for (int code = 1; code <= FramePlanes; ++code) rows[static_cast<std::size_t>(code)][static_cast<std::size_t>(code - 1)] = Value{1};
  return rows;
}
template <typename Value>
inline constexpr auto CodeRows = code_rows<Value>();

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

// The eight frames of the input, the oldest repeated in front while fewer are held.
std::array<InputFrame, InputFrames> input_frames(const History& history, const PackedFrames& packed) {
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
  return frames;
}

// A caller-supplied frame row as bytes; its values are 0 or 1 (input_fits_bytes).
std::array<std::uint8_t, FramePlanes> byte_row(const float* values) {
  std::array<std::uint8_t, FramePlanes> row;
  for (std::size_t p = 0; p < row.size(); ++p) row[p] = values[p] == 1.0f ? 1 : 0;
  return row;
}

// Writes the eight frames and the castling rights of the side to move.  Inputs without caller-supplied frames,
// nearly all of them, clear the input and set a one per square and frame.  With caller-supplied frames every frame
// row is a copy of 13 values: the row of its code, or the caller's.  The caller's memory need not be aligned for
// the values, so everything is copied in as bytes.
template <typename Value>
void write_frames(const Position& position, const std::array<InputFrame, InputFrames>& frames, bool any_exact,
                  void* out) {
  using Row = std::array<Value, FramePlanes>;
  const std::uint8_t rights = position.castling[position.side_to_move];
  const Value king_side = rights & KingSide ? Value{1} : Value{0};
  const Value queen_side = rights & QueenSide ? Value{1} : Value{0};
  using Flags = std::array<Value, CastlingColumns>;
  const Flags no_flags{};
  const Flags king_side_flags{king_side, king_side}, queen_side_flags{queen_side, queen_side};
  auto* const bytes = static_cast<unsigned char*>(out);
  if (!any_exact) {
    // Nearly every history: all zero, then a one for each square's code in each frame and for each right held.
    // Clearing the whole input at once and setting some 500 values costs about half of copying 512 rows of 13.
    // A visible empty square (code 0) stores a zero over its first plane instead: no branch to mispredict.
    constexpr std::array<Value, 2> values{Value{0}, Value{1}};
    std::memset(bytes, 0, InputValues * sizeof(Value));
    for (int r = 0; r < InputRows; ++r) {
      unsigned char* row = bytes + static_cast<std::size_t>(r) * InputColumns * sizeof(Value);
      for (std::size_t j = 0; j < frames.size(); ++j) {
        const unsigned code = frames[j].codes[static_cast<std::size_t>(r)];
        const unsigned set = code != 0;
        std::memcpy(row + (j * FramePlanes + code - set) * sizeof(Value), &values[set], sizeof(Value));
      }
    }
    const std::size_t flags = CastlingColumn * sizeof(Value), row = InputColumns * sizeof(Value);
    if (rights & KingSide) {
      std::memcpy(bytes + KingSideRow * row + flags, king_side_flags.data(), sizeof king_side_flags);
    }
    if (rights & QueenSide) {
      std::memcpy(bytes + QueenSideRow * row + flags, queen_side_flags.data(), sizeof queen_side_flags);
    }
    return;
  }
  for (int r = 0; r < InputRows; ++r) {
    unsigned char* row = bytes + static_cast<std::size_t>(r) * InputColumns * sizeof(Value);
    const auto at = static_cast<std::size_t>(r);
    for (const InputFrame& frame : frames) {
      if (!frame.exact) {
        std::memcpy(row, CodeRows<Value>[frame.codes[at]].data(), sizeof(Row));
      } else if constexpr (sizeof(Value) == sizeof(float)) {
        std::memcpy(row, frame.exact->data() + r * FramePlanes, sizeof(Row));
      } else {
        std::memcpy(row, byte_row(frame.exact->data() + r * FramePlanes).data(), sizeof(Row));
      }
      row += sizeof(Row);
    }
    const Flags& flags = r == KingSideRow ? king_side_flags : r == QueenSideRow ? queen_side_flags : no_flags;
    std::memcpy(row, flags.data(), sizeof flags);
  }
}

template <typename Value>
void write_values(const Position& position, const History& history, const PackedFrames& packed, void* out) {
  write_frames<Value>(position, input_frames(history, packed), history.holds_exact(), out);
}

// The eight frames of the private input, the oldest repeated in front while fewer are held.  A frame whose mover
// is the side to move now is the game's frame, taken from `known` when given (the game's frames under the same
// rules, kept in step with the history).
std::array<InputFrame, InputFrames> own_frames(const Position& position, const History& history, Rules rules,
                                               const PackedFrames* known) {
  std::array<InputFrame, InputFrames> frames;
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];
      continue;
    }
    const bool same = known && !history.exact(source) && history.mover(source) == position.side_to_move;
    frame.codes = row_codes(same ? (*known)[source] : own_frame(position, history, source, rules));
  }
  return frames;
}

}  // namespace

void write_input(const Position& position, const History& history, const PackedFrames& packed, void* out) {
  write_values<float>(position, history, packed, out);
}

void write_input(const Position& position, const History& history, void* out) {
  PackedFrames frames;
  frames.assign(history);
  write_input(position, history, frames, out);
}

bool input_fits_bytes(const History& history) {
  if (!history.holds_exact()) return true;
  for (int i = 0; i < history.size(); ++i) {
    const ExactFrame* frame = history.exact(i);
    if (!frame) continue;
    for (const float value : *frame) {
      if (value != 0.0f && value != 1.0f) return false;
    }
  }
  return true;
}

void write_input_bytes(const Position& position, const History& history, const PackedFrames& packed, void* out) {
  write_values<std::uint8_t>(position, history, packed, out);
}

PackedFrame own_frame(const Position& position, const History& history, int i, Rules rules) {
  if (!history.exact(i)) return make_frame(history.position(i, position.side_to_move), rules);
  // A caller-supplied frame holds no position; the newest stands for the current one.
  return i == history.size() - 1 ? make_frame(position, rules) : UnseenFrame;
}

FrameProblem read_frame(const std::uint8_t* input, int j, PackedFrame& frame) {
  PackedFrame read;
  for (int r = 0; r < InputRows; ++r) {
    const std::uint8_t* values = input + r * InputColumns + j * FramePlanes;
    int code = 0;
    for (int plane = 0; plane < FramePlanes; ++plane) {
      if (values[plane] > 1) return FrameProblem::NotZeroOrOne;
      if (values[plane] == 0) continue;
      if (code != 0) return FrameProblem::TwoPlanes;
      code = 1 + plane;
    }
    for (std::size_t i = 0; i < read.code_bits.size(); ++i) {
      if ((code >> i) & 1) read.code_bits[i] |= square_bit(r);
    }
  }
  frame = read;
  return FrameProblem::None;
}

void write_own_input(const Position& position, const History& history, Rules rules, void* out) {
  write_frames<float>(position, own_frames(position, history, rules, nullptr), false, out);
}

void write_own_input(const Position& position, const History& history, const PackedFrames& frames, Rules rules,
                     void* out) {
  write_frames<float>(position, own_frames(position, history, rules, &frames), false, out);
}

void write_own_input_bytes(const Position& position, const History& history, const PackedFrames& frames, Rules rules,
                           void* out) {
  write_frames<std::uint8_t>(position, own_frames(position, history, rules, &frames), false, out);
}

}  // namespace kelvarn
