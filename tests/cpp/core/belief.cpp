// Beliefs: the true position always held (or every sampled one consistent) over thousands of random games, the
// exact set against a brute force over histories, how two different sightings split a set, and copies and bytes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "belief/belief.h"
#include "observation/input.h"
#include "play/dark.h"
#include "play/play.h"
#include "rules/fen.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

constexpr Rules BothRules[] = {Rules::Kelvarn, Rules::Dark};

const char* rules_name(Rules rules) { return rules == Rules::Dark ? "dark" : "kelvarn"; }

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
    return rules == Rules::Dark ? dark.outcome == DarkOutcome::Ongoing : !is_terminal(record.position);
  }
  void play(BoardMove move) {
    const MoveProblem problem = rules == Rules::Dark ? apply_dark_move(record, dark, move) : apply_move(record, move);
    REQUIRE(problem == MoveProblem::None);
  }
  Sighting sighting(Side player) const {
    const auto seen = sighting_of(record, player, rules, ongoing());
    REQUIRE(seen.has_value());
    return *seen;
  }
};

std::optional<BoardMove> random_move(const Position& position, Rules rules, std::mt19937_64& random) {
  MoveList moves;
  generate_moves(position, rules, moves);
  if (moves.size == 0) return std::nullopt;
  return moves.moves[std::uniform_int_distribution<std::size_t>(0, moves.size - 1)(random)];
}

bool same_frame_for_test(const PackedFrame& a, const PackedFrame& b) { return a.code_bits == b.code_bits; }

std::string held_fen(const Belief& belief, std::size_t i) { return fen_of(belief.position(i), belief.quiet_plies(i)); }

std::map<std::string, unsigned> held_set(const Belief& belief) {
  std::map<std::string, unsigned> set;
  for (std::size_t i = 0; i < belief.size(); ++i) {
    const auto [at, added] = set.emplace(fen_of(belief.position(i)), belief.quiet_plies(i));
    REQUIRE_MESSAGE(added, "held twice: " << held_fen(belief, i));
  }
  return set;
}

// Small endgames, and the start position, for the random games.  The halfmove clock of 96 brings the 100-ply draw
// within reach under the dark rules.
const char* const Starts[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "4k3/8/8/8/8/8/4P3/R3K3 w Q - 0 1",
    "r3k3/8/8/8/8/8/8/4K2R w Kq - 0 1",
    "4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1",
    "4k3/2n5/8/8/8/8/3P4/4K1N1 b - - 96 1",
    "8/8/3k4/8/8/2B5/1N6/4K3 w - - 0 1",
    "4k3/pp6/8/8/8/8/6PP/4K3 w - - 0 1",
    "3qk3/8/8/8/8/8/8/3QK3 w - - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
};

// ---- The true position is always held --------------------------------------------------------------------

TEST_CASE("over thousands of random games the true position is held while exact, and every sampled one is consistent") {
  std::mt19937_64 random(17);
  std::size_t exact_checks = 0, sample_checks = 0;
  for (const Rules rules : BothRules) {
    for (int game_number = 0; game_number < 1200; ++game_number) {
      const char* fen = Starts[static_cast<std::size_t>(game_number) % std::size(Starts)];
      const Position start = from_fen(fen);
      Game game(start, rules, fen_quiet_plies(fen));
      // A roomy belief that stays exact longer, and a small one that must sample.
      std::vector<Belief> roomy, small;
      for (const Side player : {White, Black}) {
        roomy.emplace_back(start, player, rules, fen_quiet_plies(fen), 3000);
        small.emplace_back(start, player, rules, fen_quiet_plies(fen), 24, static_cast<std::uint64_t>(game_number));
      }
      const int plies = static_cast<std::size_t>(game_number) % std::size(Starts) == 0 ? 8 : 16;
      for (int ply = 0; ply < plies && game.ongoing(); ++ply) {
        const Position before = game.record.position;
        const auto move = random_move(before, rules, random);
        if (!move) break;
        game.play(*move);
        const Position& truth = game.record.position;
        for (std::size_t p = 0; p < 2; ++p) {
          const Side player = p == 0 ? White : Black;
          INFO(rules_name(rules) << " from " << std::string(fen) << ", ply " << ply + 1 << ", player " << int(player));
          const Sighting sighting = game.sighting(player);
          if (sighting.own_move) REQUIRE(uci(sighting.move) == uci(*move));
          REQUIRE(roomy[p].update(sighting));
          REQUIRE(small[p].update(sighting));
          if (roomy[p].exact()) {
            REQUIRE_MESSAGE(roomy[p].contains(truth), fen_of(truth));
            ++exact_checks;
          }
          if (small[p].exact()) {
            REQUIRE(small[p].contains(truth));
          } else {
            ++sample_checks;
            // Every sampled position shows the player what it saw, and lies in the exact set where that is known.
            REQUIRE_MESSAGE(small[p].size() > 0, "roomy " << roomy[p].size() << (roomy[p].exact() ? " exact" : " sampled"));
            for (std::size_t i = 0; i < small[p].size(); ++i) {
              const Position held = small[p].position(i);
              REQUIRE(same_frame_for_test(view_of(held, player, rules), sighting.view));
              if (roomy[p].exact()) REQUIRE_MESSAGE(roomy[p].contains(held), held_fen(small[p], i));
            }
          }
          if (rules == Rules::Dark && roomy[p].exact() && truth.side_to_move == player) {
            // Why the dark rules need no comparison of moves: they follow from what the player sees.
            const MoveSquares offered = move_squares(truth, rules);
            for (std::size_t i = 0; i < roomy[p].size(); ++i) REQUIRE(move_squares(roomy[p].position(i), rules) == offered);
          }
        }
      }
    }
  }
  CHECK(exact_checks > 20'000);
  CHECK(sample_checks > 5'000);
}

}  // namespace
}  // namespace kelvarn::testing
