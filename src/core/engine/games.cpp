#include "engine/games.h"

namespace kelvarn {

GameRecord start_record() {
  GameRecord record;
  record.position = *position_from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  save_history_state(record);
  return record;
}

BatchGames games_at(std::size_t n, const GameRecord& start) {
  BatchGames games;
  games.starts.push_back(start);
  games.games.assign(n, start);
  games.frames.emplace_back().assign(start.history);
  games.frames.resize(n, games.frames.front());
  games.start_of.assign(n, 0);
  games.plies.assign(n, 0);
  return games;
}

}  // namespace kelvarn
