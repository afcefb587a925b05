// The legal moves of the side to move, in the fixed order that policies index by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rules/move.h"
#include "rules/position.h"

namespace kelvarn {

// A caller-owned buffer, so that listing moves allocates nothing; its entries are not initialised, so a fresh list
// costs nothing either.  No piece reaches more than 27 squares, and at
// most two en-passant captures join them, so 64 pieces can never fill it, whatever the position holds.
struct MoveList {
  static constexpr std::size_t Capacity = 2048;
  static_assert(Capacity >= 64 * 27 + 2);

  std::array<BoardMove, Capacity> moves;
  std::size_t size = 0;

  const BoardMove* begin() const { return moves.data(); }
  const BoardMove* end() const { return moves.data() + size; }
};

// The two rule sets.  Kelvarn: the legal moves of ordinary chess, the specified game.  Dark: the standard
// fog-of-war rules, whose moves are the pseudo-legal ones (no check and no pin: the king may step onto an attacked
// square, and castles whenever the rights are held and the squares between king and rook are empty, in, out of or
// through check).  Both list their moves in the same order of groups.
enum class Rules : std::uint8_t { Kelvarn, Dark };

// Works from the check and line-blocker sets recorded in the position; it does not work them out again.
void generate_legal_moves(const Position& position, MoveList& list);

// How many moves generate_legal_moves would list, without writing them.
std::size_t count_legal_moves(const Position& position);

// The moves of the side to move under either rule set, and their number; under Kelvarn the two above.
void generate_moves(const Position& position, Rules rules, MoveList& list);
std::size_t count_moves(const Position& position, Rules rules);

// Every square a pseudo-legal move of the side to move goes to, and the square of the pawn an en-passant capture
// would take: worked out for whole sets of pieces at once, as sight needs it at every move.
SquareSet pseudo_legal_reach(const Position& position);

// The squares the moves of the piece on `from` go to under either rule set: its destinations in the listing (none
// when no piece of the side to move stands there), found without listing the other pieces' moves.
SquareSet destinations_from(const Position& position, Rules rules, Square from);

// The squares the moves of the side to move go to, by from-square, under either rule set: the move set itself,
// since a pawn that reaches the last rank has all four promotions.
void move_destinations(const Position& position, Rules rules, std::array<SquareSet, 64>& squares);

}  // namespace kelvarn
