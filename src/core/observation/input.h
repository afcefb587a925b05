// The network input of a game: 64 rows (squares oriented to each frame's mover, oriented()) by 106 float32
// columns.
//
//   columns 13 * j .. 13 * j + 12   frame j of eight, oldest first; while fewer than eight frames are held the
//                                   oldest is repeated in front, so column block 7 is always the newest frame
//   columns 104 and 105             the castling rights of the side to move, both columns alike: king side in
//                                   row 0, queen side in row 1, zero in every other row
#pragma once

#include <cstdint>

#include "observation/frame.h"
#include "rules/position.h"

namespace kelvarn {

inline constexpr int InputFrames = 8;
inline constexpr int InputRows = 64;
inline constexpr int NewestFrameColumn = (InputFrames - 1) * FramePlanes;  // 91
inline constexpr int CastlingColumn = InputFrames * FramePlanes;          // 104, the first of two
inline constexpr int CastlingColumns = 2;
inline constexpr int KingSideRow = 0, QueenSideRow = 1;
inline constexpr int InputColumns = CastlingColumn + CastlingColumns;      // 106
inline constexpr int InputValues = InputRows * InputColumns;              // 6784

// The element type of an input a caller holds: float32 values, or bytes.
enum class InputType : std::uint8_t { Float32, Bytes };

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

// The private input: the same layout, but every frame is the view of the side to move now, under the rules given.
// Frame i of the history (0 the oldest) shows the position it was made from with that side's pieces in planes 0
// to 5, seen through that side's fog and oriented to it: what it saw when that position stood (the en-passant pawn
// counts only in positions where it was to move).  A caller-supplied frame holds no position, so it shows nothing
// seen (every row in the "not visible" plane), except when it is the newest frame: it then stands for the current
// position, whose view is shown.  The castling columns are the side's own, as in the game's input.  Every value is
// 0 or 1, so it can always be written as bytes too.
void write_own_input(const Position& position, const History& history, Rules rules, void* out);
// The same with the history's frames already worked out under those rules (the frames whose mover is the side to
// move now are taken from them), as float32 values or as bytes.
void write_own_input(const Position& position, const History& history, const PackedFrames& frames, Rules rules,
                     void* out);
void write_own_input_bytes(const Position& position, const History& history, const PackedFrames& frames, Rules rules,
                           void* out);
// Frame i of the private input's history, packed.
PackedFrame own_frame(const Position& position, const History& history, int i, Rules rules);

// Reading an input back: frame j (0 the oldest) of InputValues bytes laid out as above, packed into `frame`.  A
// frame row holds at most one set plane; its code is 0 when none is set, else 1 + the plane.
enum class FrameProblem { None, NotZeroOrOne, TwoPlanes };
FrameProblem read_frame(const std::uint8_t* input, int j, PackedFrame& frame);

}  // namespace kelvarn
