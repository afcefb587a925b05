#include "game/reachable.h"

#include <algorithm>
#include <cstring>

#include "rules/play_move.h"

namespace kelvarn {
namespace {

// What every position that play or FEN reading leaves has, whatever came before it.
bool plausible(const Position& p) {
  if (!p.consistent() || p.side_to_move > Black) return false;
  const Side mover = p.side_to_move, other = opponent(mover);
  if (several_squares(p.pieces(White, King)) || several_squares(p.pieces(Black, King))) return false;
  if (p.castling[White] > BothSides || p.castling[Black] > BothSides) return false;
  if (!castling_rights_backed(p, White) || !castling_rights_backed(p, Black)) return false;
  // Checks are recorded against the mover's king, by the other side's pieces; without that king there are none.
  if ((p.checkers & ~p.side_sets[other]) != 0) return false;
  if (!p.has_king(mover) && (p.checkers | p.line_blockers) != 0) return false;
  // The en-passant pawn is the other side's, on the rank a two-square advance reaches, and kept only when a pawn
  // of the side to move stands beside it.
  if (p.en_passant != NoSquare) {
    if (p.en_passant < 0 || p.en_passant > 63) return false;
    const int rank = rank_of(p.en_passant);
    if (!contains(p.pieces(other, Pawn), p.en_passant) || (rank != 3 && rank != 4) ||
        (squares_beside(p.en_passant) & p.pieces(mover, Pawn)) == 0) {
      return false;
    }
  }
  return true;
}

// A position a game starts at with one frame of history: its check and line-blocker sets and its en-passant pawn are
// the ones FEN reading works out.  Besides what FEN reading accepts, a game also starts wherever play of its rules
// can stand (a belief's sample_batch starts its games there): after an illegal move under the kelvarn rules or any
// move under the dark rules, the kings side by side or the side not to move attacked; after a king capture, one king
// or (play goes on past the end) none.
bool as_read(const Position& p) {
  if (!en_passant_as_read(p)) return false;
  Position read = p;
  record_checks(read);
  return read.checkers == p.checkers && read.line_blockers == p.line_blockers;
}

// After a move nobody knows (the first after imported frames): the line blockers and the line pieces giving check
// are those of the board as it stands, and besides them at most one piece is recorded, the one just moved: a
// knight or pawn attacking the king (and the pawn that has just advanced two squares, when there is one).
bool after_some_move(const Position& p) {
  const Side mover = p.side_to_move, other = opponent(mover);
  const Square king = p.king_square(mover);
  if (king == NoSquare) return true;  // plausible() saw to the empty sets
  SquareSet line_checks = 0, blockers = 0;
  add_line_checks_and_blockers(p, king, other, line_checks, blockers);
  const SquareSet sliders = (p.piece_sets[Bishop] | p.piece_sets[Rook] | p.piece_sets[Queen]) & p.side_sets[other];
  if (blockers != p.line_blockers || (p.checkers & sliders) != line_checks) return false;
  const SquareSet moved = p.checkers & ~sliders;
  const SquareSet attackers =
      (knight_attacks(king) & p.pieces(other, Knight)) | (pawn_attacks(mover, king) & p.pieces(other, Pawn));
  if ((moved & ~attackers) != 0 || several_squares(moved)) return false;
  return p.en_passant == NoSquare || moved == 0 || moved == square_bit(p.en_passant);
}

// After the move that turned the position of `before` (its frame: placement and mover) into `p`: that move is
// found among the few that fit the squares that changed, and played again on `before`; it must give `p` exactly,
// castling rights aside (those of `before` are not known, and a move only ever takes rights away).
bool after_move(const Placement& before_placement, const Position& p) {
  const Side mover = opponent(p.side_to_move), other = p.side_to_move;
  const Position before = before_placement.position(mover);
  const SquareSet arrived = p.side_sets[mover] & ~before.side_sets[mover];
  const SquareSet left = before.side_sets[mover] & ~p.side_sets[mover];
  const SquareSet lost = before.side_sets[other] & ~p.side_sets[other];
  // One piece moves (two when castling) and at most one is captured, perhaps en passant.
  if (square_count(arrived) > 2 || square_count(left) > 2 || several_squares(lost)) return false;
  for (SquareSet froms = left; froms;) {
    const Square from = pop_lowest(froms);
    for (SquareSet tos = arrived; tos;) {
      const Square to = pop_lowest(tos);
      const PieceKind landed = p.kind_at(to);
      const PieceKind promotions[] = {NoPiece, landed >= Knight && landed <= Queen ? landed : NoPiece};
      const Square passed[] = {NoSquare, lost ? lowest(lost) : NoSquare};
      for (const PieceKind promotion : promotions) {
        for (const Square en_passant : passed) {
          Position replay = before;
          replay.castling = {BothSides, BothSides};
          replay.en_passant = static_cast<std::int8_t>(en_passant);
          const BoardMove move{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
          if (move_problem(replay, move) != MoveProblem::None) continue;
          play_move(replay, move);
          const bool rights_left = (p.castling[White] & ~replay.castling[White]) == 0 &&
                                   (p.castling[Black] & ~replay.castling[Black]) == 0;
          replay.castling = p.castling;
          if (rights_left && replay == p) return true;
        }
      }
    }
  }
  return false;
}

// The en-passant pawn play records in frame `after` when the move from frame `before` took a pawn from the second or
// seventh rank to the fourth or fifth (any such move, as play takes it without a legality test), found by playing
// that move again: the pawn, when a pawn of the other side stands beside it, or none.
Square recorded_en_passant(const Placement& before, Side mover, const Placement& after) {
  const Position from_position = before.position(mover);
  const Position to_position = after.position(opponent(mover));
  const SquareSet left = from_position.pieces(mover, Pawn) & ~to_position.pieces(mover, Pawn) &
                         (rank_set(1) | rank_set(6));
  const SquareSet arrived = to_position.pieces(mover, Pawn) & ~from_position.pieces(mover, Pawn) &
                            (rank_set(3) | rank_set(4));
  for (SquareSet froms = left; froms;) {
    const Square from = pop_lowest(froms);
    for (SquareSet tos = arrived; tos;) {
      const BoardMove move{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(pop_lowest(tos)), NoPiece};
      if (move_problem(from_position, move) != MoveProblem::None) continue;
      Position replay = from_position;
      play_move(replay, move);
      if (Placement::of(replay).without_en_passant() == after.without_en_passant()) return replay.en_passant;
    }
  }
  return NoSquare;
}

// The en-passant pawns marked in the frames made from positions: where the frame before is known, the one play
// recorded; otherwise one that FEN reading or play could leave.
bool en_passant_pawns_recorded(const History& history, int imported) {
  for (int i = imported; i < history.size(); ++i) {
    const Placement& placement = history.placement(i);
    if (i == imported) {
      if (!plausible(placement.position(history.mover(i)))) return false;
    } else if (placement.en_passant() !=
               recorded_en_passant(history.placement(i - 1), history.mover(i - 1), placement)) {
      return false;
    }
  }
  return true;
}

bool same_frame(const History& a, int i, const History& b, int j) {
  const ExactFrame* exact_a = a.exact(i);
  const ExactFrame* exact_b = b.exact(j);
  if (exact_a || exact_b) {
    // Bit for bit: NaN payloads and the sign of zero count.
    return exact_a && exact_b && std::memcmp(exact_a->data(), exact_b->data(), sizeof(ExactFrame)) == 0;
  }
  return a.placement(i) == b.placement(j) && a.mover(i) == b.mover(j);
}

}  // namespace

bool reachable(const GameRecord& record, Rules) {
  const Position& p = record.position;
  if (!plausible(p)) return false;
  const History& history = record.history;
  const int size = history.size();
  if (size < 1 || size > History::Capacity) return false;
  // Imported frames come first, if any; every frame after them was made from a position, one per move, so their
  // movers alternate, and the newest is the position's own.
  int imported = 0;
  while (imported < size && history.exact(imported)) ++imported;
  for (int i = imported; i < size; ++i) {
    if (history.exact(i)) return false;
    if (i > imported && history.mover(i) == history.mover(i - 1)) return false;
  }
  const int made = size - imported;
  if (made > 0 && (history.placement(size - 1) != Placement::of(p) || history.mover(size - 1) != p.side_to_move)) {
    return false;
  }
  if (!en_passant_pawns_recorded(history, imported)) return false;
  if (made == 0 || (made == 1 && imported == 0)) return as_read(p);  // as constructed, no move played since
  if (made == 1) return after_some_move(p);
  return after_move(history.placement(size - 2), p);
}

bool reachable_position(const Position& position) { return plausible(position) && as_read(position); }

bool continues(const GameRecord& start, const GameRecord& game, std::uint64_t plies) {
  const History &from = start.history, &now = game.history;
  if (plies == 0) {
    if (!(game.position == start.position) || now.size() != from.size()) return false;
    for (int i = 0; i < now.size(); ++i) {
      if (!same_frame(now, i, from, i)) return false;
    }
    return true;
  }
  const std::uint64_t held = std::min<std::uint64_t>(History::Capacity, static_cast<std::uint64_t>(from.size()) + plies);
  if (static_cast<std::uint64_t>(now.size()) != held) return false;
  const int kept = plies >= held ? 0 : static_cast<int>(held - plies);
  for (int i = 0; i < kept; ++i) {
    if (!same_frame(now, i, from, from.size() - kept + i)) return false;
  }
  for (int i = kept; i < now.size(); ++i) {
    if (now.exact(i)) return false;
  }
  return true;
}

}  // namespace kelvarn
