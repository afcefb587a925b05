// A game going forward: a move played on the record, the end of the game and its value, the mover's castling
// rights and whether its king is attacked.
#pragma once

#include "game/record.h"
#include "rules/play_move.h"

namespace kelvarn {

// Plays the move for the side to move without a legality test and appends the frame of the new position.  A move
// with no sensible result on the board is refused: the record is left as it was and the problem returned.
inline MoveProblem apply_move(GameRecord& record, BoardMove move) {
  const MoveProblem problem = move_problem(record.position, move);
  if (problem != MoveProblem::None) return problem;
  play_move(record.position, move);
  save_history_state(record);
  return MoveProblem::None;
}

// A game ends when a king has been captured; nothing else counts.
inline bool is_terminal(const Position& position) { return !position.has_king(White) || !position.has_king(Black); }

// 1, 0 or -1 for the chosen side.  With both kings gone the game counts as lost by White.
inline int terminal_value(const Position& position, bool for_white) {
  if (!position.has_king(White)) return for_white ? -1 : 1;
  if (!position.has_king(Black)) return for_white ? 1 : -1;
  return 0;
}

struct CastlingFlags {
  bool king_side = false, queen_side = false;
};

// The rights the side to move still holds, not whether it could castle now.
inline CastlingFlags castle_eligible(const Position& position) {
  const std::uint8_t rights = position.castling[position.side_to_move];
  return {(rights & KingSide) != 0, (rights & QueenSide) != 0};
}

// Whether an opposing piece attacks the king of the side to move as the board stands (false without a king).
inline bool in_check(const Position& position) {
  const Square king = position.king_square(position.side_to_move);
  return king != NoSquare && attackers_of(position, king, opponent(position.side_to_move), position.occupied) != 0;
}

}  // namespace kelvarn
