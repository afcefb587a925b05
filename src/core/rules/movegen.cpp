#include "rules/movegen.h"

#include <cassert>
#include <initializer_list>

namespace kelvarn {
namespace {

// Moves are produced in groups: a from-square with its destinations.  Groups come in a fixed order (pawns, the
// en-passant captures, knights, bishops, rooks, queens, king; pinned pieces after the unpinned ones of their kind)
// and each group lists its destinations in ascending square order.
class Generator {
 public:
  Generator(const Position& position, MoveList& list)
      : p_(position),
        list_(list),
        mover_(position.side_to_move),
        other_(opponent(position.side_to_move)),
        own_(position.side_sets[position.side_to_move]),
        targets_(~own_),
        king_(position.king_square(position.side_to_move)),
        pinned_(king_ == NoSquare ? 0 : position.line_blockers & own_) {}

  void run() {
    const SquareSet checkers = king_ == NoSquare ? 0 : p_.checkers;
    if (several_squares(checkers)) {
      king_group(false);
    } else if (checkers) {
      const Square checker = lowest(p_.checkers);
      single_check(between(checker, king_) | square_bit(checker));
    } else {
      not_in_check();
    }
  }

 private:
  void not_in_check() {
    const SquareSet pawns = p_.pieces(mover_, Pawn);
    for (SquareSet set = pawns & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      add_group(s, pawn_destinations(s), on_seventh_rank(s));
    }
    for (SquareSet set = pawns & pinned_; set;) {
      const Square s = pop_lowest(set);
      add_group(s, pawn_destinations(s) & line(king_, s), on_seventh_rank(s));
    }
    en_passant_groups();
    for (SquareSet set = p_.pieces(mover_, Knight) & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      add_group(s, knight_attacks(s) & targets_, false);
    }
    for (const PieceKind kind : {Bishop, Rook, Queen}) {
      const SquareSet pieces = p_.pieces(mover_, kind);
      for (SquareSet set = pieces & ~pinned_; set;) {
        const Square s = pop_lowest(set);
        add_group(s, slider_moves(kind, s) & targets_, false);
      }
      for (SquareSet set = pieces & pinned_; set;) {
        const Square s = pop_lowest(set);
        add_group(s, slider_moves(kind, s) & targets_ & line(king_, s), false);
      }
    }
    king_group(true);
  }

  // Only captures of the checker and steps into its line are left; pinned pieces stay put, apart from the
  // en-passant captures, which have their own exposure test.
  void single_check(SquareSet block_or_capture) {
    for (SquareSet set = p_.pieces(mover_, Pawn) & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      add_group(s, pawn_destinations(s) & block_or_capture, on_seventh_rank(s));
    }
    en_passant_groups();
    for (SquareSet set = p_.pieces(mover_, Knight) & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      add_group(s, knight_attacks(s) & targets_ & block_or_capture, false);
    }
    for (const PieceKind kind : {Bishop, Rook, Queen}) {
      for (SquareSet set = p_.pieces(mover_, kind) & ~pinned_; set;) {
        const Square s = pop_lowest(set);
        add_group(s, slider_moves(kind, s) & targets_ & block_or_capture, false);
      }
    }
    king_group(false);
  }

  SquareSet slider_moves(PieceKind kind, Square s) const {
    switch (kind) {
      case Bishop: return bishop_attacks(s, p_.occupied);
      case Rook: return rook_attacks(s, p_.occupied);
      default: return queen_attacks(s, p_.occupied);
    }
  }

  // Captures onto opposing pieces, the step forward onto an empty square, and from the start rank the double step
  // over two empty squares.  A pawn on the last rank has no square forward.
  SquareSet pawn_destinations(Square s) const {
    SquareSet destinations = pawn_attacks(mover_, s) & p_.side_sets[other_];
    const Square forward = s + forward_step();
    if (forward < 0 || forward > 63 || contains(p_.occupied, forward)) return destinations;
    destinations |= square_bit(forward);
    const int start_rank = mover_ == White ? 1 : 6;
    const Square double_step = forward + forward_step();
    if (rank_of(s) == start_rank && !contains(p_.occupied, double_step)) destinations |= square_bit(double_step);
    return destinations;
  }

  // Captures of the pawn that has just advanced two squares, by the pawns beside it, pinned or not.  A capture is
  // kept only when its destination is empty and, with both pawns gone from their squares, no opposing slider
  // reaches the king along a line.
  void en_passant_groups() {
    if (p_.en_passant == NoSquare) return;
    const Square passed = p_.en_passant;
    const Square destination = passed + forward_step();
    if (destination < 0 || destination > 63 || contains(p_.occupied, destination)) return;
    for (SquareSet set = squares_beside(passed) & p_.pieces(mover_, Pawn); set;) {
      const Square s = pop_lowest(set);
      if (king_ != NoSquare) {
        const SquareSet after = (p_.occupied ^ square_bit(s) ^ square_bit(passed)) | square_bit(destination);
        if ((rook_attacks(king_, after) & p_.pieces(other_, Rook, Queen)) ||
            (bishop_attacks(king_, after) & p_.pieces(other_, Bishop, Queen))) {
          continue;
        }
      }
      add_group(s, square_bit(destination), false);
    }
  }

  // The king's steps onto squares no opposing piece attacks once the king has left its square, and castling when
  // the rights are held, the squares between king and rook are empty and the two squares the king crosses and
  // reaches are not attacked.  The king's own square is not tested: not being in check stands for it.
  void king_group(bool may_castle) {
    if (king_ == NoSquare) return;
    const SquareSet without_king = p_.occupied & ~square_bit(king_);
    const auto attacked = [&](Square s) { return attackers_of(p_, s, other_, without_king) != 0; };
    SquareSet destinations = 0;
    for (SquareSet set = king_attacks(king_) & targets_; set;) {
      const Square s = pop_lowest(set);
      if (!attacked(s)) destinations |= square_bit(s);
    }
    if (may_castle) {
      const std::uint8_t rights = p_.castling[mover_];
      const int back = back_rank(mover_);
      const auto empty = [&](std::initializer_list<int> files) {
        for (const int f : files) {
          if (contains(p_.occupied, make_square(f, back))) return false;
        }
        return true;
      };
      if ((rights & KingSide) && file_of(king_) <= 5 && empty({5, 6}) && !attacked(king_ + 1) && !attacked(king_ + 2)) {
        destinations |= square_bit(king_ + 2);
      }
      if ((rights & QueenSide) && file_of(king_) >= 2 && empty({1, 2, 3}) && !attacked(king_ - 1) &&
          !attacked(king_ - 2)) {
        destinations |= square_bit(king_ - 2);
      }
    }
    add_group(king_, destinations, false);
  }

  void add_group(Square from, SquareSet destinations, bool promotes) {
    while (destinations) {
      const Square to = pop_lowest(destinations);
      if (promotes) {
        for (const PieceKind kind : {Queen, Knight, Rook, Bishop}) add(from, to, kind);
      } else {
        add(from, to, NoPiece);
      }
    }
  }

  void add(Square from, Square to, PieceKind promotion) {
    assert(list_.size < MoveList::Capacity);
    list_.moves[list_.size++] = BoardMove{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
  }

  int forward_step() const { return mover_ == White ? 8 : -8; }
  bool on_seventh_rank(Square s) const { return rank_of(s) == (mover_ == White ? 6 : 1); }

  const Position& p_;
  MoveList& list_;
  const Side mover_, other_;
  const SquareSet own_, targets_;
  const Square king_;
  const SquareSet pinned_;
};

}  // namespace

void generate_legal_moves(const Position& position, MoveList& list) {
  list.size = 0;
  Generator(position, list).run();
}

}  // namespace kelvarn
