// Playing a move on a position, without any legality test.
#pragma once

#include "rules/move.h"
#include "rules/position.h"

namespace kelvarn {

// Moves that have no sensible result on the board.  Legal moves never have one.
enum class MoveProblem {
  None,
  EmptyFromSquare,
  NotMoversPiece,
  SameSquare,
  CapturesOwnPiece,
  CastlingWithoutRook,
  CastlingRookBlocked,
};

MoveProblem move_problem(const Position& position, BoardMove move);
const char* describe(MoveProblem problem);

// Plays the move for the side to move and records the check and line-blocker sets against the other side's king.
// Precondition: move_problem(position, move) == MoveProblem::None.
void play_move(Position& position, BoardMove move);

}  // namespace kelvarn
