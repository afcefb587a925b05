// Belief updates from the start position, both rule sets: the exact set of each player after 1 to P plies of random
// games (its size and the time of the update that made it), the time per held position per ply, and the memory per
// held position.
//
//   belief_bench [--games G] [--plies P] [--capacity C] [--seed S]
//
// Each game is random play (uniform over the listed moves, seeded by S + game number) from the start position; both
// players' beliefs take every ply.  Per ply the table gives, for the belief of the player who is to move after it
// (the one whose update expanded the opponent's moves) and of the one who has just moved: the median size over the
// games, and the median time of the update.  "per held" divides an update's time by the positions held before it:
// that is what one ply costs for each position the belief carries.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "belief/belief.h"
#include "game/dark.h"
#include "game/record.h"
#include "rules/fen.h"
#include "rules/outcome.h"

namespace {

using namespace kelvarn;
using Clock = std::chrono::steady_clock;

struct Update {
  std::size_t held_before = 0, held_after = 0;
  double seconds = 0;
  bool exact = true;
  bool expanded = false;  // the opponent moved: every held position was expanded by its moves
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: belief_bench [--games G] [--plies P] [--capacity C] [--seed S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int games = 5, plies = 6;
  std::size_t capacity = Belief::DefaultCapacity;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--games") {
      games = std::atoi(value);
    } else if (arg == "--plies") {
      plies = std::atoi(value);
    } else if (arg == "--capacity") {
      capacity = static_cast<std::size_t>(std::atoll(value));
    } else if (arg == "--seed") {
      seed = static_cast<std::uint64_t>(std::atoll(value));
    } else {
      usage();
    }
  }
  const Position start = *position_from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");

  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    const char* name = rules == Rules::Dark ? "dark" : "kelvarn";
    // updates[ply][mover]: the update of the belief of the side that is to move after the ply (0) or has just moved (1)
    std::vector<std::vector<std::vector<Update>>> updates(static_cast<std::size_t>(plies),
                                                          std::vector<std::vector<Update>>(2));
    double expand_seconds = 0, own_seconds = 0;
    std::size_t expand_held = 0, own_held = 0, peak = 0, peak_bytes = 0;
    for (int g = 0; g < games; ++g) {
      std::mt19937_64 random(seed + static_cast<std::uint64_t>(g));
      GameRecord record;
      record.position = start;
      save_history_state(record);
      DarkRecord dark = DarkRecord::start(start);
      std::vector<Belief> beliefs;
      for (const Side player : {White, Black}) beliefs.emplace_back(start, player, rules, 0, capacity);
      for (int ply = 0; ply < plies; ++ply) {
        MoveList moves;
        generate_moves(record.position, rules, moves);
        if (moves.size == 0) break;
        const BoardMove move = moves.moves[std::uniform_int_distribution<std::size_t>(0, moves.size - 1)(random)];
        if (rules == Rules::Dark) {
          apply_dark_move(record, dark, move);
        } else {
          apply_move(record, move);
        }
        const bool ongoing = rules == Rules::Dark ? dark.outcome == Outcome::Ongoing : !is_terminal(record.position);
        for (Belief& belief : beliefs) {
          const Sighting sighting = *sighting_of(record, belief.player(), rules, ongoing);
          Update update;
          update.held_before = belief.size();
          update.expanded = !sighting.own_move;
          const auto began = Clock::now();
          belief.update(sighting);
          update.seconds = std::chrono::duration<double>(Clock::now() - began).count();
          update.held_after = belief.size();
          update.exact = belief.exact();
          if (update.exact) {
            (update.expanded ? expand_seconds : own_seconds) += update.seconds;
            (update.expanded ? expand_held : own_held) += update.held_before;
            if (belief.size() > peak) {
              peak = belief.size();
              peak_bytes = belief.memory_bytes();
            }
          }
          updates[static_cast<std::size_t>(ply)][update.expanded ? 0 : 1].push_back(update);
        }
        if (!ongoing) break;
      }
    }
    std::printf("%s rules, %d random games from the start position, capacity %zu\n", name, games, capacity);
    std::printf("  ply  belief of       median size   exact   median time   per held (us)\n");
    for (int ply = 0; ply < plies; ++ply) {
      for (int which = 0; which < 2; ++which) {
        const auto& list = updates[static_cast<std::size_t>(ply)][static_cast<std::size_t>(which)];
        if (list.empty()) continue;
        std::vector<double> sizes, times, per;
        std::size_t exact = 0;
        for (const Update& u : list) {
          sizes.push_back(static_cast<double>(u.held_after));
          times.push_back(u.seconds);
          per.push_back(u.seconds / static_cast<double>(std::max<std::size_t>(u.held_before, 1)) * 1e6);
          exact += u.exact;
        }
        std::printf("  %3d  %-14s %12.0f   %2zu/%-2zu  %9.3f ms   %10.3f\n", ply + 1,
                    which == 0 ? "side to move" : "side that moved", median(sizes), exact, list.size(),
                    median(times) * 1e3, median(per));
      }
    }
    std::printf("  exact updates that expanded the opponent's moves: %.3f us per held position per ply (%zu held)\n",
                expand_held ? expand_seconds / static_cast<double>(expand_held) * 1e6 : 0.0, expand_held);
    std::printf("  exact updates after the player's own move:        %.3f us per held position per ply (%zu held)\n",
                own_held ? own_seconds / static_cast<double>(own_held) * 1e6 : 0.0, own_held);
    std::printf("  memory: %zu positions held in %zu bytes, %.1f bytes per held position\n\n", peak, peak_bytes,
                peak ? static_cast<double>(peak_bytes) / static_cast<double>(peak) : 0.0);
  }
  return 0;
}
