// The policy's action space, and moves as compact integer codes.
//
// Action index, with the squares seen from the side to move (oriented(), ranks mirrored when Black is to move):
//   a move without promotion   from * 64 + to                 0 .. FromToActions - 1 (4095)
//   a promotion                4096 + from * 4 + k            4096 .. 4351, k the place of the new piece in
//                                                             PromotionOrder: queen 0, rook 1, bishop 2, knight 3
// The to-square does not enter a promotion's index, so up to three promotions of one pawn share one.  Index 0
// (a1a1) is NullAction: no move has it.
//
// Move code, in true board squares: from | to << 6 | promotion << 12, promotion 0 for none, else the piece kind
// (1 knight, 2 bishop, 3 rook, 4 queen), so every code is below 5 << 12.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "rules/move.h"
#include "rules/movegen.h"

namespace kelvarn {

inline constexpr int FromToActions = 64 * 64;
// The pieces a pawn promotes to, in the order of their indices.
inline constexpr std::array<PieceKind, 4> PromotionOrder = {Queen, Rook, Bishop, Knight};
inline constexpr int PromotionActions = 64 * static_cast<int>(PromotionOrder.size());
inline constexpr int ActionCount = FromToActions + PromotionActions;
// The index of no move (from a1 to a1): what a caller steps a finished game with, which step_indices refuses
// and leaves the game as it is, and what sampling gives a game without a legal move.
inline constexpr int NullAction = 0;

// k: the place of a promotion's piece in PromotionOrder.
constexpr int promotion_slot(PieceKind kind) {
  int slot = 0;
  while (PromotionOrder[static_cast<std::size_t>(slot)] != kind) ++slot;
  return slot;
}

// The indices of a move from and to squares seen from the mover, and of a promotion from a square to the piece
// in place `slot` of PromotionOrder.
constexpr int from_to_index(Square from, Square to) { return from * 64 + to; }
constexpr int promotion_index(Square from, int slot) {
  return FromToActions + from * static_cast<int>(PromotionOrder.size()) + slot;
}

constexpr int action_index(Side mover, BoardMove move) {
  const int from = oriented(move.from, mover), to = oriented(move.to, mover);
  return move.promotion == NoPiece ? from_to_index(from, to) : promotion_index(from, promotion_slot(move.promotion));
}

// The squares of an action index as the side to move sees them (the input's rows): the from-square, and the
// to-square of a move without promotion (NoSquare for a promotion, whose index does not say it); and the
// promotion's place in PromotionOrder, or -1.
struct IndexSquares {
  Square from;
  Square to;
  int promotion;
};

constexpr IndexSquares index_squares(int index) {
  if (index < FromToActions) return {index / 64, index % 64, -1};
  const int slots = static_cast<int>(PromotionOrder.size());
  return {(index - FromToActions) / slots, NoSquare, (index - FromToActions) % slots};
}

using MoveCode = std::uint16_t;
inline constexpr unsigned MoveCodeLimit = 5u << 12;

constexpr MoveCode move_code(BoardMove move) {
  const unsigned promotion = move.promotion == NoPiece ? 0u : static_cast<unsigned>(move.promotion);
  return static_cast<MoveCode>(unsigned{move.from} | unsigned{move.to} << 6 | promotion << 12);
}

// The move of a code, or nothing for a code at or above MoveCodeLimit.
constexpr std::optional<BoardMove> move_from_code(unsigned code) {
  if (code >= MoveCodeLimit) return std::nullopt;
  const unsigned promotion = code >> 12;
  return BoardMove{static_cast<std::uint8_t>(code & 63), static_cast<std::uint8_t>((code >> 6) & 63),
                   promotion == 0 ? NoPiece : static_cast<PieceKind>(promotion)};
}

// The most legal moves a position can have, illegal play included: a side never has more than 62 pieces besides
// its king, none of which reaches more than 27 squares (a promoting pawn makes at most 12 moves), its king makes at
// most 10 moves with castling, and at most two en-passant captures come on top.
inline constexpr std::size_t MaxLegalMoves = 62 * 27 + 10 + 2;
static_assert(MaxLegalMoves <= MoveList::Capacity);

// The legal moves of the side to move as codes, in listing order; returns how many were written (at most
// MaxLegalMoves).
inline std::size_t legal_codes(const Position& position, MoveCode* out) {
  MoveList moves;
  generate_legal_moves(position, moves);
  for (std::size_t i = 0; i < moves.size; ++i) out[i] = move_code(moves.moves[i]);
  return moves.size;
}

// index_squares undoes action_index for every index, and no move has NullAction.
constexpr bool index_squares_undo_action_index() {
  for (int index = 0; index < ActionCount; ++index) {
    const IndexSquares squares = index_squares(index);
    const bool promotes = squares.promotion >= 0;
    const Square to = promotes ? (squares.from + 8) & 63 : squares.to;
    const PieceKind kind = promotes ? PromotionOrder[static_cast<std::size_t>(squares.promotion)] : NoPiece;
    const BoardMove move{static_cast<std::uint8_t>(squares.from), static_cast<std::uint8_t>(to), kind};
    if (action_index(White, move) != index) return false;
    if (action_index(Black, {static_cast<std::uint8_t>(oriented(move.from, Black)),
                             static_cast<std::uint8_t>(oriented(move.to, Black)), kind}) != index) {
      return false;
    }
  }
  return index_squares(NullAction).from == index_squares(NullAction).to;
}
static_assert(index_squares_undo_action_index());
static_assert(action_index(White, *parse_move_text("e2e4")) == 796 && action_index(Black, *parse_move_text("e7e5")) == 796);
static_assert(action_index(White, *parse_move_text("e7e8q")) == 4304 && action_index(Black, *parse_move_text("e2d1q")) == 4304);
static_assert(move_code(*parse_move_text("e7e8q")) == (52 | 60 << 6 | 4 << 12));
static_assert(move_from_code(move_code(*parse_move_text("a7b8n")))->promotion == Knight && !move_from_code(MoveCodeLimit));

}  // namespace kelvarn
