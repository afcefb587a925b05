#include "rules/movegen.h"

#include <cassert>

namespace kelvarn {
namespace {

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
};

// Writes each move into a caller's list.  Within a group, destinations are written in ascending square order.
class MoveWriter {
 public:
  explicit MoveWriter(BoardMove* out) : out_(out) {}
  BoardMove* end() const { return out_; }

  void moves(Square from, SquareSet destinations) {
    while (destinations) put(from, pop_lowest(destinations), NoPiece);
  }
  void en_passant(Square from, Square to, Square) { put(from, to, NoPiece); }

  // The pawns' moves grouped by pawn, pawns in ascending square order.  A promotion is listed four times, as a
  // queen, knight, rook and bishop.
  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    using S = PawnMoves<Us>;
    SquareSet pawns = shifted<-S::West>(m.west) | shifted<-S::Step>(m.step) | shifted<-S::East>(m.east) |
                      shifted<-2 * S::Step>(m.double_step);
    while (pawns) {
      const Square from = pop_lowest(pawns);
      const SquareSet pawn = square_bit(from);
      // A pawn's square moved by a kind's step is its destination of that kind, where the kind's set holds it.
      SquareSet destinations = (shifted<S::West>(pawn) & m.west) | (shifted<S::Step>(pawn) & m.step) |
                               (shifted<S::East>(pawn) & m.east) | (shifted<2 * S::Step>(pawn) & m.double_step);
      if (destinations & S::LastRank) {
        while (destinations) {
          const Square to = pop_lowest(destinations);
          for (const PieceKind kind : {Queen, Knight, Rook, Bishop}) put(from, to, kind);
        }
      } else {
        moves(from, destinations);
      }
    }
  }

 private:
  void put(Square from, Square to, PieceKind promotion) {
    *out_++ = BoardMove{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
  }

  BoardMove* out_;
};

// Counts the moves instead of writing them.
class MoveCounter {
 public:
  std::size_t count() const { return count_; }

  void moves(Square, SquareSet destinations) { count_ += square_count(destinations); }
  void en_passant(Square, Square, Square) { ++count_; }

  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    // No square is reached both by one step and by two: the two steps pass over the square a one-step pawn would
    // stand on, which must be empty.
    count_ += square_count(m.west) + square_count(m.east) + square_count(m.step | m.double_step);
    const SquareSet last = PawnMoves<Us>::LastRank;
    if ((m.west | m.east | m.step) & last) {
      count_ += 3 * (square_count(m.west & last) + square_count(m.east & last) + square_count(m.step & last));
    }
  }

 private:
  std::size_t count_ = 0;
};

// Collects where the moves go: every destination, and the square of the pawn an en-passant capture takes.
class Reach {
 public:
  SquareSet squares() const { return squares_; }

  void moves(Square, SquareSet destinations) { squares_ |= destinations; }
  void en_passant(Square, Square to, Square passed) { squares_ |= square_bit(to) | square_bit(passed); }

  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    squares_ |= m.west | m.step | m.east | m.double_step;
  }

 private:
  SquareSet squares_ = 0;
};

// Collects the destinations of the moves by from-square.
class Destinations {
 public:
  explicit Destinations(std::array<SquareSet, 64>& squares) : squares_(squares) {}

  void moves(Square from, SquareSet destinations) { squares_[static_cast<std::size_t>(from)] |= destinations; }
  void en_passant(Square from, Square to, Square) { squares_[static_cast<std::size_t>(from)] |= square_bit(to); }

  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    using S = PawnMoves<Us>;
    add<S::West>(m.west);
    add<S::Step>(m.step);
    add<S::East>(m.east);
    add<2 * S::Step>(m.double_step);
  }

 private:
  template <int Step>
  void add(SquareSet destinations) {
    while (destinations) {
      const Square to = pop_lowest(destinations);
      squares_[static_cast<std::size_t>(to - Step)] |= square_bit(to);
    }
  }

  std::array<SquareSet, 64>& squares_;
};

// Moves are produced in groups: a from-square with its destinations.  Groups come in a fixed order (pawns, the
// en-passant captures, knights, bishops, rooks, queens, king; pinned pieces after the unpinned ones of their kind)
// and each group lists its destinations in ascending square order.  The sink writes, counts or collects them.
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
  Generator(const Position& position, Sink& sink)
      : p_(position),
        sink_(sink),
        own_(position.side_sets[Us]),
        targets_(~own_),
        king_(position.king_square(Us)),
        pinned_(Pseudo || king_ == NoSquare ? 0 : position.line_blockers & own_) {}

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
  void not_in_check() {
    const SquareSet pawns = p_.pieces(Us, Pawn);
    sink_.pawn_moves(pawn_moves(pawns & ~pinned_, ~SquareSet{0}));
    for (SquareSet set = pawns & pinned_; set;) {
      const Square s = pop_lowest(set);
      sink_.pawn_moves(pawn_moves(square_bit(s), line(king_, s)));
    }
    en_passant_groups();
    for (SquareSet set = p_.pieces(Us, Knight) & ~pinned_; set;) {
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
    sink_.pawn_moves(pawn_moves(p_.pieces(Us, Pawn) & ~pinned_, block_or_capture));
    en_passant_groups();
    for (SquareSet set = p_.pieces(Us, Knight) & ~pinned_; set;) {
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
    const SquareSet pieces = p_.pieces(Us, Kind);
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
    for (SquareSet set = squares_beside(passed) & p_.pieces(Us, Pawn); set;) {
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
    for (SquareSet set = p_.pieces(Them, Bishop, Queen); set;) attacked |= bishop_attacks(pop_lowest(set), occupied);
    for (SquareSet set = p_.pieces(Them, Rook, Queen); set;) attacked |= rook_attacks(pop_lowest(set), occupied);
    return attacked;
  }

  // The king's steps onto squares no opposing piece attacks once the king has left its square, and castling when
  // the rights are held, the squares between king and rook are empty and the two squares the king crosses and
  // reaches are not attacked.  The king's own square is not tested: not being in check stands for it.  Under the
  // dark rules nothing is tested for attack.
  void king_group(bool may_castle) {
    if (king_ == NoSquare) return;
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
};

template <Rules R, class Sink>
[[gnu::always_inline]] inline void generate(const Position& position, Sink& sink) {
  if (position.side_to_move == White) {
    Generator<White, R, Sink>(position, sink).run();
  } else {
    Generator<Black, R, Sink>(position, sink).run();
  }
}

template <Rules R>
void list_moves(const Position& position, MoveList& list) {
  MoveWriter writer(list.moves.data());
  generate<R>(position, writer);
  list.size = static_cast<std::size_t>(writer.end() - list.moves.data());
  assert(list.size <= MoveList::Capacity);
}

template <Rules R>
std::size_t tally_moves(const Position& position) {
  MoveCounter counter;
  generate<R>(position, counter);
  return counter.count();
}

}  // namespace

void generate_legal_moves(const Position& position, MoveList& list) { list_moves<Rules::Kelvarn>(position, list); }

std::size_t count_legal_moves(const Position& position) { return tally_moves<Rules::Kelvarn>(position); }

void generate_moves(const Position& position, Rules rules, MoveList& list) {
  if (rules == Rules::Dark) {
    list_moves<Rules::Dark>(position, list);
  } else {
    list_moves<Rules::Kelvarn>(position, list);
  }
}

std::size_t count_moves(const Position& position, Rules rules) {
  return rules == Rules::Dark ? tally_moves<Rules::Dark>(position) : tally_moves<Rules::Kelvarn>(position);
}

SquareSet pseudo_legal_reach(const Position& position) {
  Reach reach;
  generate<Rules::Dark>(position, reach);
  return reach.squares();
}

void move_destinations(const Position& position, Rules rules, std::array<SquareSet, 64>& squares) {
  squares.fill(0);
  Destinations sink(squares);
  if (rules == Rules::Dark) {
    generate<Rules::Dark>(position, sink);
  } else {
    generate<Rules::Kelvarn>(position, sink);
  }
}

}  // namespace kelvarn
