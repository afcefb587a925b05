/*
 * Works out which squares a side sees and packs what stands there into 4-bit codes. A Position
 * goes through visible_squares to frame_with, which codes the pieces, hides the rest and turns the
 * board for Black. Frames kept in a History take the same path once Placement::position has
 * rebuilt a Position from the stored sets. The rest is the copying of a History and its storage
 * for exact frames, allocated only when needed.
 */
#include <array>

#include "game/splitmix64.h"
#include "observation/frame.h"

#include "rules/attacks.h"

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
    // Without the file masks a capture would wrap round the board: a pawn on 8 (a2) shifted by 7
    // lands on 15 (h2).
    seen |= ahead | ((pawns & ~FileA) << 7) | ((pawns & ~FileH) << 9);
    // A pawn on 12 (e2) has 20 ahead, on rank index 2; if 20 is empty, 28 is seen too. Pawns from
    // other ranks fall outside the mask.
    seen |= (ahead & ~occupied & rank_set(2)) << 8;
  } else {
    const SquareSet ahead = pawns >> 8;
    seen |= ahead | ((pawns & ~FileA) >> 9) | ((pawns & ~FileH) >> 7);
    seen |= (ahead & ~occupied & rank_set(5)) >> 8;
  }
  seen |= knight_attacks_all(position.pieces(mover, Knight));
  seen |= slider_attacks_all(position.pieces(mover, Bishop, Queen), position.pieces(mover, Rook, Queen), occupied);
  seen |= king_attacks_all(position.pieces(mover, King));
  return seen;
}

SquareSet visible_squares(const Position& position, Rules rules) {
  if (rules == Rules::Kelvarn) return visible_squares(position);
  return position.side_sets[position.side_to_move] | pseudo_legal_reach(position);
}

namespace {

PackedFrame frame_with(const Position& position, SquareSet visible) {
  const Side mover = position.side_to_move, other = opponent(mover);

  PackedFrame frame;
  // ORs a code into the four sets, so a square may be given only one code. An opposing knight has
  // 1 + 6 + 1 = 8, which sets bit 3 alone.
  const auto add = [&frame](SquareSet squares, int code) {
    for (std::size_t i = 0; i < frame.code_bits.size(); ++i) {
      if ((code >> i) & 1) frame.code_bits[i] |= squares;
    }
  };
  for (int kind = Pawn; kind <= King; ++kind) {
    // The mover's own pieces always stand on visible squares.
    add(position.pieces(mover, static_cast<PieceKind>(kind)), 1 + OwnPiecePlanes + kind);
    // Masked so that a hidden piece does not mix its code with the hidden one added below.
    add(position.pieces(other, static_cast<PieceKind>(kind)) & visible, 1 + OpponentPiecePlanes + kind);
  }
  add(~visible, 1 + HiddenPlane);

  // Comes last, because everything above works in board squares; Black's e8 (60) becomes row 4.
  if (mover == Black) {
    for (SquareSet& bits : frame.code_bits) bits = flip_ranks(bits);
  }
  return frame;
}

}  // namespace

PackedFrame make_frame(const Position& position) { return frame_with(position, visible_squares(position)); }

PackedFrame make_frame(const Position& position, Rules rules) {
  return frame_with(position, visible_squares(position, rules));
}

Position Placement::position(Side side_to_move, bool with_en_passant) const {
  Position position;
  const SquareSet occupied = kind_bits[0] | kind_bits[1] | kind_bits[2];
  for (unsigned kind = Pawn; kind <= King; ++kind) {
    SquareSet set = occupied;
    // A rook has kind + 1 = 4, so its set is kind_bits[2] without the squares of the other two.
    for (std::size_t i = 0; i < kind_bits.size(); ++i) set &= (((kind + 1) >> i) & 1) ? kind_bits[i] : ~kind_bits[i];
    position.piece_sets[kind] = set;
  }
  position.side_sets[Black] = black;
  position.side_sets[White] = occupied & ~black;
  position.occupied = occupied;
  const Square passed = en_passant();
  // The marked pawn's 7 matches no kind in the loop, so it is put back here, even when en_passant
  // is to stay unset.
  if (passed != NoSquare) position.piece_sets[Pawn] |= square_bit(passed);
  position.side_to_move = side_to_move;
  position.en_passant = static_cast<std::int8_t>(with_en_passant ? passed : NoSquare);
  return position;
}

PackedFrame view_of(const Position& position, Side player, Rules rules) {
  // What History::position gives for a frame made from this position, without the round trip through its
  // placement: the same pieces, the player to move, no castling rights and no check sets.
  Position seen = position;
  // Must precede the next line, which overwrites the side this test reads.
  if (position.side_to_move != player) seen.en_passant = NoSquare;
  seen.side_to_move = player;
  seen.castling = {NoRights, NoRights};
  seen.checkers = 0;
  seen.line_blockers = 0;
  return make_frame(seen, rules);
}

std::uint64_t frame_key(const PackedFrame& frame) {
  std::uint64_t key = 0;
  // Chaining makes the order of the sets count. The finaliser maps 0 to 0, so without the added
  // Step leading empty sets would leave no trace.
  for (const SquareSet bits : frame.code_bits) key = splitmix64::finalise(key ^ bits) + splitmix64::Step;
  return key;
}

// Copies the ring slot for slot with its head, so the per-slot bits stay valid.
History::History(const History& other)
    : placements_(other.placements_),
      exact_(other.exact_ ? std::make_unique<std::array<ExactFrame, Capacity>>(*other.exact_) : nullptr),
      head_(other.head_),
      size_(other.size_),
      black_to_move_(other.black_to_move_),
      exact_slots_(other.exact_slots_) {}

History& History::operator=(const History& other) {
  // The copy is complete before it is moved in, so a failed allocation leaves this history
  // unchanged.
  if (this != &other) *this = History(other);
  return *this;
}

void History::push_exact(const ExactFrame& frame) {
  // Allocates before next_slot moves the ring, so a throw leaves the queue as it was.
  if (!exact_) exact_ = std::make_unique<std::array<ExactFrame, Capacity>>();
  const int slot = next_slot();
  (*exact_)[static_cast<std::size_t>(slot)] = frame;
  // While this bit is set, the slot's placement and mover bit are leftovers and mean nothing.
  exact_slots_ = static_cast<std::uint8_t>(exact_slots_ | (1u << slot));
}

}  // namespace kelvarn
