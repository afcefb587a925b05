// The chess position of a game and the rules questions asked of it.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rules/bitboard.h"

namespace kelvarn {

// Castling rights of one side: bit 0 king side, bit 1 queen side.
enum CastlingRight : std::uint8_t { NoRights = 0, KingSide = 1, QueenSide = 2, BothSides = 3 };

inline constexpr Square NoSquare = -1;

struct Position {
  std::array<SquareSet, 6> piece_sets{};  // indexed by PieceKind, pieces of either side
  std::array<SquareSet, 2> side_sets{};   // indexed by Side
  SquareSet occupied = 0;
  // Pieces of either side standing alone between the king of the side to move and an opposing slider on a
  // shared line (the mover's among them are pinned); and the opposing pieces recorded as giving check to that king.
  SquareSet line_blockers = 0;
  SquareSet checkers = 0;
  std::array<std::uint8_t, 2> castling{};  // CastlingRight bits, indexed by Side
  // The pawn that has just advanced two squares, recorded only when a capturer stands beside it.
  std::int8_t en_passant = NoSquare;
  Side side_to_move = White;

  SquareSet pieces(Side side, PieceKind kind) const { return piece_sets[kind] & side_sets[side]; }
  SquareSet pieces(Side side, PieceKind a, PieceKind b) const { return (piece_sets[a] | piece_sets[b]) & side_sets[side]; }

  // Precondition: s is occupied.  Worked out without a branch: the kind on a square is as unpredictable as the
  // moves played.
  PieceKind kind_at(Square s) const {
    assert(contains(occupied, s));
    unsigned kind = 0;
    for (unsigned k = Knight; k <= King; ++k) kind += k * static_cast<unsigned>((piece_sets[k] >> s) & 1);
    return static_cast<PieceKind>(kind);
  }
  Side side_at(Square s) const { return contains(side_sets[Black], s) ? Black : White; }

  // The square of that side's king, or NoSquare once it has been captured.
  Square king_square(Side side) const {
    const SquareSet king = pieces(side, King);
    return king ? lowest(king) : NoSquare;
  }
  bool has_king(Side side) const { return pieces(side, King) != 0; }

  void put(Square s, Side side, PieceKind kind) {
    const SquareSet b = square_bit(s);
    piece_sets[kind] |= b;
    side_sets[side] |= b;
    occupied |= b;
  }
  // Takes away a piece whose kind and side are known.
  void lift(Square s, Side side, PieceKind kind) {
    const SquareSet keep = ~square_bit(s);
    piece_sets[kind] &= keep;
    side_sets[side] &= keep;
    occupied &= keep;
  }
  void remove(Square s) {
    const SquareSet keep = ~square_bit(s);
    for (SquareSet& set : piece_sets) set &= keep;
    side_sets[White] &= keep;
    side_sets[Black] &= keep;
    occupied &= keep;
  }

  bool consistent() const;
  bool operator==(const Position&) const = default;
};

static_assert(sizeof(Position) <= 96, "a position is copied with every clone and should stay small");

// The squares holding pieces of side `by` that attack square s, with `occupied` as the blockers.
SquareSet attackers_of(const Position& position, Square s, Side by, SquareSet occupied);

// Sliders of `by` on a line with the king and nothing in between are checkers; with exactly one piece in between,
// of either side, that piece is a line blocker.  Both sets are added to.
void add_line_checks_and_blockers(const Position& position, Square king, Side by, SquareSet& checkers,
                                  SquareSet& line_blockers);

// The acceptance rules of a position read from FEN, on its placement, side to move and castling rights: one king a
// side, not side by side, the side not to move not in check, every castling right backed by its king and rook.
bool acceptable_start(const Position& position);
// Whether the side's castling rights are backed by its king and rooks on their home squares: play takes a right
// away whenever a piece leaves or lands on one of them, so rights still held always are.  Castling is listed from the
// rights and the empty squares alone, so a right without its rook would put a rook on the board from nowhere.
bool castling_rights_backed(const Position& position, Side side);
// Whether the en-passant pawn is one FEN reading keeps: none, or the other side's pawn on the rank it reaches by
// advancing two squares, with a pawn of the side to move beside it.
bool en_passant_as_read(const Position& position);
// Sets the check set to every piece attacking the king of the side to move and the line blockers to the pieces
// standing alone between it and an opposing slider, as FEN reading does; both empty without a king.
void record_checks(Position& position);

}  // namespace kelvarn
