// Squares, square sets and the attack geometry of the pieces.
//
// A square is a number 0..63: rank * 8 + file, so a1 = 0, h1 = 7, a8 = 56, h8 = 63.  A square set is a 64-bit
// mask with bit s for square s.  Every table here is computed at compile time; the sliding pieces use the
// "obstruction difference" trick on four precomputed lines per square, which needs no large tables and no
// processor-specific instructions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>

namespace kelvarn {

using Square = int;
using SquareSet = std::uint64_t;

enum Side : std::uint8_t { White = 0, Black = 1 };
enum PieceKind : std::uint8_t { Pawn = 0, Knight, Bishop, Rook, Queen, King, NoPiece };

constexpr Side opponent(Side side) { return side == White ? Black : White; }

constexpr int file_of(Square s) { return s & 7; }
constexpr int rank_of(Square s) { return s >> 3; }
constexpr Square make_square(int file, int rank) { return rank * 8 + file; }
constexpr bool on_board(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

constexpr SquareSet square_bit(Square s) { return SquareSet{1} << s; }
constexpr bool contains(SquareSet set, Square s) { return ((set >> s) & 1) != 0; }
// Without a popcount instruction in the baseline x86-64 target these two are cheaper than counting.
constexpr bool single_square(SquareSet set) { return set != 0 && (set & (set - 1)) == 0; }
constexpr bool several_squares(SquareSet set) { return (set & (set - 1)) != 0; }
constexpr Square lowest(SquareSet set) { return std::countr_zero(set); }

// The number of squares in a set.  std::popcount compiles to a library call there; this is the same bit-parallel
// count, inlined.
constexpr unsigned square_count(SquareSet set) {
  set -= (set >> 1) & 0x5555555555555555ULL;
  set = (set & 0x3333333333333333ULL) + ((set >> 2) & 0x3333333333333333ULL);
  set = (set + (set >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((set * 0x0101010101010101ULL) >> 56);
}

// Removes and returns the lowest square of a non-empty set; iterating with it visits squares in ascending order.
constexpr Square pop_lowest(SquareSet& set) {
  const Square s = std::countr_zero(set);
  set &= set - 1;
  return s;
}

constexpr SquareSet FileA = 0x0101010101010101ULL;
constexpr SquareSet FileH = FileA << 7;
constexpr SquareSet Rank1 = 0xFFULL;
constexpr SquareSet rank_set(int rank) { return Rank1 << (8 * rank); }

// The rank a side's king and rooks start on.
constexpr int back_rank(Side side) { return side == White ? 0 : 7; }

// The one or two squares beside s on its rank: where a pawn stands that can capture a pawn on s en passant.
constexpr SquareSet squares_beside(Square s) {
  const SquareSet b = square_bit(s);
  return ((b & ~FileA) >> 1) | ((b & ~FileH) << 1);
}

// The board as a side sees it: White as it is, Black with the ranks mirrored, square s seen as s ^ BlackMirror
// (a8 as a1).  Mirroring twice gives the square back, so the same rule turns a seen square into the board's.
inline constexpr Square BlackMirror = 56;
constexpr Square oriented(Square s, Side viewer) { return viewer == White ? s : s ^ BlackMirror; }
// Mirrors ranks (oriented() for every member): the view of the board from Black's side.
constexpr SquareSet flip_ranks(SquareSet set) { return __builtin_bswap64(set); }

namespace detail {

struct Step {
  int file, rank;
};

constexpr std::array<Step, 8> KnightSteps{{{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}}};
constexpr std::array<Step, 8> KingSteps{{{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}};

template <std::size_t N>
constexpr std::array<SquareSet, 64> leaper_table(const std::array<Step, N>& steps) {
  std::array<SquareSet, 64> table{};
  for (Square s = 0; s < 64; ++s) {
    for (const Step step : steps) {
      const int f = file_of(s) + step.file, r = rank_of(s) + step.rank;
      if (on_board(f, r)) table[static_cast<std::size_t>(s)] |= square_bit(make_square(f, r));
    }
  }
  return table;
}

constexpr std::array<std::array<SquareSet, 64>, 2> pawn_capture_table() {
  std::array<std::array<SquareSet, 64>, 2> table{};
  for (Square s = 0; s < 64; ++s) {
    for (const int df : {-1, 1}) {
      const int f = file_of(s) + df;
      if (on_board(f, rank_of(s) + 1)) table[White][static_cast<std::size_t>(s)] |= square_bit(make_square(f, rank_of(s) + 1));
      if (on_board(f, rank_of(s) - 1)) table[Black][static_cast<std::size_t>(s)] |= square_bit(make_square(f, rank_of(s) - 1));
    }
  }
  return table;
}

// The squares of a ray from s (s excluded) to the edge of the board.
constexpr SquareSet ray(Square s, Step step) {
  SquareSet set = 0;
  for (int f = file_of(s) + step.file, r = rank_of(s) + step.rank; on_board(f, r); f += step.file, r += step.rank) {
    set |= square_bit(make_square(f, r));
  }
  return set;
}

// One line through a square, split into the squares below and above it (the square itself excluded).
struct LineMasks {
  SquareSet lower, upper, both;
};

enum LineKind { FileLine, RankLine, DiagonalLine, AntiDiagonalLine };

constexpr std::array<std::array<LineMasks, 4>, 64> line_mask_table() {
  constexpr std::array<Step, 4> directions{{{0, 1}, {1, 0}, {1, 1}, {1, -1}}};
  std::array<std::array<LineMasks, 4>, 64> table{};
  for (Square s = 0; s < 64; ++s) {
    for (std::size_t d = 0; d < 4; ++d) {
      const Step step = directions[d];
      const SquareSet both = ray(s, step) | ray(s, Step{-step.file, -step.rank});
      const SquareSet below = square_bit(s) - 1;
      table[static_cast<std::size_t>(s)][d] = LineMasks{both & below, both & ~below & ~square_bit(s), both};
    }
  }
  return table;
}

struct LineTables {
  std::array<std::array<SquareSet, 64>, 64> between{};  // strictly between a and b on a shared line
  std::array<std::array<SquareSet, 64>, 64> line{};     // the whole line through a and b, edge to edge
};

constexpr LineTables line_tables() {
  LineTables tables{};
  for (Square a = 0; a < 64; ++a) {
    for (const Step step : KingSteps) {
      SquareSet passed = 0;
      const SquareSet whole = ray(a, step) | ray(a, Step{-step.file, -step.rank}) | square_bit(a);
      for (int f = file_of(a) + step.file, r = rank_of(a) + step.rank; on_board(f, r); f += step.file, r += step.rank) {
        const auto b = static_cast<std::size_t>(make_square(f, r));
        tables.between[static_cast<std::size_t>(a)][b] = passed;
        tables.line[static_cast<std::size_t>(a)][b] = whole;
        passed |= square_bit(make_square(f, r));
      }
    }
  }
  return tables;
}

}  // namespace detail

inline constexpr std::array<SquareSet, 64> KnightAttacks = detail::leaper_table(detail::KnightSteps);
inline constexpr std::array<SquareSet, 64> KingAttacks = detail::leaper_table(detail::KingSteps);
// PawnAttacks[side][s]: the one or two squares diagonally forward of s for a pawn of that side.
inline constexpr std::array<std::array<SquareSet, 64>, 2> PawnAttacks = detail::pawn_capture_table();
inline constexpr std::array<std::array<detail::LineMasks, 4>, 64> LineMaskTable = detail::line_mask_table();
inline constexpr detail::LineTables LineTable = detail::line_tables();

constexpr SquareSet knight_attacks(Square s) { return KnightAttacks[static_cast<std::size_t>(s)]; }
constexpr SquareSet king_attacks(Square s) { return KingAttacks[static_cast<std::size_t>(s)]; }
constexpr SquareSet pawn_attacks(Side side, Square s) { return PawnAttacks[side][static_cast<std::size_t>(s)]; }

// The squares strictly between a and b on their shared rank, file or diagonal; empty when they share none.
constexpr SquareSet between(Square a, Square b) {
  return LineTable.between[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
}

// The whole rank, file or diagonal through a and b, a and b included; empty when they share none.
constexpr SquareSet line(Square a, Square b) {
  return LineTable.line[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
}

// The squares one line of a slider reaches from its square: every square up to and including the first occupied
// one on each side.  The highest blocker below and the lowest blocker above bound the reach; subtracting the one
// from the other sets exactly the bits in between.
constexpr SquareSet line_attacks(SquareSet occupied, const detail::LineMasks& masks) {
  const SquareSet lower = masks.lower & occupied;
  const SquareSet upper = masks.upper & occupied;
  const SquareSet highest_lower = std::bit_floor(lower | 1);
  return masks.both & (upper ^ (upper - highest_lower));
}

constexpr SquareSet bishop_attacks(Square s, SquareSet occupied) {
  const auto& masks = LineMaskTable[static_cast<std::size_t>(s)];
  return line_attacks(occupied, masks[detail::DiagonalLine]) | line_attacks(occupied, masks[detail::AntiDiagonalLine]);
}

constexpr SquareSet rook_attacks(Square s, SquareSet occupied) {
  const auto& masks = LineMaskTable[static_cast<std::size_t>(s)];
  return line_attacks(occupied, masks[detail::FileLine]) | line_attacks(occupied, masks[detail::RankLine]);
}

constexpr SquareSet queen_attacks(Square s, SquareSet occupied) {
  return bishop_attacks(s, occupied) | rook_attacks(s, occupied);
}

// Reach on an empty board: the squares that share a diagonal (or a rank or file) with s.
constexpr SquareSet bishop_lines(Square s) {
  const auto& masks = LineMaskTable[static_cast<std::size_t>(s)];
  return masks[detail::DiagonalLine].both | masks[detail::AntiDiagonalLine].both;
}
constexpr SquareSet rook_lines(Square s) {
  const auto& masks = LineMaskTable[static_cast<std::size_t>(s)];
  return masks[detail::FileLine].both | masks[detail::RankLine].both;
}

// Whole-set attack sets: the union of the attacks of every piece in the set, computed with shifts and no loop,
// for when only the union matters (what a side sees).
template <int Step>
constexpr SquareSet shifted(SquareSet set) {
  if constexpr (Step > 0) {
    return set << Step;
  } else {
    return set >> -Step;
  }
}

// The squares a step of Step reaches from the set without wrapping around the board's edge.
template <int Step>
constexpr SquareSet step_all(SquareSet set) {
  constexpr int file_step = ((Step % 8) + 8 + 4) % 8 - 4;  // -1, 0 or +1 for the slider and king steps
  constexpr SquareSet arrival = file_step > 0 ? ~FileA : file_step < 0 ? ~FileH : ~SquareSet{0};
  return shifted<Step>(set) & arrival;
}

// Kogge-Stone fill: each slider runs along Step over empty squares, and the squares reached, the first occupied
// one included, are returned.
template <int Step>
constexpr SquareSet slide_all(SquareSet sliders, SquareSet empty) {
  constexpr int file_step = ((Step % 8) + 8 + 4) % 8 - 4;
  constexpr SquareSet arrival = file_step > 0 ? ~FileA : file_step < 0 ? ~FileH : ~SquareSet{0};
  SquareSet through = empty & arrival;
  sliders |= through & shifted<Step>(sliders);
  through &= shifted<Step>(through);
  sliders |= through & shifted<2 * Step>(sliders);
  through &= shifted<2 * Step>(through);
  sliders |= through & shifted<4 * Step>(sliders);
  return step_all<Step>(sliders);
}

constexpr SquareSet diagonal_attacks_all(SquareSet sliders, SquareSet occupied) {
  const SquareSet empty = ~occupied;
  return slide_all<9>(sliders, empty) | slide_all<7>(sliders, empty) | slide_all<-7>(sliders, empty) |
         slide_all<-9>(sliders, empty);
}

constexpr SquareSet straight_attacks_all(SquareSet sliders, SquareSet occupied) {
  const SquareSet empty = ~occupied;
  return slide_all<8>(sliders, empty) | slide_all<-8>(sliders, empty) | slide_all<1>(sliders, empty) |
         slide_all<-1>(sliders, empty);
}

constexpr SquareSet knight_attacks_all(SquareSet knights) {
  const SquareSet one = ((knights << 1) & ~FileA) | ((knights >> 1) & ~FileH);
  const SquareSet two = ((knights << 2) & ~(FileA | (FileA << 1))) | ((knights >> 2) & ~(FileH | (FileH >> 1)));
  return (one << 16) | (one >> 16) | (two << 8) | (two >> 8);
}

constexpr SquareSet king_attacks_all(SquareSet kings) {
  const SquareSet sideways = step_all<1>(kings) | step_all<-1>(kings);
  const SquareSet row = kings | sideways;
  return sideways | (row << 8) | (row >> 8);
}

static_assert(knight_attacks(0) == (square_bit(10) | square_bit(17)));
static_assert(pawn_attacks(White, 63) == 0 && pawn_attacks(Black, 0) == 0, "no capture squares off the board");
static_assert(rook_attacks(0, square_bit(8) | square_bit(4)) == (square_bit(8) | 0x1EULL));
static_assert(bishop_attacks(27, 0) == ((0x8040201008040201ULL | 0x0001020408102040ULL) & ~square_bit(27)));
static_assert(between(0, 63) == (0x8040201008040201ULL & ~square_bit(0) & ~square_bit(63)));
static_assert(between(0, 10) == 0 && line(0, 10) == 0);
static_assert(flip_ranks(square_bit(0)) == square_bit(oriented(0, Black)) && oriented(oriented(12, Black), Black) == 12);
static_assert(square_count(0) == 0 && square_count(~SquareSet{0}) == 64 && square_count(0x8000000000000101ULL) == 3);
static_assert(squares_beside(24) == square_bit(25) && squares_beside(39) == square_bit(38));
static_assert(squares_beside(28) == (square_bit(27) | square_bit(29)));
static_assert(bishop_lines(27) == bishop_attacks(27, 0) && rook_lines(27) == rook_attacks(27, 0));

namespace detail {

// The whole-set forms agree with the per-square tables on every square, on an empty and on a crowded board.
constexpr bool whole_set_attacks_agree() {
  constexpr SquareSet crowded = 0x00FF00240000FF00ULL | square_bit(27) | square_bit(45);
  for (Square s = 0; s < 64; ++s) {
    if (knight_attacks_all(square_bit(s)) != knight_attacks(s)) return false;
    if (king_attacks_all(square_bit(s)) != king_attacks(s)) return false;
    for (const SquareSet occupied : {SquareSet{0}, crowded}) {
      if (diagonal_attacks_all(square_bit(s), occupied) != bishop_attacks(s, occupied)) return false;
      if (straight_attacks_all(square_bit(s), occupied) != rook_attacks(s, occupied)) return false;
    }
  }
  return true;
}
static_assert(whole_set_attacks_agree());

}  // namespace detail

// Bit i of a byte moved to byte i (in memory order) of a 64-bit word: eight squares' bits as eight bytes.
constexpr std::array<std::uint64_t, 256> spread_bits() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned at = std::endian::native == std::endian::little ? bit : 7 - bit;
      if ((byte >> bit) & 1) table[byte] |= std::uint64_t{1} << (8 * at);
    }
  }
  return table;
}
inline constexpr auto SpreadBits = spread_bits();

}  // namespace kelvarn
