/*
 * Builds the standard start record, and batches of n games that stand at one shared start.
 */
#include "engine/games.h"

#include "rules/fen.h"

namespace kelvarn {

GameRecord start_record() {
  GameRecord record;
  record.position = *position_from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  save_history_state(record);
  return record;
}

BatchGames games_at(std::size_t n, const GameRecord& start, Rules rules) {
  BatchGames games;
  games.rules = rules;
  games.add_start_record(start);
  games.games.assign(n, start);
  // The first game's views are worked out once and copied to the rest; when n is 0 the resize
  // drops them again.
  games.views.emplace_back().assign(start.history, rules);
  games.views.resize(n, games.views.front());
  games.start_of.assign(n, 0);
  games.plies.assign(n, 0);
  if (games.dark_rules()) games.dark.assign(n, games.dark_starts.front());
  return games;
}

}  // namespace kelvarn
