#include "observation/input.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The eight frames of an input, the oldest repeated in front while fewer are held: fill(i, frame) works out frame i
// of the history (0 the oldest) once, and its copies in front are copied.
template <typename Fill>
std::array<InputFrame, InputFrames> padded_frames(const History& history, Fill&& fill) {
  std::array<InputFrame, InputFrames> frames;
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];  // a copy of the oldest frame, already worked out
      continue;
    }
    fill(source, frame);
  }
  return frames;
}

// The game's frames: the caller's exact values, or the row codes of the frames kept worked out.
std::array<InputFrame, InputFrames> input_frames(const History& history, const PackedFrames& packed) {
  return padded_frames(history, [&](int source, InputFrame& frame) {
    frame.exact = history.exact(source);
    if (!frame.exact) frame.codes = row_codes(packed[source]);
  });
}

// A caller-supplied frame row as bytes; its values are 0 or 1 (input_fits_bytes).
std::array<std::uint8_t, FramePlanes> byte_row(const float* values) {
  std::array<std::uint8_t, FramePlanes> row;
  for (std::size_t p = 0; p < row.size(); ++p) row[p] = values[p] == 1.0f ? 1 : 0;
  return row;
}

// The 13 values of every code, padded to 16 with zeros: a frame row is written as one copy of 16 values, whose
// last three the next frame's copy overwrites.
template <typename Value>
constexpr std::array<std::array<Value, 16>, FramePlanes + 1> padded_code_rows() {
  std::array<std::array<Value, 16>, FramePlanes + 1> rows{};
  for (int code = 1; code <= FramePlanes; ++code) rows[static_cast<std::size_t>(code)][static_cast<std::size_t>(code - 1)] = Value{1};
  return rows;
}
template <typename Value>
inline constexpr auto PaddedCodeRows = padded_code_rows<Value>();

// The end of a row: the newest frame's 13 values and the two castling columns (both the row's right: 0 or 1),
// for every code and right, padded to 16.
template <typename Value>
constexpr std::array<std::array<std::array<Value, 16>, 2>, FramePlanes + 1> row_ends() {
  std::array<std::array<std::array<Value, 16>, 2>, FramePlanes + 1> ends{};
  for (std::size_t code = 0; code <= FramePlanes; ++code) {
    for (std::size_t right = 0; right < 2; ++right) {
      ends[code][right] = PaddedCodeRows<Value>[code];
      ends[code][right][FramePlanes] = ends[code][right][FramePlanes + 1] = right ? Value{1} : Value{0};
    }
  }
  return ends;
}
template <typename Value>
inline constexpr auto RowEnds = row_ends<Value>();

using RowWords = std::array<std::uint32_t, InputRows>;

// Writes every row of an input whose frames all come from positions: codes[r] holds row r's codes, nibble j for
// frame j; rights are the side to move's castling rights.  Each row is written once, front to back: seven copies
// of 16 values that overlap the next frame's first three, then the newest frame's 13 values with the two castling
// columns, so that nothing is written past the row (the next row may be another thread's).  The caller's memory
// need not be aligned for the values.  The float32 rows are four times the bytes and their stores bound the
// time, so they are also built for processors with 32-byte stores, picked when the library loads.
template <typename Value>
inline void write_rows_of(const RowWords& codes, std::uint8_t rights, unsigned char* row) {
  using Padded = std::array<Value, 16>;
  for (int r = 0; r < InputRows; ++r) {
    const std::uint32_t words = codes[static_cast<std::size_t>(r)];
    for (int j = 0; j < InputFrames - 1; ++j) {
      std::memcpy(row + static_cast<std::size_t>(j * FramePlanes) * sizeof(Value),
                  PaddedCodeRows<Value>[(words >> (4 * j)) & 15].data(), sizeof(Padded));
    }
    const unsigned right = r == 0 ? (rights & KingSide) != 0 : r == 1 ? (rights & QueenSide) != 0 : 0;
    std::memcpy(row + (InputFrames - 1) * FramePlanes * sizeof(Value), RowEnds<Value>[words >> 28][right].data(),
                (FramePlanes + 2) * sizeof(Value));
    row += InputColumns * sizeof(Value);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KELVARN_AVX2_ROWS 1
// The same for float32 with 32-byte stores: two a frame, and two overlapping ones for the row's end.
__attribute__((target("avx2"))) void write_float_rows_avx2(const RowWords& codes, std::uint8_t rights,
                                                          unsigned char* row) {
  for (int r = 0; r < InputRows; ++r) {
    const std::uint32_t words = codes[static_cast<std::size_t>(r)];
#pragma GCC unroll 8
    for (int j = 0; j < InputFrames - 1; ++j) {
      const auto* from = reinterpret_cast<const __m256i*>(PaddedCodeRows<float>[(words >> (4 * j)) & 15].data());
      auto* to = reinterpret_cast<__m256i*>(row + static_cast<std::size_t>(j * FramePlanes) * sizeof(float));
      _mm256_storeu_si256(to, _mm256_loadu_si256(from));
      _mm256_storeu_si256(to + 1, _mm256_loadu_si256(from + 1));
    }
    const unsigned right = r == 0 ? (rights & KingSide) != 0 : r == 1 ? (rights & QueenSide) != 0 : 0;
    const float* end = RowEnds<float>[words >> 28][right].data();
    unsigned char* at = row + (InputFrames - 1) * FramePlanes * sizeof(float);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 7 * sizeof(float)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end + 7)));
    row += InputColumns * sizeof(float);
  }
}
#endif

void write_float_rows(const RowWords& codes, std::uint8_t rights, unsigned char* out) {
#ifdef KELVARN_AVX2_ROWS
  // Whether the processor has them, asked once: a constant for the life of the process.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    write_float_rows_avx2(codes, rights, out);
    return;
  }
#endif
  write_rows_of<float>(codes, rights, out);
}

// Bytes are written two frames at a time: for every byte of a row's codes (frame 2k's code in its low nibble,
// frame 2k + 1's in its high one) the 26 values of both, padded to 32; and for the last two frames the row's end,
// 26 values and the two castling columns, for each right.
constexpr std::array<std::array<std::uint8_t, 32>, 256> pair_rows() {
  std::array<std::array<std::uint8_t, 32>, 256> rows{};
  for (std::size_t pair = 0; pair < 256; ++pair) {
    if (const std::size_t low = pair & 15; low != 0 && low <= FramePlanes) rows[pair][low - 1] = 1;
    if (const std::size_t high = pair >> 4; high != 0 && high <= FramePlanes) rows[pair][FramePlanes + high - 1] = 1;
  }
  return rows;
}
inline constexpr auto PairRows = pair_rows();
constexpr std::array<std::array<std::array<std::uint8_t, 32>, 2>, 256> pair_ends() {
  std::array<std::array<std::array<std::uint8_t, 32>, 2>, 256> ends{};
  for (std::size_t pair = 0; pair < 256; ++pair) {
    for (std::size_t right = 0; right < 2; ++right) {
      ends[pair][right] = PairRows[pair];
      ends[pair][right][2 * FramePlanes] = ends[pair][right][2 * FramePlanes + 1] = static_cast<std::uint8_t>(right);
    }
  }
  return ends;
}
inline constexpr auto PairEnds = pair_ends();

void write_byte_rows(const RowWords& codes, std::uint8_t rights, unsigned char* row) {
  for (int r = 0; r < InputRows; ++r) {
    const std::uint32_t words = codes[static_cast<std::size_t>(r)];
#pragma GCC unroll 4
    for (int k = 0; k < InputFrames / 2 - 1; ++k) {
      std::memcpy(row + 2 * FramePlanes * k, PairRows[(words >> (8 * k)) & 0xFF].data(), 32);
    }
    const unsigned right = r == 0 ? (rights & KingSide) != 0 : r == 1 ? (rights & QueenSide) != 0 : 0;
    std::memcpy(row + 2 * FramePlanes * (InputFrames / 2 - 1), PairEnds[words >> 24][right].data(),
                2 * FramePlanes + 2);
    row += InputColumns;
  }
}

template <typename Value, typename RowCodes>
void write_rows(std::uint8_t rights, void* out, RowCodes&& row_codes) {
  RowWords codes;
  for (int r = 0; r < InputRows; ++r) codes[static_cast<std::size_t>(r)] = row_codes(r);
  if constexpr (sizeof(Value) == 1) {
    write_byte_rows(codes, rights, static_cast<unsigned char*>(out));
  } else {
    write_float_rows(codes, rights, static_cast<unsigned char*>(out));
  }
}

// Writes the eight frames and the castling rights of the side to move.  Frames made from positions go through
// write_rows; with caller-supplied frames every frame row is a copy of 13 values: the row of its code, or the
// caller's.  The caller's memory need not be aligned for the values, so everything is copied in as bytes.
template <typename Value>
void write_frames(const Position& position, const std::array<InputFrame, InputFrames>& frames, bool any_exact,
                  void* out) {
  using Row = std::array<Value, FramePlanes>;
  const std::uint8_t rights = position.castling[position.side_to_move];
  if (!any_exact) {
    write_rows<Value>(rights, out, [&frames](int r) {
      std::uint32_t codes = 0;
      for (std::size_t j = 0; j < frames.size(); ++j) {
        codes |= std::uint32_t{frames[j].codes[static_cast<std::size_t>(r)]} << (4 * j);
      }
      return codes;
    });
    return;
  }
  const Value king_side = rights & KingSide ? Value{1} : Value{0};
  const Value queen_side = rights & QueenSide ? Value{1} : Value{0};
  using Flags = std::array<Value, CastlingColumns>;
  const Flags no_flags{};
  const Flags king_side_flags{king_side, king_side}, queen_side_flags{queen_side, queen_side};
  auto* const bytes = static_cast<unsigned char*>(out);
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
  return padded_frames(history, [&](int source, InputFrame& frame) {
    const bool same = known && !history.exact(source) && history.mover(source) == position.side_to_move;
    frame.codes = row_codes(same ? (*known)[source] : own_frame(position, history, source, rules));
  });
}

// The frame of the position as `viewer` saw it: the position itself for its mover, and for the other side the
// placement with that side to move and no en-passant capture, as History::position gives it.
PackedFrame frame_seen_by(const Position& position, Side viewer, Rules rules) {
  if (viewer == position.side_to_move) return make_frame(position, rules);
  return make_frame(Placement::of(position).position(viewer, false), rules);
}

}  // namespace

void InputViews::push_codes(const PackedFrame& white_view, const PackedFrame& black_view, Side mover) {
  const RowCodes white = row_codes(white_view), black = row_codes(black_view);
  for (std::size_t r = 0; r < InputRows; ++r) {
    rows_[White][r] = (rows_[White][r] >> 4) | std::uint32_t{white[r]} << 28;
    rows_[Black][r] = (rows_[Black][r] >> 4) | std::uint32_t{black[r]} << 28;
  }
  black_movers_ = (black_movers_ >> 4) | (mover == Black ? 0xF0000000u : 0u);
}

void InputViews::push(const Position& position, Rules rules) {
  push_codes(frame_seen_by(position, White, rules), frame_seen_by(position, Black, rules), position.side_to_move);
}

void InputViews::assign(const History& history, Rules rules) {
  // Pushing the oldest frame eight times fills the front with it, as the input repeats it.
  for (int i = 0, pushes = InputFrames - history.size(); i < history.size(); ++i) {
    PackedFrame views[2] = {UnseenFrame, UnseenFrame};
    if (!history.exact(i)) {
      for (const Side viewer : {White, Black}) views[viewer] = make_frame(history.position(i, viewer), rules);
    }
    for (int copy = 0; copy <= (i == 0 ? pushes : 0); ++copy) push_codes(views[White], views[Black], history.mover(i));
  }
}

void write_input(const Position& position, const InputViews& views, void* out) {
  write_rows<float>(position.castling[position.side_to_move], out, [&views](int r) { return views.game_row(r); });
}

void write_input_bytes(const Position& position, const InputViews& views, void* out) {
  write_rows<std::uint8_t>(position.castling[position.side_to_move], out,
                           [&views](int r) { return views.game_row(r); });
}

void write_own_input(const Position& position, const InputViews& views, void* out) {
  const Side viewer = position.side_to_move;
  write_rows<float>(position.castling[viewer], out, [&views, viewer](int r) { return views.own_row(viewer, r); });
}

void write_own_input_bytes(const Position& position, const InputViews& views, void* out) {
  const Side viewer = position.side_to_move;
  write_rows<std::uint8_t>(position.castling[viewer], out,
                           [&views, viewer](int r) { return views.own_row(viewer, r); });
}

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
