// The policy's action space, and moves as compact integer codes.
//
// Action index, with the squares seen from the side to move (ranks mirrored, square ^ 56, when Black is to move):
//   a move without promotion   from * 64 + to                 0 .. 4095
//   a promotion                4096 + from * 4 + k            4096 .. 4351, k: queen 0, rook 1, bishop 2, knight 3
// The to-square does not enter a promotion's index, so up to three promotions of one pawn share one.
//
// Move code, in true board squares: from | to << 6 | promotion << 12, promotion 0 for none, else the piece kind
// (1 knight, 2 bishop, 3 rook, 4 queen), so every code is below 5 << 12.
#pragma once

#include <cstdint>
#include <optional>

#include "rules/move.h"
#include "rules/movegen.h"

namespace kelvarn {

inline constexpr int ActionCount = 4352;

constexpr int action_index(Side mover, BoardMove move) {
  const int orient = mover == White ? 0 : 56;
  const int from = move.from ^ orient, to = move.to ^ orient;
  return move.promotion == NoPiece ? from * 64 + to : 4096 + from * 4 + (Queen - move.promotion);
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

static_assert(action_index(White, *parse_move_text("e2e4")) == 796 && action_index(Black, *parse_move_text("e7e5")) == 796);
static_assert(action_index(White, *parse_move_text("e7e8q")) == 4304 && action_index(Black, *parse_move_text("e2d1q")) == 4304);
static_assert(move_code(*parse_move_text("e7e8q")) == (52 | 60 << 6 | 4 << 12));
static_assert(move_from_code(move_code(*parse_move_text("a7b8n")))->promotion == Knight && !move_from_code(MoveCodeLimit));

}  // namespace kelvarn
