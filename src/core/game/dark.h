// A game under the standard fog-of-war rules (Rules::Dark): the moves are the pseudo-legal ones, a game ends when a
// king is captured, and it is drawn by threefold repetition, by the side to move having no move at all, or after
// 100 plies without a pawn move or a capture.  What the draws need beyond the game record is kept beside it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/record.h"
#include "rules/outcome.h"

namespace kelvarn {

// Identifies a position for repetition: the placement, the side to move, the castling rights of both sides and the
// pawn that could be captured en passant.  A 64-bit Zobrist key.
using PositionKey = std::uint64_t;
PositionKey position_key(const Position& position);

// What the draws need: the keys of the positions since the last pawn move or capture (no earlier position can stand
// again: pawns do not go back and pieces do not come back), the plies since then, and the outcome.  The outcome
// stays once reached, whatever is played after it.
struct DarkRecord {
  // A game is drawn by the 101st position after a pawn move or a capture at the latest.
  static constexpr std::size_t Capacity = 101;
  static constexpr unsigned QuietPliesToDraw = 100;
  static constexpr unsigned RepetitionsToDraw = 3;

  std::array<PositionKey, Capacity> keys{};  // oldest first
  std::uint8_t held = 0;
  std::uint16_t quiet_plies = 0;  // plies since the last pawn move or capture, saturating
  // Ongoing, KingCaptured (won by the side that still has its king, lost by White when both are gone), or drawn:
  // Repetition (the position stands a third time), NoMove (the side to move has no pseudo-legal move), FiftyMoves
  // (100 plies without a pawn move or a capture).
  Outcome outcome = Outcome::Ongoing;

  // The record of a game starting at the position, with the plies without a pawn move or capture already played
  // (a FEN's halfmove clock).
  static DarkRecord start(const Position& position, unsigned quiet_plies = 0);

  // Takes in the position a move has just made; `resets` when the move was a pawn move or a capture.  The second
  // form is given the position's key.
  void add(const Position& position, bool resets);
  void add(const Position& position, bool resets, PositionKey key);

  // How often the newest position stands among those held.
  unsigned repetitions() const;

  // Equal in what they hold (entries past `held` are left over from before a reset of the count, and ignored).
  bool operator==(const DarkRecord& other) const;
};

// Plays the move as apply_move does (no legality test; a move with no sensible result on the board is refused and
// changes nothing) and brings the dark record up to date.
MoveProblem apply_dark_move(GameRecord& record, DarkRecord& dark, BoardMove move);

// 1, 0 or -1 for the chosen side: the value of a king capture, 0 for every draw and while the game goes on.
int dark_value(const Position& position, const DarkRecord& dark, bool for_white);

// Dark records as bytes, little-endian: the positions held (u8), the plies without a pawn move or capture (u16),
// the outcome (u8), then the key of each position held, oldest first (u64 each).  Appending may throw
// std::bad_alloc; reading refuses a short read, no position or more than DarkRecord::Capacity, and an unknown
// outcome, and moves past what it read.
void append_dark_record(const DarkRecord& dark, std::string& out);
bool read_dark_record(std::string_view& bytes, DarkRecord& dark);

// Whether a dark record read from outside can be that of a game standing at the position: its newest key is the
// position's, it holds no more positions than the plies without a pawn move or capture leave room for, and its
// outcome is the one the position gives while the game goes on (a draw, once reached, stays whatever follows).
bool dark_record_fits(const DarkRecord& dark, const Position& position);

}  // namespace kelvarn
