// The game record: everything a game object holds besides its access flag.
#pragma once

#include "observation/frame.h"
#include "rules/position.h"

namespace kelvarn {

struct GameRecord {
  History history;
  Position position;
};

// Appends the frame of the current position as the side to move sees it, dropping the oldest when eight are held.
inline void save_history_state(GameRecord& record) { record.history.push(record.position); }

}  // namespace kelvarn
