// The network input of a game: 64 rows (squares oriented to each frame's mover) by 106 float32 columns.
//
//   columns 13 * j .. 13 * j + 12   frame j of eight, oldest first; while fewer than eight frames are held the
//                                   oldest is repeated in front, so column block 7 is always the newest frame
//   columns 104 and 105             the castling rights of the side to move: king side in row 0, queen side in
//                                   row 1, zero in every other row
#pragma once

#include "game/record.h"

namespace kelvarn {

inline constexpr int InputFrames = 8;
inline constexpr int InputRows = 64;
inline constexpr int InputColumns = InputFrames * FramePlanes + 2;  // 106
inline constexpr int InputValues = InputRows * InputColumns;        // 6784

// Writes the input of the record into `out`, row by row, as float32 values: InputValues * 4 bytes, which need not
// be aligned for float.  Frames the caller supplied keep their exact values.
void write_input(const GameRecord& record, void* out);
// The same with each frame as its mover saw it under the rules given.
void write_input(const GameRecord& record, Rules rules, void* out);
// The same with the record's frames already worked out, kept in step with its history.
void write_input(const GameRecord& record, const PackedFrames& frames, void* out);

// The private input: the same layout, but every frame is the view of the side to move now, under the rules given.
// Frame i of the history (0 the oldest) shows the position it was made from with that side's pieces in planes 0
// to 5, seen through that side's fog and oriented to it: what it saw when that position stood (the en-passant pawn
// counts only in positions where it was to move).  A caller-supplied frame holds no position, so it shows nothing
// seen (every row in the "not visible" plane), except when it is the newest frame: it then stands for the current
// position, whose view is shown.  The castling columns are the side's own, as in the game's input.
void write_own_input(const GameRecord& record, Rules rules, void* out);
// Frame i of that input, packed.
PackedFrame own_frame(const GameRecord& record, int i, Rules rules);

}  // namespace kelvarn
