/*
 * Answers questions about a position from its bit sets, looking outwards from a king's square to
 * find what attacks it. attackers_of gives the whole set of attackers,
 * add_line_checks_and_blockers deals with sliders alone, and record_checks combines them to refill
 * the sets stored in the position. The acceptance tests change nothing and judge a position as it
 * was read.
 */
#include "rules/position.h"

namespace kelvarn {

bool Position::consistent() const {
  SquareSet kinds = 0;
  // Gathering the kinds seen so far makes a square held by two kinds show up when the second of
  // them is reached.
  for (const SquareSet set : piece_sets) {
    if ((kinds & set) != 0) return false;
    kinds |= set;
  }
  return (side_sets[White] & side_sets[Black]) == 0 && kinds == occupied &&
         (side_sets[White] | side_sets[Black]) == occupied;
}

SquareSet attackers_of(const Position& position, Square s, Side by, SquareSet occupied) {
  const SquareSet diagonal = position.pieces(by, Bishop, Queen);
  const SquareSet straight = position.pieces(by, Rook, Queen);
  // A pawn of `by` attacks s exactly when s's own capture squares, seen as the other side, hold it.
  return (bishop_attacks(s, occupied) & diagonal) | (rook_attacks(s, occupied) & straight) |
         (knight_attacks(s) & position.pieces(by, Knight)) | (pawn_attacks(opponent(by), s) & position.pieces(by, Pawn)) |
         (king_attacks(s) & position.pieces(by, King));
}

void add_line_checks_and_blockers(const Position& position, Square king, Side by, SquareSet& checkers,
                                  SquareSet& line_blockers) {
  // These lines take no account of blockers, so sliders hidden behind pieces are gathered too and
  // sorted by what stands between. With the king on e1 and a rook on e8, a lone piece on e2 is a
  // line blocker; pieces on e2 and e4 together record nothing.
  SquareSet sliders = (bishop_lines(king) & position.pieces(by, Bishop, Queen)) |
                      (rook_lines(king) & position.pieces(by, Rook, Queen));
  while (sliders) {
    const Square s = pop_lowest(sliders);
    const SquareSet blockers = between(s, king) & position.occupied;
    if (blockers == 0) {
      checkers |= square_bit(s);
    } else if (single_square(blockers)) {
      line_blockers |= blockers;
    }
  }
}

bool castling_rights_backed(const Position& position, Side side) {
  const std::uint8_t rights = position.castling[side];
  if (rights == NoRights) return true;
  const int back = back_rank(side);
  if (!contains(position.pieces(side, King), make_square(4, back))) return false;
  const SquareSet rooks = position.pieces(side, Rook);
  if ((rights & KingSide) && !contains(rooks, make_square(7, back))) return false;
  if ((rights & QueenSide) && !contains(rooks, make_square(0, back))) return false;
  return true;
}

bool acceptable_start(const Position& position) {
  const Side mover = position.side_to_move, other = opponent(mover);
  // This comes first because king_square gives NoSquare without a king and the lowest square of
  // several.
  if (!single_square(position.pieces(White, King)) || !single_square(position.pieces(Black, King))) return false;
  const Square king = position.king_square(mover), other_king = position.king_square(other);
  if (contains(king_attacks(king), other_king)) return false;
  if (attackers_of(position, other_king, mover, position.occupied) != 0) return false;
  return castling_rights_backed(position, White) && castling_rights_backed(position, Black);
}

bool en_passant_as_read(const Position& position) {
  if (position.en_passant == NoSquare) return true;
  const Side mover = position.side_to_move;
  const Square pawn = position.en_passant;
  // Ranks count from 0: with White to move, a black pawn that went from rank 6 to rank 4
  // qualifies.
  return rank_of(pawn) == (mover == White ? 4 : 3) && contains(position.pieces(opponent(mover), Pawn), pawn) &&
         (squares_beside(pawn) & position.pieces(mover, Pawn)) != 0;
}

void record_checks(Position& position) {
  const Side mover = position.side_to_move, other = opponent(mover);
  const Square king = position.king_square(mover);
  // Cleared before the king test, so a position without a king ends with both sets empty, and
  // because the line search adds to what it is given.
  position.checkers = 0;
  position.line_blockers = 0;
  if (king == NoSquare) return;
  position.checkers = attackers_of(position, king, other, position.occupied);
  add_line_checks_and_blockers(position, king, other, position.checkers, position.line_blockers);
}

}  // namespace kelvarn
