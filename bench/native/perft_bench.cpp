// Native perft speed of the core on the published positions of tests/data/perft.epd.
//
//   perft_bench [--epd FILE] [--position N] [--depth D] [--mode bulk|leaf|both] [--repeat R]
//
// Two ways to count, both checked against the published counts (a wrong count exits 1):
//   bulk   the positions one move before the end are not played out, their legal moves are counted
//   leaf   every leaf is reached by playing its last move
// Without --depth each position runs at the deepest published depth whose count stays within a budget (bulk
// 200 M nodes, leaf 20 M), so that a run takes seconds.  The best of R runs is reported.
//
// bench/native/callgrind.sh counts instructions per leaf: it collects only inside measured_perft().
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "perft_epd.h"
#include "rules/fen.h"
#include "rules/perft.h"

namespace {

using kelvarn::Position;

enum class Mode { Bulk, Leaf };

// Kept out of line so that callgrind can collect exactly the perft walk, without the program's setup.
[[gnu::noinline]] std::uint64_t measured_perft(const Position& position, int depth, Mode mode) {
  return mode == Mode::Bulk ? kelvarn::perft(position, depth) : kelvarn::perft_every_leaf(position, depth);
}

int deepest_within(const kelvarn::testing::PerftCase& entry, std::uint64_t budget) {
  int depth = entry.nodes.begin()->first;
  for (const auto& [d, nodes] : entry.nodes) {
    if (nodes <= budget) depth = d;
  }
  return depth;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: perft_bench [--epd FILE] [--position N] [--depth D] [--mode bulk|leaf|both] [--repeat R]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string epd = KELVARN_PERFT_EPD;
  int only = 0, depth = 0, repeat = 3;
  bool bulk = true, leaf = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--epd") {
      epd = value;
    } else if (arg == "--position") {
      only = std::atoi(value);
    } else if (arg == "--depth") {
      depth = std::atoi(value);
    } else if (arg == "--repeat") {
      repeat = std::atoi(value);
    } else if (arg == "--mode") {
      bulk = std::strcmp(value, "leaf") != 0;
      leaf = std::strcmp(value, "bulk") != 0;
    } else {
      usage();
    }
  }
  if (repeat < 1) usage();

  const auto cases = kelvarn::testing::read_perft_epd(epd);
  int status = 0;
  std::printf("%-3s %-5s %5s %12s %10s %9s  %s\n", "pos", "mode", "depth", "nodes", "seconds", "M nodes/s", "fen");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    if (only != 0 && static_cast<std::size_t>(only) != n + 1) continue;
    const auto& entry = cases[n];
    const auto position = kelvarn::position_from_fen(entry.fen);
    if (!position) {
      std::fprintf(stderr, "position %zu: FEN refused: %s\n", n + 1, entry.fen.c_str());
      return 1;
    }
    for (const Mode mode : {Mode::Bulk, Mode::Leaf}) {
      if ((mode == Mode::Bulk && !bulk) || (mode == Mode::Leaf && !leaf)) continue;
      const int d = depth > 0 ? depth : deepest_within(entry, mode == Mode::Bulk ? 200'000'000 : 20'000'000);
      double best = 0;
      std::uint64_t nodes = 0;
      for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        nodes = measured_perft(*position, d, mode);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r == 0 || seconds < best) best = seconds;
      }
      const auto published = entry.nodes.find(d);
      const bool known = published != entry.nodes.end();
      std::printf("%-3zu %-5s %5d %12llu %10.4f %9.1f  %s%s\n", n + 1, mode == Mode::Bulk ? "bulk" : "leaf", d,
                  static_cast<unsigned long long>(nodes), best, static_cast<double>(nodes) / best / 1e6,
                  entry.fen.c_str(), known ? "" : "  (no published count)");
      if (known && published->second != nodes) {
        std::fprintf(stderr, "position %zu depth %d: %llu nodes, published %llu\n", n + 1, d,
                     static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(published->second));
        status = 1;
      }
    }
  }
  return status;
}
