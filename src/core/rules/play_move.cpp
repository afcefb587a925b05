#include "rules/play_move.h"

#include <array>
#include <cassert>
#include <initializer_list>

namespace kelvarn {
namespace {

// The corner and king squares carry castling rights: a move from one takes the mover's rights there, a move onto
// one takes the other side's.
constexpr std::uint8_t rights_carried(Square s, Side side) {
  if (rank_of(s) != back_rank(side)) return NoRights;
  switch (file_of(s)) {
    case 0: return QueenSide;
    case 4: return BothSides;
    case 7: return KingSide;
    default: return NoRights;
  }
}

// The rights a side keeps when a move touches a square, looked up: every move asks it twice.
constexpr std::array<std::array<std::uint8_t, 64>, 2> rights_kept_table() {
  std::array<std::array<std::uint8_t, 64>, 2> table{};
  for (const Side side : {White, Black}) {
    for (Square s = 0; s < 64; ++s) {
      table[side][static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(BothSides & ~rights_carried(s, side));
    }
  }
  return table;
}
inline constexpr auto RightsKept = rights_kept_table();

// A king move between two of c1, e1, g1, c8, e8, g8 counts as castling.
constexpr bool is_castling_square(Square s) {
  return (rank_of(s) == 0 || rank_of(s) == 7) && (file_of(s) == 2 || file_of(s) == 4 || file_of(s) == 6);
}

constexpr bool is_castling(PieceKind kind, BoardMove move) {
  return kind == King && move.from != move.to && is_castling_square(move.from) && is_castling_square(move.to);
}

// The rook that castling moves, on the mover's back rank: from the a-file to the d-file when the king goes to the
// queen side, from the h-file to the f-file otherwise.
struct CastlingRook {
  Square from, to;
};

constexpr CastlingRook castling_rook(Side mover, Square king_to) {
  const int back = back_rank(mover);
  return file_of(king_to) <= 3 ? CastlingRook{make_square(0, back), make_square(3, back)}
                               : CastlingRook{make_square(7, back), make_square(5, back)};
}

void play_pawn_move(Position& p, BoardMove move, Square passed_pawn, SquareSet other_king) {
  const Side mover = p.side_to_move, other = opponent(mover);
  const Square to = move.to;
  if (move.promotion != NoPiece) {
    p.remove(to);
    p.put(to, mover, move.promotion);
    if (move.promotion == Knight && (knight_attacks(to) & other_king)) p.checkers |= square_bit(to);
    return;
  }
  const bool from_start = rank_of(move.from) == 1 || rank_of(move.from) == 6;
  const bool to_middle = rank_of(to) == 3 || rank_of(to) == 4;
  if (from_start && to_middle) {
    if (squares_beside(to) & p.pieces(other, Pawn)) p.en_passant = static_cast<std::int8_t>(to);
  } else if (passed_pawn != NoSquare && passed_pawn == to + (mover == White ? -8 : 8) &&
             contains(p.pieces(other, Pawn), passed_pawn)) {
    p.remove(passed_pawn);
  }
  if (pawn_attacks(mover, to) & other_king) p.checkers |= square_bit(to);
}

}  // namespace

MoveProblem move_problem(const Position& position, BoardMove move) {
  if (!contains(position.occupied, move.from)) return MoveProblem::EmptyFromSquare;
  const Side mover = position.side_to_move;
  if (position.side_at(move.from) != mover) return MoveProblem::NotMoversPiece;
  if (move.from == move.to) return MoveProblem::SameSquare;
  if (contains(position.side_sets[mover], move.to)) return MoveProblem::CapturesOwnPiece;
  if (is_castling(position.kind_at(move.from), move)) {
    const CastlingRook rook = castling_rook(mover, move.to);
    if (!contains(position.pieces(mover, Rook), rook.from)) return MoveProblem::CastlingWithoutRook;
    if (contains(position.occupied, rook.to)) return MoveProblem::CastlingRookBlocked;
  }
  return MoveProblem::None;
}

const char* describe(MoveProblem problem) {
  switch (problem) {
    case MoveProblem::EmptyFromSquare: return "no piece stands on the move's from-square";
    case MoveProblem::NotMoversPiece: return "the piece on the move's from-square belongs to the side not to move";
    case MoveProblem::SameSquare: return "the move's to-square is its from-square";
    case MoveProblem::CapturesOwnPiece: return "the move's to-square holds a piece of the side to move";
    case MoveProblem::CastlingWithoutRook: return "castling needs the side's rook on its corner square";
    case MoveProblem::CastlingRookBlocked: return "castling needs the rook's destination square to be empty";
    case MoveProblem::None: break;
  }
  return "";
}

void play_move(Position& p, BoardMove move) {
  assert(move_problem(p, move) == MoveProblem::None);
  const Side mover = p.side_to_move, other = opponent(mover);
  const PieceKind kind = p.kind_at(move.from);
  const Square passed_pawn = p.en_passant;

  p.en_passant = NoSquare;
  p.checkers = 0;
  p.line_blockers = 0;

  if (contains(p.occupied, move.to)) p.remove(move.to);
  p.lift(move.from, mover, kind);
  p.put(move.to, mover, kind);

  p.castling[other] &= RightsKept[other][move.to];
  p.castling[mover] &= RightsKept[mover][move.from];

  // Checks are recorded against the other side's king as the board now stands; a captured king has none.
  const SquareSet kings = p.pieces(other, King);
  const SquareSet king_set = kings & (~kings + 1);  // the king's square alone, as king_square() would name it
  switch (kind) {
    case King:
      if (is_castling(kind, move)) {
        const CastlingRook rook = castling_rook(mover, move.to);
        p.remove(rook.from);
        p.put(rook.to, mover, Rook);
      }
      break;
    case Knight:
      if (knight_attacks(move.to) & king_set) p.checkers |= square_bit(move.to);
      break;
    case Pawn:
      play_pawn_move(p, move, passed_pawn, king_set);
      break;
    default:
      break;
  }
  if (king_set) add_line_checks_and_blockers(p, lowest(king_set), mover, p.checkers, p.line_blockers);
  p.side_to_move = other;
  assert(p.consistent());
}

}  // namespace kelvarn
