#include "observation/input.h"

#include "rules/cpu.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kelvarn {
namespace {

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
      eight |= SpreadBits[(frame.code_bits[i] >> (8 * group)) & 0xFF] << i;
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
// ---- The input as a stream of 32-byte vectors, on processors with AVX2 ----------------------------------------
//
// The rows of an input lie end to end, so the input is one run of 32-byte vectors, and their layout repeats every
// 1,696 bytes (16 rows of bytes, 4 rows of float32), 53 vectors.  A vector covers one or two rows: it is made from
// those rows' codes (eight a row, one a frame) with one shuffle, which puts each value's frame code where the value
// goes, one compare with each value's plane + 1, all ones where they match, and an and with the value 1.  So every
// byte of the input is written once, by a store of whole vectors, without a table lookup for each frame row.  The
// castling columns come out 0 and are set afterwards in the two rows that hold them.
inline constexpr int StreamPeriodBytes = 1696;
inline constexpr int StreamVectors = StreamPeriodBytes / 32;
static_assert(StreamPeriodBytes % InputColumns == 0 && StreamPeriodBytes % (InputColumns * 4) == 0);
static_assert(StreamPeriodBytes % 32 == 0 && InputValues % StreamPeriodBytes == 0);

// For one vector of the period: the first of the (one or two) rows it covers, and for each of its bytes the byte
// of those rows' codes to pick (8 * row + frame, or 0x80 for a zero) and the value the pick must equal.  For float32
// only the lowest byte of each value picks a code; the value's other bytes pick zeros, and the compare is of whole
// 32-bit values.  The castling columns pick zeros and expect 0xFF, which no code is.
struct alignas(32) VectorPattern {
  std::array<std::uint8_t, 32> pick{};
  std::array<std::uint8_t, 32> plane{};
  int row = 0;
};

template <typename Value>
constexpr std::array<VectorPattern, StreamVectors> stream_patterns() {
  constexpr int size = sizeof(Value), row_bytes = InputColumns * size;
  std::array<VectorPattern, StreamVectors> patterns{};
  for (int k = 0; k < StreamVectors; ++k) {
    VectorPattern& pattern = patterns[static_cast<std::size_t>(k)];
    pattern.row = 32 * k / row_bytes;
    for (int b = 0; b < 32; b += size) {
      const int at = 32 * k + b, row = at / row_bytes - pattern.row, column = at % row_bytes / size;
      for (int i = 0; i < size; ++i) pattern.pick[static_cast<std::size_t>(b + i)] = 0x80;
      const auto lowest = static_cast<std::size_t>(b);
      if (column < CastlingColumn) {
        pattern.pick[lowest] = static_cast<std::uint8_t>(8 * row + column / FramePlanes);
        pattern.plane[lowest] = static_cast<std::uint8_t>(1 + column % FramePlanes);
      } else {
        pattern.plane[lowest] = 0xFF;
      }
    }
  }
  return patterns;
}
template <typename Value>
inline constexpr auto StreamPatterns = stream_patterns<Value>();

// Row r's eight codes at bytes 8r .. 8r + 7 of `out`, frame j's at 8r + j (and 16 zero bytes after the last row,
// which the last vector's two-row window reads past).
__attribute__((target("avx2"))) inline void spread_codes(const RowWords& codes, std::uint8_t* out) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (int k = 0; k < InputRows / 8; ++k) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes.data() + 8 * k));
    const __m256i low = _mm256_and_si256(words, nibble);                         // frames 0, 2, 4, 6
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(words, 4), nibble);  // frames 1, 3, 5, 7
    const __m256i first = _mm256_unpacklo_epi8(low, high);                        // rows 0, 1 | rows 4, 5
    const __m256i second = _mm256_unpackhi_epi8(low, high);                       // rows 2, 3 | rows 6, 7
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 64 * k), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 64 * k + 32),
                       _mm256_permute2x128_si256(first, second, 0x31));
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * InputRows), _mm_setzero_si128());
}

template <typename Value, std::size_t K>
__attribute__((target("avx2"), always_inline)) inline void write_vector(const std::uint8_t* codes, __m256i one,
                                                                      unsigned char* out) {
  constexpr const VectorPattern& pattern = StreamPatterns<Value>[K];
  const __m256i window =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 8 * pattern.row)));
  const __m256i picked =
      _mm256_shuffle_epi8(window, _mm256_load_si256(reinterpret_cast<const __m256i*>(pattern.pick.data())));
  const __m256i plane = _mm256_load_si256(reinterpret_cast<const __m256i*>(pattern.plane.data()));
  const __m256i match = sizeof(Value) == 1 ? _mm256_cmpeq_epi8(picked, plane) : _mm256_cmpeq_epi32(picked, plane);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * K), _mm256_and_si256(match, one));
}

template <typename Value, std::size_t... K>
__attribute__((target("avx2"), always_inline)) inline void write_period(const std::uint8_t* codes, __m256i one,
                                                                      unsigned char* out, std::index_sequence<K...>) {
  (write_vector<Value, K>(codes, one, out), ...);
}

template <typename Value>
__attribute__((target("avx2"))) void write_stream_avx2(const RowWords& codes, std::uint8_t rights,
                                                      unsigned char* out) {
  alignas(32) std::uint8_t spread[8 * InputRows + 16];
  spread_codes(codes, spread);
  const __m256i one = sizeof(Value) == 1 ? _mm256_set1_epi8(1) : _mm256_set1_epi32(0x3F800000);  // 1.0f
  constexpr int period_rows = StreamPeriodBytes / (InputColumns * static_cast<int>(sizeof(Value)));
  for (int p = 0; p < InputRows / period_rows; ++p) {
    write_period<Value>(spread + 8 * period_rows * p, one, out + StreamPeriodBytes * p,
                        std::make_index_sequence<StreamVectors>{});
  }
  const std::array<Value, CastlingColumns> king_side{Value{1}, Value{1}}, queen_side{Value{1}, Value{1}};
  if (rights & KingSide) std::memcpy(out + CastlingColumn * sizeof(Value), king_side.data(), sizeof king_side);
  if (rights & QueenSide) {
    std::memcpy(out + (InputColumns + CastlingColumn) * sizeof(Value), queen_side.data(), sizeof queen_side);
  }
}

#endif

void write_float_rows(const RowWords& codes, std::uint8_t rights, unsigned char* out) {
#ifdef KELVARN_AVX2_ROWS
  if (has_avx2()) {
    write_stream_avx2<float>(codes, rights, out);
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
#ifdef KELVARN_AVX2_ROWS
  if (has_avx2()) {
    write_stream_avx2<std::uint8_t>(codes, rights, row);
    return;
  }
#endif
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
// placement with that side to move, no en-passant capture and no castling rights, as History::position gives it.
PackedFrame frame_seen_by(const Position& position, Side viewer, Rules rules) {
  if (viewer == position.side_to_move) return make_frame(position, rules);
  Position placed = position;
  placed.side_to_move = viewer;
  placed.en_passant = NoSquare;
  placed.castling = {};
  placed.checkers = placed.line_blockers = 0;
  return make_frame(placed, rules);
}

using Rows = std::array<std::uint32_t, InputRows>;

// Shifts every row's codes by a frame and puts the frame's codes in as the newest.
void push_rows(const PackedFrame& frame, Rows& rows) {
  const RowCodes codes = row_codes(frame);
  for (std::size_t r = 0; r < InputRows; ++r) rows[r] = (rows[r] >> 4) | std::uint32_t{codes[r]} << 28;
}

#ifdef KELVARN_AVX2_ROWS
// The rows' codes of four square sets (bit i of each row's code in set i), 32 rows a vector: each set's bytes are
// spread over the rows they hold (byte k of the set to rows 8k .. 8k + 7), each row's bit picked and tested.
__attribute__((target("avx2"))) inline void frame_codes(const PackedFrame& frame, __m256i& low, __m256i& high) {
  const __m256i spread_low = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                              2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i spread_high = _mm256_add_epi8(spread_low, _mm256_set1_epi8(4));
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  low = high = _mm256_setzero_si256();
  for (std::size_t i = 0; i < frame.code_bits.size(); ++i) {
    const __m256i set = _mm256_set1_epi64x(static_cast<long long>(frame.code_bits[i]));
    const __m256i code_bit = _mm256_set1_epi8(static_cast<char>(1 << i));
    const __m256i low_rows = _mm256_and_si256(_mm256_shuffle_epi8(set, spread_low), bits);
    const __m256i high_rows = _mm256_and_si256(_mm256_shuffle_epi8(set, spread_high), bits);
    low = _mm256_or_si256(low, _mm256_and_si256(_mm256_cmpeq_epi8(low_rows, bits), code_bit));
    high = _mm256_or_si256(high, _mm256_and_si256(_mm256_cmpeq_epi8(high_rows, bits), code_bit));
  }
}

// Eight rows' words shifted by a frame, with the eight codes of the low half of `codes` as the newest.
__attribute__((target("avx2"))) inline void push_eight(std::uint32_t* words, __m128i codes) {
  const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
  const __m256i newest = _mm256_slli_epi32(_mm256_cvtepu8_epi32(codes), 28);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), _mm256_or_si256(_mm256_srli_epi32(old, 4), newest));
}

__attribute__((target("avx2"))) void push_rows_avx2(const PackedFrame& frame, Rows& rows) {
  __m256i low, high;
  frame_codes(frame, low, high);
  for (int half = 0; half < 2; ++half) {
    const __m256i codes = half == 0 ? low : high;
    std::uint32_t* words = rows.data() + 32 * half;
    const __m128i first = _mm256_castsi256_si128(codes), second = _mm256_extracti128_si256(codes, 1);
    push_eight(words, first);
    push_eight(words + 8, _mm_srli_si128(first, 8));
    push_eight(words + 16, second);
    push_eight(words + 24, _mm_srli_si128(second, 8));
  }
}
#endif

}  // namespace

void InputViews::push_codes(const PackedFrame& white_view, const PackedFrame& black_view, Side mover) {
#ifdef KELVARN_AVX2_ROWS
  if (has_avx2()) {
    push_rows_avx2(white_view, rows_[White]);
    push_rows_avx2(black_view, rows_[Black]);
  } else
#endif
  {
    push_rows(white_view, rows_[White]);
    push_rows(black_view, rows_[Black]);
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
