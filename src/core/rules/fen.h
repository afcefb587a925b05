// FEN text: a position read from it (with or without the acceptance rules), its halfmove clock, and a position
// written as it.  Every FEN reading and writing of the project is here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rules/position.h"

namespace kelvarn {

// Parses FEN text and applies every acceptance rule (acceptable_start); the move counters are not kept.
std::optional<Position> position_from_fen(std::string_view fen);
// The same reading without those acceptance rules (one king a side, not side by side, the side not to move not in
// check, castling rights backed), for positions of play under the dark rules, which may break any of them.
std::optional<Position> position_from_any_fen(std::string_view fen);

// The halfmove clock of FEN text (its fifth field), 0 when it has none or it is not a decimal number; saturates.
unsigned fen_quiet_plies(std::string_view fen);

// The six fields: placement, side to move, castling rights ("-" for none), the en-passant target square (the square
// the pawn passed over, given only when the position records a pawn that can be taken), the halfmove clock given and
// the move number given.  position_from_fen reads it back to an equal position.
std::string fen_of(const Position& position, unsigned halfmove_clock = 0, unsigned move_number = 1);

}  // namespace kelvarn
