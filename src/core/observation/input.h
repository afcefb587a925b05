// The network input of a game: 64 rows (squares oriented to each frame's mover) by 106 float32 columns.
//
//   columns 13 * j .. 13 * j + 12   frame j of eight, oldest first; while fewer than eight frames are held the
//                                   oldest is repeated in front, so column block 7 is always the newest frame
//   columns 104 and 105             the castling rights of the side to move: king side in row 0, queen side in
//                                   row 1, zero in every other row
#pragma once

#include "observation/frame.h"
#include "rules/position.h"

namespace kelvarn {

inline constexpr int InputFrames = 8;
inline constexpr int InputRows = 64;
inline constexpr int InputColumns = InputFrames * FramePlanes + 2;  // 106
inline constexpr int InputValues = InputRows * InputColumns;        // 6784

// Writes the input of a position and its history into `out`, row by row, as float32 values: InputValues * 4
// bytes, which need not be aligned for float.  Frames the caller supplied keep their exact values.
void write_input(const Position& position, const History& history, void* out);
// The same with the history's frames already worked out, kept in step with it.
void write_input(const Position& position, const History& history, const PackedFrames& frames, void* out);

// Whether every value of the history's frames is 0 or 1, so that its input can be written as bytes.  Only
// caller-supplied frames can hold other values.
bool input_fits_bytes(const History& history);
// The input as InputValues bytes, each 0 or 1.  Precondition: input_fits_bytes(history).
void write_input_bytes(const Position& position, const History& history, const PackedFrames& frames, void* out);

}  // namespace kelvarn
