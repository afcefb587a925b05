// Perft: the number of move sequences of a given length from a position, the standard check of a move generator
// against published counts, and its speed benchmark.
#pragma once

#include <cstdint>

#include "rules/movegen.h"
#include "rules/play_move.h"

namespace kelvarn {

// The leaves `depth` moves below the position.  Bulk counting does not play out the positions one move before the
// end: their legal moves are counted.  Otherwise every leaf is reached by playing its last move, as a search that
// looks at each position would.
template <bool Bulk>
std::uint64_t perft_leaves(const Position& position, int depth) {
  if (depth <= 0) return 1;
  if (Bulk && depth == 1) return count_legal_moves(position);
  MoveList moves;
  generate_legal_moves(position, moves);
  std::uint64_t leaves = 0;
  for (const BoardMove move : moves) {
    Position child = position;
    play_move(child, move);
    leaves += perft_leaves<Bulk>(child, depth - 1);
  }
  return leaves;
}

inline std::uint64_t perft(const Position& position, int depth) { return perft_leaves<true>(position, depth); }
inline std::uint64_t perft_every_leaf(const Position& position, int depth) {
  return perft_leaves<false>(position, depth);
}

}  // namespace kelvarn
