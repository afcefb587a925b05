// Perft: the number of move sequences of a given length from a position, the standard check of a move generator
// against published counts, and its speed benchmark.
#pragma once

#include <cstdint>

#include "rules/movegen.h"
#include "rules/play_move.h"

namespace kelvarn {

// Bulk counting: the positions one move before the end are not played out; their legal moves are counted.
inline std::uint64_t perft(const Position& position, int depth) {
  if (depth <= 0) return 1;
  if (depth == 1) return count_legal_moves(position);
  MoveList moves;
  generate_legal_moves(position, moves);
  std::uint64_t leaves = 0;
  for (const BoardMove move : moves) {
    Position child = position;
    play_move(child, move);
    leaves += perft(child, depth - 1);
  }
  return leaves;
}

// Every leaf is reached by playing its last move, as a search that looks at each position would.
inline std::uint64_t perft_every_leaf(const Position& position, int depth) {
  if (depth <= 0) return 1;
  MoveList moves;
  generate_legal_moves(position, moves);
  std::uint64_t leaves = 0;
  for (const BoardMove move : moves) {
    Position child = position;
    play_move(child, move);
    leaves += perft_every_leaf(child, depth - 1);
  }
  return leaves;
}

}  // namespace kelvarn
