// The network input of a game: 64 rows (squares oriented to each frame's mover, oriented()) by 106 float32
// columns.
//
//   columns 13 * j .. 13 * j + 12   frame j of eight, oldest first; while fewer than eight frames are held the
//                                   oldest is repeated in front, so column block 7 is always the newest frame
//   columns 104 and 105             the castling rights of the side to move, both columns alike: king side in
//                                   row 0, queen side in row 1, zero in every other row
#pragma once

#include <array>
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

// ---- The frames of a batched game, kept as its input is written ---------------------------------------------

// A game of a batch is observed at every step, each time reading all eight frames, in either view: the game's
// (each frame as its own mover saw it) or the private one (each as the side to move now saw that position).  So
// each game keeps its eight input frames as both sides saw them, in the order the input is written: for each side
// and each row (oriented to that side), one 32-bit word whose nibble j is the row's code (PackedFrame::code) in
// input frame j, the oldest repeated in front while fewer than eight are held.  A move shifts every word by a
// nibble and works out the new position's frame for each side, so that an observation only copies rows out of a
// table: the game's view takes each frame from the words of its mover, the private view all from the words of the
// side to move.  Caller-supplied frames hold no position: both sides' words show them unseen (every row in the
// "not visible" plane), and the writer reads the history instead while any is held.
class InputViews {
 public:
  // Works out every frame of the history as both sides saw it, under the rules the game is played by.
  void assign(const History& history, Rules rules = Rules::Kelvarn);
  // What History::push(position) does to the history, done to the views: `position` is the position reached.
  void push(const Position& position, Rules rules = Rules::Kelvarn);

  // Row r's codes, nibble j for input frame j, as `viewer` saw each position, the row oriented to the viewer.
  std::uint32_t own_row(Side viewer, int r) const { return rows_[viewer][static_cast<std::size_t>(r)]; }
  // Row r's codes in the game's view: each frame as its mover saw it, the row oriented to that mover.
  std::uint32_t game_row(int r) const {
    const auto at = static_cast<std::size_t>(r);
    return (rows_[White][at] & ~black_movers_) | (rows_[Black][at] & black_movers_);
  }
  bool operator==(const InputViews&) const = default;

 private:
  void push_codes(const PackedFrame& white_view, const PackedFrame& black_view, Side mover);

  std::array<std::array<std::uint32_t, InputRows>, 2> rows_{};
  std::uint32_t black_movers_ = 0;  // every nibble of an input frame whose mover was Black
};

// Writes the game's input, or the private input of the side to move, from the game's views.  Precondition: the
// history holds no caller-supplied frame (write_input and write_own_input handle those), and `views` is in step
// with it.  Each row is written once, straight from a table of the 14 codes' 13 values: float32 values, or bytes.
void write_input(const Position& position, const InputViews& views, void* out);
void write_input_bytes(const Position& position, const InputViews& views, void* out);
void write_own_input(const Position& position, const InputViews& views, void* out);
void write_own_input_bytes(const Position& position, const InputViews& views, void* out);

// Reading an input back: frame j (0 the oldest) of InputValues bytes laid out as above, packed into `frame`.  A
// frame row holds at most one set plane; its code is 0 when none is set, else 1 + the plane.
enum class FrameProblem { None, NotZeroOrOne, TwoPlanes };
FrameProblem read_frame(const std::uint8_t* input, int j, PackedFrame& frame);

}  // namespace kelvarn
