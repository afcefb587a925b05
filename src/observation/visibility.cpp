#include <array>

#include "observation/frame.h"

namespace kelvarn {

SquareSet visible_squares(const Position& position) {
  const Side mover = position.side_to_move;
  const SquareSet occupied = position.occupied;
  SquareSet seen = position.side_sets[mover];

  // Pawns see their capture squares and the square ahead, whatever stands there, and from the start rank the
  // square two ahead when the one in between is empty.  Whole-set shifts drop whatever would leave the board.
  const SquareSet pawns = position.pieces(mover, Pawn);
  if (mover == White) {
    const SquareSet ahead = pawns << 8;
    seen |= ahead | ((pawns & ~FileA) << 7) | ((pawns & ~FileH) << 9);
    seen |= (ahead & ~occupied & rank_set(2)) << 8;
  } else {
    const SquareSet ahead = pawns >> 8;
    seen |= ahead | ((pawns & ~FileA) >> 9) | ((pawns & ~FileH) >> 7);
    seen |= (ahead & ~occupied & rank_set(5)) >> 8;
  }
  for (SquareSet set = position.pieces(mover, Knight); set;) seen |= knight_attacks(pop_lowest(set));
  for (SquareSet set = position.pieces(mover, Bishop, Queen); set;) seen |= bishop_attacks(pop_lowest(set), occupied);
  for (SquareSet set = position.pieces(mover, Rook, Queen); set;) seen |= rook_attacks(pop_lowest(set), occupied);
  for (SquareSet set = position.pieces(mover, King); set;) seen |= king_attacks(pop_lowest(set));
  return seen;
}

namespace {

// Spreads the eight bits of a byte to the low bit of eight nibbles.
constexpr std::array<std::uint32_t, 256> NibbleSpread = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    for (std::uint32_t bit = 0; bit < 8; ++bit) table[byte] |= ((byte >> bit) & 1u) << (4 * bit);
  }
  return table;
}();

constexpr std::uint64_t spread16(std::uint64_t bits) {
  return NibbleSpread[bits & 0xFF] | (std::uint64_t{NibbleSpread[(bits >> 8) & 0xFF]} << 32);
}

}  // namespace

PackedFrame make_frame(const Position& position) {
  const Side mover = position.side_to_move, other = opponent(mover);
  const SquareSet visible = visible_squares(position);

  // code_bits[i] holds the squares whose row code has bit i set.
  std::array<SquareSet, 4> code_bits{};
  const auto add = [&code_bits](SquareSet squares, int code) {
    for (std::size_t i = 0; i < code_bits.size(); ++i) {
      if ((code >> i) & 1) code_bits[i] |= squares;
    }
  };
  for (int kind = Pawn; kind <= King; ++kind) {
    // The mover's own pieces always stand on visible squares.
    add(position.pieces(mover, static_cast<PieceKind>(kind)), 1 + kind);
    add(position.pieces(other, static_cast<PieceKind>(kind)) & visible, 7 + kind);
  }
  add(~visible, 1 + HiddenPlane);

  PackedFrame frame;
  for (std::size_t word = 0; word < frame.codes.size(); ++word) {
    std::uint64_t codes = 0;
    for (std::size_t i = 0; i < code_bits.size(); ++i) {
      const SquareSet oriented = mover == White ? code_bits[i] : flip_ranks(code_bits[i]);
      codes |= spread16(oriented >> (16 * word)) << i;
    }
    frame.codes[word] = codes;
  }
  return frame;
}

History::History(const History& other)
    : packed_(other.packed_),
      exact_(other.exact_ ? std::make_unique<std::array<ExactFrame, Capacity>>(*other.exact_) : nullptr),
      head_(other.head_),
      size_(other.size_),
      exact_slots_(other.exact_slots_) {}

History& History::operator=(const History& other) {
  if (this != &other) *this = History(other);
  return *this;
}

void History::push_exact(const ExactFrame& frame) {
  if (!exact_) exact_ = std::make_unique<std::array<ExactFrame, Capacity>>();
  const int slot = next_slot();
  (*exact_)[static_cast<std::size_t>(slot)] = frame;
  exact_slots_ = static_cast<std::uint8_t>(exact_slots_ | (1u << slot));
}

}  // namespace kelvarn
