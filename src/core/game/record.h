// The game record: everything a game object holds besides its access flag, and a move played on it.
#pragma once

#include "observation/frame.h"
#include "observation/input.h"
#include "rules/play_move.h"
#include "rules/position.h"

namespace kelvarn {

struct GameRecord {
  History history;
  Position position;
};

// Appends the frame of the current position as the side to move sees it, dropping the oldest when eight are held.
inline void save_history_state(GameRecord& record) { record.history.push(record.position); }

// Plays the move for the side to move without a legality test and appends the frame of the new position.  A move
// with no sensible result on the board is refused: the record is left as it was and the problem returned.
inline MoveProblem apply_move(GameRecord& record, BoardMove move) {
  const MoveProblem problem = move_problem(record.position, move);
  if (problem != MoveProblem::None) return problem;
  play_move(record.position, move);
  save_history_state(record);
  return MoveProblem::None;
}

// The network input of the record, and its private input (observation/input.h).
inline void write_input(const GameRecord& record, void* out) { write_input(record.position, record.history, out); }
inline void write_own_input(const GameRecord& record, Rules rules, void* out) {
  write_own_input(record.position, record.history, rules, out);
}

}  // namespace kelvarn
