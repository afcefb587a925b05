// The move generator itself, for the sinks that take its moves: the listing, counting and reach in movegen.cpp, and
// the action-index sinks of the action space (actions/legal_indices.h).  Internal to the core.
#pragma once

#include "rules/attacks.h"
#include "rules/movegen.h"

namespace kelvarn::generator {

// The destinations of a set of pawns of one side, one set for each kind of pawn move.  A pawn's moves of one kind
// all go the same way, so each set is worked out for every pawn at once.
template <Side Us>
struct PawnMoves {
  // The square difference of each kind of move.
  static constexpr int Step = Us == White ? 8 : -8;
  static constexpr int West = Step - 1, East = Step + 1;
  static constexpr SquareSet LastRank = rank_set(Us == White ? 7 : 0);
  static constexpr SquareSet SteppedFromStart = rank_set(Us == White ? 2 : 5);  // one square ahead of the start rank

  SquareSet west, step, east, double_step;  // captures toward the a-file and the h-file, one and two squares ahead

  // The pawns that have a move: a destination less its kind's step.
  constexpr SquareSet pawns() const {
    return shifted<-West>(west) | shifted<-Step>(step) | shifted<-East>(east) | shifted<-2 * Step>(double_step);
  }
  // One pawn's destinations: its square moved by a kind's step, where that kind's set holds it.
  constexpr SquareSet destinations(SquareSet pawn) const {
    return (shifted<West>(pawn) & west) | (shifted<Step>(pawn) & step) | (shifted<East>(pawn) & east) |
           (shifted<2 * Step>(pawn) & double_step);
  }
};

// A pawn's four promotions, in the order they are listed.
inline constexpr std::array<PieceKind, 4> ListedPromotions = {Queen, Knight, Rook, Bishop};

// Moves are produced in groups: a from-square with its destinations.  Groups come in a fixed order (pawns, the
// en-passant captures, knights, bishops, rooks, queens, king; pinned pieces after the unpinned ones of their kind)
// and each group lists its destinations in ascending square order.  The sink writes, counts or collects them: it
// has moves(from, destinations) for a piece's moves, en_passant(from, to, passed_pawn) for an en-passant capture
// and pawn_moves<Us>(PawnMoves<Us>) for the moves of a set of pawns (a pawn reaching the last rank promotes).
//
// Under the dark rules no move is tested against the king: nothing is pinned, a check changes nothing, the king
// steps onto attacked squares and castles in, out of and through check.  The groups and their order are the same,
// so a position without checks or pins lists the same moves under both.
template <Side Us, Rules R, class Sink>
class Generator {
  static constexpr Side Them = opponent(Us);
  static constexpr bool Pseudo = R == Rules::Dark;
  using Steps = PawnMoves<Us>;

 public:
  // `from`: the squares whose pieces' moves are made (every square, or the one square of a single piece's).
  Generator(const Position& position, Sink& sink, SquareSet from = ~SquareSet{0})
      : p_(position),
        sink_(sink),
        own_(position.side_sets[Us]),
        targets_(~own_),
        king_(position.king_square(Us)),
        pinned_(Pseudo || king_ == NoSquare ? 0 : position.line_blockers & own_),
        from_(from) {}

  void run() {
    const SquareSet checkers = Pseudo || king_ == NoSquare ? 0 : p_.checkers;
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
  // The movers' pieces of a kind among the squares moves are made from.
  SquareSet movers(PieceKind kind) const { return p_.pieces(Us, kind) & from_; }

  void not_in_check() {
    const SquareSet pawns = movers(Pawn);
    sink_.pawn_moves(pawn_moves(pawns & ~pinned_, ~SquareSet{0}));
    for (SquareSet set = pawns & pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.pawn_moves(pawn_moves(square_bit(s), line(king_, s)));
    }
    en_passant_groups();
    for (SquareSet set = movers(Knight) & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.moves(s, knight_attacks(s) & targets_);
    }
    slider_groups<Bishop>(~SquareSet{0}, true);
    slider_groups<Rook>(~SquareSet{0}, true);
    slider_groups<Queen>(~SquareSet{0}, true);
    king_group(true);
  }

  // Only captures of the checker and steps into its line are left; pinned pieces stay put, apart from the
  // en-passant captures, which have their own exposure test.
  void single_check(SquareSet block_or_capture) {
    sink_.pawn_moves(pawn_moves(movers(Pawn) & ~pinned_, block_or_capture));
    en_passant_groups();
    for (SquareSet set = movers(Knight) & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.moves(s, knight_attacks(s) & targets_ & block_or_capture);
    }
    slider_groups<Bishop>(block_or_capture, false);
    slider_groups<Rook>(block_or_capture, false);
    slider_groups<Queen>(block_or_capture, false);
    king_group(false);
  }

  template <PieceKind Kind>
  static SquareSet slider_attacks(Square s, SquareSet occupied) {
    if constexpr (Kind == Bishop) {
      return bishop_attacks(s, occupied);
    } else if constexpr (Kind == Rook) {
      return rook_attacks(s, occupied);
    } else {
      return queen_attacks(s, occupied);
    }
  }

  // The unpinned sliders of a kind, then (when pins allow any move at all) the pinned ones along their pin line.
  template <PieceKind Kind>
  void slider_groups(SquareSet mask, bool pinned_may_move) {
    const SquareSet pieces = movers(Kind);
    for (SquareSet set = pieces & ~pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.moves(s, slider_attacks<Kind>(s, p_.occupied) & targets_ & mask);
    }
    if (!pinned_may_move) return;
    for (SquareSet set = pieces & pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.moves(s, slider_attacks<Kind>(s, p_.occupied) & targets_ & line(king_, s));
    }
  }

  // Captures onto opposing pieces, the step forward onto an empty square, and from the start rank the double step
  // over two empty squares; each kept where the mask holds its destination.  A pawn on the last rank has no square
  // forward: its steps leave the board.
  PawnMoves<Us> pawn_moves(SquareSet pawns, SquareSet mask) const {
    const SquareSet empty = ~p_.occupied;
    const SquareSet captures = p_.side_sets[Them] & mask;
    const SquareSet step = shifted<Steps::Step>(pawns) & empty;
    return PawnMoves<Us>{shifted<Steps::West>(pawns & ~FileA) & captures, step & mask,
                         shifted<Steps::East>(pawns & ~FileH) & captures,
                         shifted<Steps::Step>(step & Steps::SteppedFromStart) & empty & mask};
  }

  // Captures of the pawn that has just advanced two squares, by the pawns beside it, pinned or not.  A capture is
  // kept only when its destination is empty and (but for the dark rules), with both pawns gone from their
  // squares, no opposing slider reaches the king along a line.
  void en_passant_groups() {
    if (p_.en_passant == NoSquare) return;
    const Square passed = p_.en_passant;
    const Square destination = passed + Steps::Step;
    if (destination < 0 || destination > 63 || contains(p_.occupied, destination)) return;
    for (SquareSet set = squares_beside(passed) & movers(Pawn); set;) {
      const Square s = pop_lowest(set);
      if (!Pseudo && king_ != NoSquare) {
        const SquareSet after = (p_.occupied ^ square_bit(s) ^ square_bit(passed)) | square_bit(destination);
        if ((rook_attacks(king_, after) & p_.pieces(Them, Rook, Queen)) ||
            (bishop_attacks(king_, after) & p_.pieces(Them, Bishop, Queen))) {
          continue;
        }
      }
      sink_.en_passant(s, destination, passed);
    }
  }

  // Every square an opposing piece attacks once the king has left its square, so that the king cannot hide behind
  // itself on a line.
  SquareSet attacked_without_king() const {
    const SquareSet occupied = p_.occupied ^ square_bit(king_);
    const SquareSet pawns = p_.pieces(Them, Pawn);
    using TheirSteps = PawnMoves<Them>;
    SquareSet attacked = shifted<TheirSteps::West>(pawns & ~FileA) | shifted<TheirSteps::East>(pawns & ~FileH);
    attacked |= knight_attacks_all(p_.pieces(Them, Knight));
    attacked |= king_attacks_all(p_.pieces(Them, King));
    attacked |= slider_attacks_all(p_.pieces(Them, Bishop, Queen), p_.pieces(Them, Rook, Queen), occupied);
    return attacked;
  }

  // The king's steps onto squares no opposing piece attacks once the king has left its square, and castling when
  // the rights are held, the squares between king and rook are empty and the two squares the king crosses and
  // reaches are not attacked.  The king's own square is not tested: not being in check stands for it.  Under the
  // dark rules nothing is tested for attack.
  void king_group(bool may_castle) {
    if (king_ == NoSquare || !contains(from_, king_)) return;
    const SquareSet steps = king_attacks(king_) & targets_;
    const std::uint8_t rights = may_castle ? p_.castling[Us] : std::uint8_t{NoRights};
    constexpr int back = back_rank(Us);
    const bool king_side = (rights & KingSide) && file_of(king_) <= 5 &&
                           (p_.occupied & (square_bit(make_square(5, back)) | square_bit(make_square(6, back)))) == 0;
    const bool queen_side = (rights & QueenSide) && file_of(king_) >= 2 &&
                            (p_.occupied & (square_bit(make_square(1, back)) | square_bit(make_square(2, back)) |
                                            square_bit(make_square(3, back)))) == 0;
    if constexpr (Pseudo) {
      sink_.moves(king_, steps | (king_side ? square_bit(king_ + 2) : SquareSet{0}) |
                              (queen_side ? square_bit(king_ - 2) : SquareSet{0}));
      return;
    }
    if (steps == 0 && !king_side && !queen_side) return;
    const SquareSet attacked = attacked_without_king();
    SquareSet destinations = steps & ~attacked;
    if (king_side && (attacked & (square_bit(king_ + 1) | square_bit(king_ + 2))) == 0) {
      destinations |= square_bit(king_ + 2);
    }
    if (queen_side && (attacked & (square_bit(king_ - 1) | square_bit(king_ - 2))) == 0) {
      destinations |= square_bit(king_ - 2);
    }
    sink_.moves(king_, destinations);
  }

  const Position& p_;
  Sink& sink_;
  const SquareSet own_, targets_;
  const Square king_;
  const SquareSet pinned_;
  const SquareSet from_;
};

template <Rules R, class Sink>
[[gnu::always_inline]] inline void generate(const Position& position, Sink& sink, SquareSet from = ~SquareSet{0}) {
  if (position.side_to_move == White) {
    Generator<White, R, Sink>(position, sink, from).run();
  } else {
    Generator<Black, R, Sink>(position, sink, from).run();
  }
}

}  // namespace kelvarn::generator
