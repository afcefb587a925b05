// The games of a batch: n game records stepped together, each with the record it restarts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "game/record.h"

namespace kelvarn {

// The most games a batch holds: counts and indices stay within 32 bits.
inline constexpr std::size_t MaxGames = 0x7FFFFFFF;

// Games that started from the same record share it: every game of a batch of start positions starts from one.
// Each game's frames are also kept worked out, since every observation reads all of them.
struct BatchGames {
  std::vector<GameRecord> games;
  std::vector<PackedFrames> frames;     // in step with each game's history
  std::vector<GameRecord> starts;
  std::vector<std::uint32_t> start_of;  // index into starts, per game
  std::vector<std::uint32_t> plies;     // moves played since creation or the last reset, per game (saturating)

  std::size_t size() const { return games.size(); }

  // Room for n games, each with its own start record, so that appending them one by one leaves no slack behind.
  // std::bad_alloc and std::length_error escape, as from everything here that allocates.
  void reserve(std::size_t n) {
    games.reserve(n);
    frames.reserve(n);
    starts.reserve(n);
    start_of.reserve(n);
    plies.reserve(n);
  }

  // Appends a game that restarts from starts[start].
  void add_game(const GameRecord& record, std::uint32_t start, std::uint32_t played = 0) {
    games.push_back(record);
    frames.emplace_back().assign(record.history);
    start_of.push_back(start);
    plies.push_back(played);
  }

  // Appends a start record and a game at it.
  void add_start(const GameRecord& record) {
    starts.push_back(record);
    add_game(starts.back(), static_cast<std::uint32_t>(starts.size() - 1));
  }

  const GameRecord& start(std::size_t i) const { return starts[start_of[i]]; }
};

// The record of the standard start position.
GameRecord start_record();

// n games at one start record, sharing it.
BatchGames games_at(std::size_t n, const GameRecord& start);

}  // namespace kelvarn
