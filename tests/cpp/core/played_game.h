// Games played as the batch plays them, for the belief's native tests.
#pragma once

#include <doctest/doctest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "actions/action_space.h"
#include "belief/belief.h"
#include "game/dark.h"
#include "game/record.h"
#include "observation/input.h"
#include "rules/outcome.h"

namespace kelvarn::testing {

inline constexpr Rules BothRules[] = {Rules::Kelvarn, Rules::Dark};

// Sanitized builds run a quarter of the random games: the same checks, in a time CI can afford.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int GameScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int GameScale = 4;
#else
inline constexpr int GameScale = 1;
#endif
#else
inline constexpr int GameScale = 1;
#endif

// A game as the batch plays it: the record, and under the dark rules its dark record.
struct Game {
  GameRecord record;
  DarkRecord dark;
  Rules rules;

  Game(const Position& start, Rules r, unsigned quiet = 0) : rules(r) {
    record.position = start;
    save_history_state(record);
    dark = DarkRecord::start(start, quiet);
  }
  bool ongoing() const {
    return rules == Rules::Dark ? dark.outcome == Outcome::Ongoing : !is_terminal(record.position);
  }
  void play(BoardMove move) {
    const MoveProblem problem = rules == Rules::Dark ? apply_dark_move(record, dark, move) : apply_move(record, move);
    REQUIRE(problem == MoveProblem::None);
  }
  // What the side to move is given: its private input as bytes, and its legal mask.
  std::vector<std::uint8_t> input() const {
    PackedFrames frames;
    frames.assign(record.history, rules);
    std::vector<std::uint8_t> bytes(InputValues);
    write_own_input_bytes(record.position, record.history, frames, rules, bytes.data());
    return bytes;
  }
  std::vector<std::uint8_t> mask() const {
    MoveList moves;
    generate_moves(record.position, rules, moves);
    std::vector<std::uint8_t> bytes(ActionCount, 0);
    for (const BoardMove m : moves) bytes[static_cast<std::size_t>(action_index(record.position.side_to_move, m))] = 1;
    return bytes;
  }
  bool promotion_offered() const {
    MoveList moves;
    generate_moves(record.position, rules, moves);
    for (const BoardMove m : moves) {
      if (m.promotion != NoPiece) return true;
    }
    return false;
  }
  Sighting sighting(Side player) const {
    const auto seen = sighting_of(record, player, rules, ongoing());
    REQUIRE(seen.has_value());
    return *seen;
  }
};

inline std::optional<BoardMove> random_move(const Position& position, Rules rules, std::mt19937_64& random) {
  MoveList moves;
  generate_moves(position, rules, moves);
  if (moves.size == 0) return std::nullopt;
  return moves.moves[std::uniform_int_distribution<std::size_t>(0, moves.size - 1)(random)];
}

}  // namespace kelvarn::testing
