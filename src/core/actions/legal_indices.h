// The action indices of the legal moves, taken straight from the move generator: a step writes the legal mask,
// sampling reads the indices and step_index finds the move of an index at every call, and listing the moves first
// (then turning each into its index) costs more than all of that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "actions/action_space.h"

namespace kelvarn {

// Writes the legal mask row of the side to move under the rules: ActionCount bytes, 1 at the action index of every
// move and 0 elsewhere, the row cleared with wide stores first.  Returns how many moves the listing holds (a
// promotion four times).  The row need not be aligned.
std::size_t write_legal_mask(const Position& position, Rules rules, unsigned char* row);

// Sets row[action_index(move)] to 1 for every move of the side to move under the rules, leaving the other bytes of
// the row (ActionCount bytes) as they are.  Returns how many moves the listing holds (a promotion four times).
std::size_t mark_legal_indices(const Position& position, Rules rules, unsigned char* row);

// Writes the distinct action indices of the moves of the side to move, each where its first move is listed, and
// returns how many (at most MaxLegalMoves): the promotions of a pawn share indices and give them once, queen,
// knight, rook, bishop.
std::size_t legal_indices(const Position& position, Rules rules, std::uint16_t* out);
// The same, with the move of each index beside it: the first move listed with that index (for a pawn's promotions
// the one to its lowest destination), the move step_index plays for it.
std::size_t legal_indices(const Position& position, Rules rules, std::uint16_t* out, BoardMove* moves);

// The move with this action index (below ActionCount) that comes first in listing order, or nothing when no move
// has it, found from the moves of the piece on the index's from-square alone.
std::optional<BoardMove> move_with_index(const Position& position, Rules rules, int index);

}  // namespace kelvarn
