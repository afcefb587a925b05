// Perft against the published counts, both ways of counting, and the order of the legal listing.
#include <cstdint>
#include <string>

#include "perft_epd.h"
#include "rules/perft.h"
#include "rules/play_move.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

// The deep counts are the benchmark's (bench/native); these keep the run to seconds under the sanitizers.
constexpr std::uint64_t BulkBudget = 5'000'000;
constexpr std::uint64_t EveryLeafBudget = 1'000'000;

TEST_CASE("perft matches every published count within the budget, counted both ways") {
  const auto cases = read_perft_epd(KELVARN_PERFT_EPD);
  REQUIRE(cases.size() == 6);
  for (const PerftCase& entry : cases) {
    const Position position = from_fen(entry.fen);
    for (const auto& [depth, nodes] : entry.nodes) {
      INFO(entry.fen << " depth " << depth);
      if (nodes <= BulkBudget) CHECK(perft(position, depth) == nodes);
      if (nodes <= EveryLeafBudget) CHECK(perft_every_leaf(position, depth) == nodes);
    }
  }
}

// FNV-1a over the listed moves, in listing order, at every node of a walk; and how often counting the moves
// disagreed with listing them.
struct ListingDigest {
  std::uint64_t value = 14695981039346656037ULL;
  std::uint64_t lists = 0;
  std::uint64_t miscounts = 0;

  void add(const Position& position, const MoveList& list) {
    ++lists;
    if (count_legal_moves(position) != list.size) ++miscounts;
    mix(static_cast<std::uint32_t>(list.size));
    for (const BoardMove m : list) mix(static_cast<std::uint32_t>(m.from | m.to << 6 | m.promotion << 12));
  }
  void mix(std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
      value ^= (word >> (8 * i)) & 0xFF;
      value *= 1099511628211ULL;
    }
  }
};

void digest_tree(const Position& position, int depth, ListingDigest& digest) {
  MoveList list;
  generate_legal_moves(position, list);
  digest.add(position, list);
  if (depth == 1) return;
  for (const BoardMove m : list) {
    Position child = position;
    play_move(child, m);
    digest_tree(child, depth - 1, digest);
  }
}

// Seeded games in which a third of the moves are any move the board accepts (so kings are captured, left
// attacked, or stand side by side) and play goes on after a king is captured.
void digest_wild_games(const std::string& fen, std::uint64_t seed, ListingDigest& digest) {
  std::uint64_t state = seed;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  Position position = from_fen(fen);
  for (int ply = 0; ply < 300; ++ply) {
    MoveList list;
    generate_legal_moves(position, list);
    digest.add(position, list);
    BoardMove chosen{0, 0, NoPiece};
    bool found = false;
    if (list.size > 0 && next() % 3 != 0) {
      chosen = list.moves[next() % list.size];
      found = true;
    }
    for (int attempt = 0; !found && attempt < 200; ++attempt) {
      const std::uint32_t r = next();
      const PieceKind promotion = (r >> 12) % 5 == 0 ? static_cast<PieceKind>(Knight + (r >> 15) % 4) : NoPiece;
      chosen = BoardMove{static_cast<std::uint8_t>(r & 63), static_cast<std::uint8_t>((r >> 6) & 63), promotion};
      found = move_problem(position, chosen) == MoveProblem::None;
    }
    if (!found) return;
    play_move(position, chosen);
  }
}

// The listing order is part of the interface (policies index by it), so any change to the generator must keep
// it move for move.  These digests were taken from the generator that set the order.
TEST_CASE("the legal listing keeps its order, move for move, and counting agrees with it") {
  const auto cases = read_perft_epd(KELVARN_PERFT_EPD);
  ListingDigest trees;
  for (const PerftCase& entry : cases) digest_tree(from_fen(entry.fen), 4, trees);
  CHECK(trees.lists == 277'955);
  CHECK(trees.value == 17'837'012'566'863'770'926ULL);
  CHECK(trees.miscounts == 0);

  ListingDigest wild;
  for (std::uint64_t seed = 0; seed < 200; ++seed) digest_wild_games(cases[seed % cases.size()].fen, seed, wild);
  CHECK(wild.lists == 47'792);
  CHECK(wild.value == 13'284'458'809'554'316'498ULL);
  CHECK(wild.miscounts == 0);

  ListingDigest odd_trees, odd_wild;
  for (const char* fen : OddPositions) digest_tree(from_fen(fen), 3, odd_trees);
  for (std::uint64_t seed = 0; seed < 80; ++seed) digest_wild_games(OddPositions[seed % 8], seed, odd_wild);
  CHECK(odd_trees.lists == 2'357);
  CHECK(odd_trees.value == 9'352'981'024'210'182'811ULL);
  CHECK(odd_trees.miscounts == 0);
  CHECK(odd_wild.lists == 10'414);
  CHECK(odd_wild.value == 7'469'318'494'470'638'245ULL);
  CHECK(odd_wild.miscounts == 0);
}

}  // namespace
}  // namespace kelvarn::testing
