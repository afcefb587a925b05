// A player's turn taken in from what the player is given when it is to move, and nothing else: its private input
// (write_own_input's layout, every frame its own view) and the legal mask of its moves (action indices).  Neither
// says anything about the hidden position, so a belief kept this way knows only what the player knows.
//
// At the player's turn the newest three frames of its input are its view before its last move, its view after it
// and its view now, after the opponent's reply.  Its own pieces (planes 0 to 5) in the first two give its move; the
// newest frame and the mask give what the opponent's move showed it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "belief/belief.h"

namespace kelvarn {

enum class TurnProblem {
  None,
  NotZeroOrOne,     // the input holds a value other than 0 and 1
  TwoPlanes,        // a frame row has more than one plane set
  OtherPieces,      // the player's pieces in the input are not those the belief holds
  NoOwnMove,        // the player's pieces in its views before and after its last move differ by no move
  NoMoves,          // the mask offers no move
  NotPlayersMoves,  // the mask offers a move none of the player's pieces can make
  KingCaptured,     // a king has been captured: the game has ended (the player's own, or the opponent's by its move)
};

// What the player has learnt since the belief's last ply, in order: its own move (when the belief waits for it), then
// the opponent's reply.  Nothing at all at the first turn of the side that starts.
struct TurnSightings {
  std::array<Sighting, 2> sightings;
  std::size_t count = 0;
};

// The sightings of the player's turn from its input (InputValues bytes) and its mask (ActionCount bytes, nonzero for
// an offered move).  Under the specified rules the moves offered are compared as the mask shows them
// (Sighting::offered_by_index) when it offers a promotion, and exactly otherwise.
TurnProblem sightings_of_turn(const Belief& belief, const std::uint8_t* input, const std::uint8_t* mask,
                              TurnSightings& out);

// A turn is one of a game that goes on: one that shows a king captured (the player's missing from its view, the
// opponent's on the square the player's move went to, or missing from the positions held) is refused, as update()
// would take it in as the game's end.  Ends the player cannot see (a draw under the dark rules, a mate it gave) are
// taken in as if the game went on.
//
// Takes the player's turn in: the belief then waits for the player's next move.  Refused with the belief unchanged
// when the input or the mask does not fit (see TurnProblem); std::bad_alloc escapes, leaving it as it was.
TurnProblem take_in_turn(Belief& belief, const std::uint8_t* input, const std::uint8_t* mask);

}  // namespace kelvarn
