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

inline Position from_fen(std::string_view fen) {
  const auto position = position_from_fen(fen);
  REQUIRE_MESSAGE(position.has_value(), "FEN refused: " << fen);
  return *position;
}

inline BoardMove move(std::string_view text) {
  const auto parsed = parse_move_text(text);
  REQUIRE_MESSAGE(parsed.has_value(), "not a move: " << text);
  return *parsed;
}

inline std::string uci(BoardMove m) {
  const MoveText text = move_text(m);
  return std::string(text.chars.data(), text.size);
}

inline std::vector<std::string> legal_uci(const Position& position) {
  MoveList list;
  generate_legal_moves(position, list);
  std::vector<std::string> texts;
  for (const BoardMove m : list) texts.push_back(uci(m));
  return texts;
}

inline Square square(std::string_view name) { return make_square(name[0] - 'a', name[1] - '1'); }

inline SquareSet squares(std::initializer_list<std::string_view> names) {
  SquareSet set = 0;
  for (const auto name : names) set |= square_bit(square(name));
  return set;
}

}  // namespace kelvarn::testing
