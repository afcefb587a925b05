#include "rules/movegen.h"

#include <cassert>

#include "rules/generator.h"

namespace kelvarn {
namespace {

using generator::generate;
using generator::PawnMoves;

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
    for (SquareSet pawns = m.pawns(); pawns;) {
      const Square from = pop_lowest(pawns);
      SquareSet destinations = m.destinations(square_bit(from));
      if (destinations & PawnMoves<Us>::LastRank) {
        while (destinations) {
          const Square to = pop_lowest(destinations);
          for (const PieceKind kind : generator::ListedPromotions) put(from, to, kind);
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

// Collects where the moves go, the en-passant captures by their destinations only.
class PieceReach {
 public:
  SquareSet squares() const { return squares_; }

  void moves(Square, SquareSet destinations) { squares_ |= destinations; }
  void en_passant(Square, Square to, Square) { squares_ |= square_bit(to); }

  template <Side Us>
  void pawn_moves(const PawnMoves<Us>& m) {
    squares_ |= m.west | m.step | m.east | m.double_step;
  }

 private:
  SquareSet squares_ = 0;
};

// Where the pseudo-legal moves of the side Us go, and the pawn an en-passant capture takes, worked out for whole
// sets at once: what the generator's groups do under the dark rules, without a loop over the pieces.  Only the
// king (the lowest, when a side has several) moves and castles as in king_group.
template <Side Us>
SquareSet pseudo_legal_reach_of(const Position& p) {
  using Steps = PawnMoves<Us>;
  constexpr Side Them = opponent(Us);
  const SquareSet own = p.side_sets[Us], empty = ~p.occupied;
  const SquareSet pawns = p.pieces(Us, Pawn);
  const SquareSet step = shifted<Steps::Step>(pawns) & empty;
  SquareSet reach = step | (shifted<Steps::Step>(step & Steps::SteppedFromStart) & empty);
  reach |= (shifted<Steps::West>(pawns & ~FileA) | shifted<Steps::East>(pawns & ~FileH)) & p.side_sets[Them];
  if (p.en_passant != NoSquare) {
    const Square passed = p.en_passant, destination = passed + Steps::Step;
    if (destination >= 0 && destination <= 63 && !contains(p.occupied, destination) &&
        (squares_beside(passed) & pawns)) {
      reach |= square_bit(destination) | square_bit(passed);
    }
  }
  SquareSet pieces = knight_attacks_all(p.pieces(Us, Knight));
  pieces |= slider_attacks_all(p.pieces(Us, Bishop, Queen), p.pieces(Us, Rook, Queen), p.occupied);
  const Square king = p.king_square(Us);
  if (king != NoSquare) {
    pieces |= king_attacks(king);
    const std::uint8_t rights = p.castling[Us];
    constexpr int back = back_rank(Us);
    if ((rights & KingSide) && file_of(king) <= 5 &&
        (p.occupied & (square_bit(make_square(5, back)) | square_bit(make_square(6, back)))) == 0) {
      reach |= square_bit(king + 2);
    }
    if ((rights & QueenSide) && file_of(king) >= 2 &&
        (p.occupied & (square_bit(make_square(1, back)) | square_bit(make_square(2, back)) |
                       square_bit(make_square(3, back)))) == 0) {
      reach |= square_bit(king - 2);
    }
  }
  return reach | (pieces & ~own);
}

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
  return position.side_to_move == White ? pseudo_legal_reach_of<White>(position) : pseudo_legal_reach_of<Black>(position);
}

SquareSet destinations_from(const Position& position, Rules rules, Square from) {
  PieceReach reach;
  if (rules == Rules::Dark) {
    generate<Rules::Dark>(position, reach, square_bit(from));
  } else {
    generate<Rules::Kelvarn>(position, reach, square_bit(from));
  }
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
