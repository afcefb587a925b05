// How a position stands: a king captured and the value of that for each side, the mover's castling rights,
// whether its king is attacked, how a game has ended, and the material on the board.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "rules/movegen.h"
#include "rules/position.h"

namespace kelvarn {

// A game ends when a king has been captured; nothing else counts.
inline bool is_terminal(const Position& position) { return !position.has_king(White) || !position.has_king(Black); }

// 1, 0 or -1 for the chosen side.  With both kings gone the game counts as lost by White.
inline int terminal_value(const Position& position, bool for_white) {
  if (!position.has_king(White)) return for_white ? -1 : 1;
  if (!position.has_king(Black)) return for_white ? 1 : -1;
  return 0;
}

struct CastlingFlags {
  bool king_side = false, queen_side = false;
};

// The rights the side to move still holds, not whether it could castle now.
inline CastlingFlags castle_eligible(const Position& position) {
  const std::uint8_t rights = position.castling[position.side_to_move];
  return {(rights & KingSide) != 0, (rights & QueenSide) != 0};
}

// Whether an opposing piece attacks the king of the side to move as the board stands (false without a king).
inline bool in_check(const Position& position) {
  const Square king = position.king_square(position.side_to_move);
  return king != NoSquare && attackers_of(position, king, opponent(position.side_to_move), position.occupied) != 0;
}

// How a game stands: going on, or ended by a king captured, or with no legal move for the side to move while its
// king is attacked (checkmate) or not (stalemate).  Only a king capture makes is_terminal() true.  Under the dark
// rules (game/dark.h) a game also ends drawn: by threefold repetition, by the side to move having no move at all,
// or after 100 plies without a pawn move or capture; checkmate and stalemate do not arise there.  PlyLimit is no
// position's own: it is how a game that was still going reads once its player stopped it at a ply limit.
enum class Outcome : std::uint8_t {
  Ongoing = 0,
  KingCaptured = 1,
  Checkmate = 2,
  Stalemate = 3,
  Repetition = 4,
  NoMove = 5,
  FiftyMoves = 6,
  PlyLimit = 7,
};
inline constexpr int OutcomeCount = 8;

// One name for each outcome, in the order of their codes.
inline constexpr std::array<std::string_view, OutcomeCount> OutcomeNames = {
    "ongoing", "king captured", "checkmate", "stalemate", "repetition", "no move", "fifty moves", "ply limit",
};

// Whether an outcome draws the game.
constexpr bool is_draw(Outcome outcome) {
  return outcome == Outcome::Stalemate || outcome == Outcome::Repetition || outcome == Outcome::NoMove ||
         outcome == Outcome::FiftyMoves;
}

inline Outcome outcome(const Position& position) {
  if (is_terminal(position)) return Outcome::KingCaptured;
  if (count_legal_moves(position) != 0) return Outcome::Ongoing;
  return in_check(position) ? Outcome::Checkmate : Outcome::Stalemate;
}

// What each piece is worth, indexed by PieceKind: pawn 1, knight 3, bishop 3, rook 5, queen 9, king 0.
inline constexpr std::array<int, 6> PieceValues = {1, 3, 3, 5, 9, 0};

// The worth of one side's pieces on the board.
inline int material(const Position& position, Side side) {
  int total = 0;
  for (std::size_t kind = 0; kind < PieceValues.size(); ++kind) {
    total += PieceValues[kind] * static_cast<int>(square_count(position.piece_sets[kind] & position.side_sets[side]));
  }
  return total;
}

// How a game that is still going is scored when its player stops it: by material on the whole board (more
// wins, the same draws), or as a draw.
enum class Adjudication : std::uint8_t { Material, Draw };

// White's score in a game standing at `position` with that outcome: 1 won, 0.5 drawn, 0 lost.  A king capture
// goes to the side whose king stands (with both gone White has lost, as terminal_value says), a checkmate against
// the side to move, every draw is 0.5, and a game still going (or stopped at its ply limit) is adjudicated.
inline float white_score(Outcome outcome, const Position& position, Adjudication adjudication) {
  if (outcome == Outcome::KingCaptured) return terminal_value(position, true) > 0 ? 1.0f : 0.0f;
  if (outcome == Outcome::Checkmate) return position.side_to_move == White ? 0.0f : 1.0f;
  if (is_draw(outcome) || adjudication == Adjudication::Draw) return 0.5f;
  const int balance = material(position, White) - material(position, Black);
  return balance > 0 ? 1.0f : balance < 0 ? 0.0f : 0.5f;
}

}  // namespace kelvarn
