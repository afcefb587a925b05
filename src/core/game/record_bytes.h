// Game records as bytes, for sending games to other processes: every field of the position as it stands (the
// check and pin sets included, which reading FEN would work out afresh and could get different after illegal
// play) and every frame of the history, caller-supplied frames bit for bit.
//
// Layout, all integers little-endian:
//   position   6 piece sets, 2 side sets, occupied, pinned, checkers (u64 each); castling rights of White and
//              Black, the en-passant square (0xFF for none) and the side to move (u8 each)
//   history    the number of frames (u8, 1 to 8), then each frame oldest first: a tag (u8) and its body, for
//              tag 0 or 1 (a frame made from a position with White or Black to move) its placement's three kind
//              sets (all three holding the en-passant pawn, if any) and Black set (u64 each), for tag 2 (a
//              caller-supplied frame) its 832 float32 values
#pragma once

#include <string>
#include <string_view>

#include "game/record.h"

namespace kelvarn {

inline constexpr std::size_t PositionBytes = 11 * 8 + 4;

// Appends the bytes of the record (std::bad_alloc escapes).
void append_record(const GameRecord& record, std::string& out);

// Reads one record from the front of `bytes` and moves past it.  Refuses (returning false, with the record and
// `bytes` in no particular state) anything that append_record could not have written for a record of a real
// game: a short read, an unknown tag, and every record that reachable() (game/reachable.h) refuses.  Allocates
// for caller-supplied frames (std::bad_alloc escapes).  `rules` are those the record is played under.
bool read_record(std::string_view& bytes, GameRecord& record, Rules rules = Rules::Kelvarn);

}  // namespace kelvarn
