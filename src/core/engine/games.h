// The games of a batch: n game records stepped together, each with the record it restarts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "game/dark.h"
#include "game/record.h"

namespace kelvarn {

// The most games a batch holds: counts and indices stay within 32 bits.
inline constexpr std::size_t MaxGames = 0x7FFFFFFF;

// Games that started from the same record share it: every game of a batch of start positions starts from one.
// Each game's input frames are also kept worked out as both sides saw them (observation/input.h), since every
// observation reads all of them.  The games are played
// by one rule set; under the dark rules every game and every start record also has its dark record, what the
// draws need (game/dark.h).
struct BatchGames {
  std::vector<GameRecord> games;
  std::vector<InputViews> views;        // in step with each game's history, seen under the rules
  std::vector<GameRecord> starts;
  std::vector<std::uint32_t> start_of;  // index into starts, per game
  std::vector<std::uint32_t> plies;     // moves played since creation or the last reset, per game (saturating)
  Rules rules = Rules::Kelvarn;
  std::vector<DarkRecord> dark;         // per game, under the dark rules only
  std::vector<DarkRecord> dark_starts;  // per start record, under the dark rules only
  // Whether a game or start record was added holding caller-supplied frames (it may still hold some, or a game
  // that restarts from it may), so that checks that only such frames can fail look at the games only then.
  bool imported_frames = false;

  std::size_t size() const { return games.size(); }
  bool dark_rules() const { return rules == Rules::Dark; }

  // Room for n games, each with its own start record, so that appending them one by one leaves no slack behind.
  // std::bad_alloc and std::length_error escape, as from everything here that allocates.
  void reserve(std::size_t n) {
    games.reserve(n);
    views.reserve(n);
    starts.reserve(n);
    start_of.reserve(n);
    plies.reserve(n);
    if (dark_rules()) {
      dark.reserve(n);
      dark_starts.reserve(n);
    }
  }

  // Appends a game that restarts from starts[start], under the dark rules with its start's dark record.
  void add_game(const GameRecord& record, std::uint32_t start, std::uint32_t played = 0) {
    imported_frames = imported_frames || record.history.holds_exact();
    games.push_back(record);
    views.emplace_back().assign(record.history, rules);
    start_of.push_back(start);
    plies.push_back(played);
    if (dark_rules()) dark.push_back(dark_starts[start]);
  }

  // Appends a start record; under the dark rules its dark record starts at its position, with the plies without
  // a pawn move or capture already played (a FEN's halfmove clock).  Returns its index.
  std::uint32_t add_start_record(const GameRecord& record, unsigned quiet_plies = 0) {
    imported_frames = imported_frames || record.history.holds_exact();
    if (dark_rules()) dark_starts.push_back(DarkRecord::start(record.position, quiet_plies));
    starts.push_back(record);
    return static_cast<std::uint32_t>(starts.size() - 1);
  }

  // Appends a start record and a game at it.
  void add_start(const GameRecord& record, unsigned quiet_plies = 0) {
    const std::uint32_t start = add_start_record(record, quiet_plies);
    add_game(starts[start], start);
  }

  const GameRecord& start(std::size_t i) const { return starts[start_of[i]]; }
};

// The record of the standard start position.
GameRecord start_record();

// n games at one start record, sharing it, under the rules given.
BatchGames games_at(std::size_t n, const GameRecord& start, Rules rules = Rules::Kelvarn);

}  // namespace kelvarn
