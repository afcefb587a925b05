// Native speed of the batch engine's step: one call that plays a legal move in each game of a batch of 256 and
// writes what a training step reads (the network input, the legal mask, the legal codes), part by part.
//
//   step_bench [--games N] [--steps S] [--part NAME] [--threads T] [--rules kelvarn|dark] [--view game|own]
//              [--restart] [--index]
//
// Parts: play (the moves alone), mask, codes, input (float32), bytes (uint8 input), fused (play + float32 input +
// mask), fused-bytes (play + uint8 input + mask).  Moves are drawn at random from each game's legal codes before
// each step, outside the timing; finished games (an end, or 300 plies) restart outside the timing, or with
// --restart inside the step, which then restarts them itself.  With --index the moves are given as action indices
// (step_indices, which finds each index's move, as GameBatch.step_index does).  Prints nanoseconds per game and
// step.
//
// bench/native/callgrind.sh counts instructions per game and step: it collects only inside measured_step().
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/operations.h"

namespace {

using namespace kelvarn;

// Kept out of line so that callgrind can collect exactly the step, without the drawing of moves.
[[gnu::noinline]] void measured_step(BatchGames& games, const std::vector<MoveCode>& codes,
                                     const std::vector<std::uint16_t>& indices, std::vector<std::int8_t>& statuses,
                                     const Outputs& outputs, bool play, bool by_index, Workers& workers,
                                     const Restarts& restarts) {
  if (play && by_index) {
    step_indices(games, indices.data(), statuses.data(), outputs, workers, restarts);
  } else if (play) {
    step_codes(games, codes.data(), statuses.data(), outputs, workers, restarts);
  } else {
    write_outputs(games, outputs, workers);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: step_bench [--games N] [--steps S] [--part NAME] [--threads T] [--rules kelvarn|dark] "
               "[--view game|own] [--restart] [--index]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 256;
  int steps = 2000;
  unsigned threads = 1;
  std::string part = "fused";
  Rules rules = Rules::Kelvarn;
  View view = View::Game;
  bool restart = false, by_index = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--restart" || arg == "--index") {
      (arg == "--restart" ? restart : by_index) = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--games") {
      n = static_cast<std::size_t>(std::atol(value));
    } else if (arg == "--steps") {
      steps = std::atoi(value);
    } else if (arg == "--part") {
      part = value;
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::atoi(value));
    } else if (arg == "--rules") {
      rules = std::string_view(value) == "dark" ? Rules::Dark : Rules::Kelvarn;
    } else if (arg == "--view") {
      view = std::string_view(value) == "own" ? View::Own : View::Game;
    } else {
      usage();
    }
  }
  BatchGames games = games_at(n, start_record(), rules);
  Workers workers(threads);
  std::vector<float> input(n * InputValues);
  std::vector<std::uint8_t> bytes(n * InputValues), mask(n * ActionCount);
  std::vector<MoveCode> legal(n * MaxLegalMoves), codes(n);
  std::vector<std::uint16_t> indices(n);
  std::vector<std::int32_t> counts(n);
  std::vector<std::int8_t> statuses(n);
  Outputs outputs;
  outputs.view = view;
  bool play = true;
  if (part == "mask" || part == "codes" || part == "input" || part == "bytes") play = false;
  if (part == "mask" || part == "fused" || part == "fused-bytes") outputs.mask = mask.data();
  if (part == "input" || part == "fused" || part == "play-input") outputs.input = input.data();
  if (part == "play-mask") outputs.mask = mask.data();
  if (part == "bytes" || part == "fused-bytes") {
    outputs.input = bytes.data();
    outputs.input_type = InputType::Bytes;
  }
  if (part == "codes") {
    outputs.codes = legal.data();
    outputs.counts = counts.data();
  }
  if (part != "play" && !outputs.any()) usage();

  std::mt19937 rng(1);
  Outputs listing;
  listing.codes = legal.data();
  listing.counts = counts.data();
  constexpr std::uint32_t MaxPlies = 300;
  std::vector<std::int8_t> ends(n);
  Restarts restarts{restart, MaxPlies, nullptr, nullptr, ends.data(), nullptr};
  std::chrono::nanoseconds total{0};
  for (int step = 0; step < steps; ++step) {
    write_outputs(games, listing, workers);
    std::vector<std::uint8_t> finished(n, 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (counts[i] == 0 || game_over(games, i) || games.plies[i] >= MaxPlies) {
        finished[i] = 1;
        any = true;
        codes[i] = 0;
      } else {
        codes[i] = legal[i * MaxLegalMoves + rng() % static_cast<unsigned>(counts[i])];
      }
      indices[i] = static_cast<std::uint16_t>(
          codes[i] == 0 ? NullAction : action_index(games.games[i].position.side_to_move, *move_from_code(codes[i])));
    }
    if (any && !restart) reset_games(games, finished.data());
    const auto start = std::chrono::steady_clock::now();
    measured_step(games, codes, indices, statuses, outputs, play, by_index, workers, restarts);
    total += std::chrono::steady_clock::now() - start;
  }
  std::printf("%s: %.1f ns per game and step (%zu games, %d steps, %u threads)\n", part.c_str(),
              static_cast<double>(total.count()) / (static_cast<double>(n) * steps), n, steps, threads);
  return 0;
}
