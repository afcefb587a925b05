// Small helpers shared by the core's native tests.
#pragma once

#include <doctest/doctest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rules/move.h"
#include "rules/movegen.h"
#include "rules/fen.h"
#include "rules/position.h"

namespace kelvarn::testing {

// Positions the published ones do not reach: pawns on the back ranks, an en-passant capture that would expose the
// king along its rank, promotions on both sides, castling past an attacked square, four queens, a double check, an
// en-passant capture on offer.
inline constexpr const char* OddPositions[] = {
    "P3k3/8/8/8/8/8/8/4K2p w - -",
    "p3k3/8/8/8/8/8/8/4K2P b - -",
    "8/8/8/KPp4r/8/8/8/4k3 w - c6",
    "r3k2r/PPP3PP/8/8/8/8/ppp3pp/R3K2R w KQkq -",
    "r3k2r/8/8/8/8/8/6b1/R3K2R w KQkq -",
    "k7/8/8/8/8/6QQ/6QQ/7K b - -",
    "4k3/8/8/8/8/5n2/8/r3K3 w - -",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6",
};

inline Position from_fen(std::string_view fen) {
  const auto position = position_from_fen(fen);
  // REQUIRE ends the test case on failure, so the dereference below is reached only with a value.
  REQUIRE_MESSAGE(position.has_value(), "FEN refused: " << fen);
  return *position;
}

// Only the text is parsed; whether the move fits a position is left to the caller.
inline BoardMove move(std::string_view text) {
  const auto parsed = parse_move_text(text);
  REQUIRE_MESSAGE(parsed.has_value(), "not a move: " << text);
  return *parsed;
}

inline std::string uci(BoardMove m) {
  const MoveText text = move_text(m);
  return std::string(text.chars.data(), text.size);
}

// Keeps the generator's order, which tests comparing whole lists rely on.
inline std::vector<std::string> legal_uci(const Position& position) {
  MoveList list;
  generate_legal_moves(position, list);
  std::vector<std::string> texts;
  for (const BoardMove m : list) texts.push_back(uci(m));
  return texts;
}

// Expects a file letter and a rank digit, unchecked: "e4" gives file 4, rank 3.
inline Square square(std::string_view name) { return make_square(name[0] - 'a', name[1] - '1'); }

inline SquareSet squares(std::initializer_list<std::string_view> names) {
  SquareSet set = 0;
  for (const auto name : names) set |= square_bit(square(name));
  return set;
}

}  // namespace kelvarn::testing
