// Moves as the rules see them, and their UCI text: from-square, to-square, then an optional promotion letter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "rules/bitboard.h"

namespace kelvarn {

// No default member initialisers: a MoveList holds thousands of these, and a fresh list would otherwise write
// every entry when it is made.  Always give all three members.
struct BoardMove {
  std::uint8_t from;
  std::uint8_t to;
  PieceKind promotion;  // Knight, Bishop, Rook or Queen when present, else NoPiece
};
static_assert(std::is_trivially_default_constructible_v<BoardMove>);

namespace detail {

constexpr std::optional<Square> parse_square(char file, char rank) {
  if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return std::nullopt;
  return make_square(file - 'a', rank - '1');
}

}  // namespace detail

// Reads UCI move text, counted in bytes.  Only a text of exactly five bytes carries a promotion; from six bytes on,
// everything after the fourth byte is ignored unread.  Equal from- and to-squares are accepted.
constexpr std::optional<BoardMove> parse_move_text(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  const auto from = detail::parse_square(text[0], text[1]);
  const auto to = detail::parse_square(text[2], text[3]);
  if (!from || !to) return std::nullopt;
  BoardMove move{static_cast<std::uint8_t>(*from), static_cast<std::uint8_t>(*to), NoPiece};
  if (text.size() == 5) {
    switch (text[4]) {
      case 'q': move.promotion = Queen; break;
      case 'r': move.promotion = Rook; break;
      case 'b': move.promotion = Bishop; break;
      case 'n': move.promotion = Knight; break;
      default: return std::nullopt;
    }
  }
  return move;
}

// UCI text of a move in true board squares: "e2e4", "e7e8q".
struct MoveText {
  std::array<char, 5> chars{};
  std::size_t size = 0;
};

constexpr MoveText move_text(BoardMove move) {
  MoveText text;
  text.chars[0] = static_cast<char>('a' + file_of(move.from));
  text.chars[1] = static_cast<char>('1' + rank_of(move.from));
  text.chars[2] = static_cast<char>('a' + file_of(move.to));
  text.chars[3] = static_cast<char>('1' + rank_of(move.to));
  text.size = 4;
  if (move.promotion != NoPiece) text.chars[text.size++] = "pnbrqk"[move.promotion];
  return text;
}

static_assert(parse_move_text("e7e8q")->promotion == Queen);
static_assert(parse_move_text("e7e8qq")->promotion == NoPiece);
static_assert(!parse_move_text("e7e8Q") && !parse_move_text("0000") && !parse_move_text("e2e"));
static_assert(move_text(*parse_move_text("g1f3")).chars == std::array<char, 5>{'g', '1', 'f', '3', '\0'});
static_assert(move_text(*parse_move_text("a7b8n")).size == 5 && move_text(*parse_move_text("a7b8n")).chars[4] == 'n');

}  // namespace kelvarn
