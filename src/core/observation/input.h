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
// The same with the record's frames already worked out, kept in step with its history.
void write_input(const GameRecord& record, const PackedFrames& frames, void* out);

}  // namespace kelvarn
