#include "belief/turn.h"

#include <cassert>
#include <utility>

#include "actions/action_space.h"
#include "observation/input.h"

namespace kelvarn {
namespace {

// The newest three frames of the input at the player's turn.
constexpr int BeforeOwnMove = InputFrames - 3, AfterOwnMove = InputFrames - 2, Now = InputFrames - 1;

SquareSet occupied_in(const Placement& placement) {
  return placement.kind_bits[0] | placement.kind_bits[1] | placement.kind_bits[2];
}

// The player's pieces in a frame of its own view, on the board's squares.
Placement own_placement(const PackedFrame& frame, Side player) {
  return Placement::of(own_pieces_in(frame, player, player));
}

// Whether `after` is `before` with at most one piece taken: what the opponent's move can do to the player's pieces.
bool at_most_one_taken(const Placement& before, const Placement& after) {
  const SquareSet was = occupied_in(before), is = occupied_in(after);
  if ((is & ~was) != 0 || square_count(was & ~is) > 1) return false;
  for (std::size_t i = 0; i < before.kind_bits.size(); ++i) {
    if (after.kind_bits[i] != (before.kind_bits[i] & is)) return false;
  }
  return true;
}

// The player's moves from its mask: every move starts on one of its pieces (`own`, on the board's squares), and
// only a pawn one step from the last rank promotes, which it always does.  A promotion's index does not say the
// square, so the pawn's squares are the one ahead (as_indices_show); `by_index` says whether the mask has any.
TurnProblem offered_of(const std::uint8_t* mask, const Placement& own, Side player, MoveSquares& offered,
                       bool& by_index) {
  const SquareSet pieces = occupied_in(own);
  const SquareSet pawns = own.kind_bits[0] & ~own.kind_bits[1] & ~own.kind_bits[2];
  const SquareSet promoting = pawns & rank_set(player == White ? 6 : 1);
  offered.fill(0);
  by_index = false;
  bool any = false;
  for (int index = 0; index < ActionCount; ++index) {
    if (!mask[index]) continue;
    any = true;
    const IndexSquares squares = index_squares(index);
    const Square from = oriented(squares.from, player);
    if (squares.promotion < 0) {
      const Square to = oriented(squares.to, player);
      if (!contains(pieces, from) || contains(promoting, from) || from == to) return TurnProblem::NotPlayersMoves;
      offered[static_cast<std::size_t>(from)] |= square_bit(to);
    } else {
      if (!contains(promoting, from)) return TurnProblem::NotPlayersMoves;
      offered[static_cast<std::size_t>(from)] = square_bit(square_ahead(player, from));
      by_index = true;
    }
  }
  return any ? TurnProblem::None : TurnProblem::NoMoves;
}

}  // namespace

TurnProblem sightings_of_turn(const Belief& belief, const std::uint8_t* input, const std::uint8_t* mask,
                              TurnSightings& out) {
  for (int k = 0; k < InputValues; ++k) {
    if (input[k] > 1) return TurnProblem::NotZeroOrOne;
  }
  std::array<PackedFrame, InputFrames> frames;
  for (int j = 0; j < InputFrames; ++j) {
    if (read_frame(input, j, frames[static_cast<std::size_t>(j)]) != FrameProblem::None) return TurnProblem::TwoPlanes;
  }
  const Side player = belief.player();
  const Placement before = own_placement(frames[BeforeOwnMove], player);
  const Placement after = own_placement(frames[AfterOwnMove], player);
  const Placement now = own_placement(frames[Now], player);
  // The player's pieces as its last view showed them, whether or not any position is held.
  const Placement known = Placement::of(belief.own_pieces());
  const Side other = opponent(player);
  if (!belief.own_pieces().has_king(player) || !own_pieces_in(frames[Now], player, player).has_king(player) ||
      (belief.size() > 0 && !belief.position(0).has_king(other))) {
    return TurnProblem::KingCaptured;
  }

  TurnSightings turn;
  const bool waits_for_own_move = belief.side_to_move() == player;
  // Before the first move the input repeats the one frame of the start.
  const auto same = [](const PackedFrame& a, const PackedFrame& b) { return a.code_bits == b.code_bits; };
  const bool first_turn = waits_for_own_move && belief.plies() == 0 && same(frames[BeforeOwnMove], frames[Now]) &&
                          same(frames[AfterOwnMove], frames[Now]);
  if (first_turn) {
    if (now != known) return TurnProblem::OtherPieces;
  } else if (waits_for_own_move) {
    if (before != known) return TurnProblem::OtherPieces;
    const auto move = move_between(before, after, player);
    if (!move) return TurnProblem::NoOwnMove;
    // The opponent's king stood where the move went: the player saw it there, and took it.
    const int orient = player == White ? 0 : 56;
    if (frames[BeforeOwnMove].code((move->to ^ orient)) == 1 + 6 + King) return TurnProblem::KingCaptured;
    if (!at_most_one_taken(after, now)) return TurnProblem::OtherPieces;
    Sighting& own = turn.sightings[turn.count++];
    own.own_move = true;
    own.move = *move;
    own.view = frames[AfterOwnMove];
    own.ongoing = true;  // the game went on: the player is to move again
  } else if (!at_most_one_taken(known, now)) {
    return TurnProblem::OtherPieces;
  }

  MoveSquares offered;
  bool by_index = false;
  if (const TurnProblem problem = offered_of(mask, now, player, offered, by_index); problem != TurnProblem::None) {
    return problem;
  }
  if (!first_turn) {
    Sighting& reply = turn.sightings[turn.count++];
    reply.view = frames[Now];
    reply.ongoing = true;
    // The moves offered count only under the specified rules; under the dark rules they follow from the view.
    if (belief.rules() == Rules::Kelvarn) {
      reply.offered = offered;
      reply.offered_by_index = by_index;
    }
  }
  out = turn;
  return TurnProblem::None;
}

TurnProblem take_in_turn(Belief& belief, const std::uint8_t* input, const std::uint8_t* mask) {
  TurnSightings turn;
  if (const TurnProblem problem = sightings_of_turn(belief, input, mask, turn); problem != TurnProblem::None) {
    return problem;
  }
  if (turn.count == 1) {
    [[maybe_unused]] const bool taken = belief.update(turn.sightings[0]);
    assert(taken);
  } else if (turn.count == 2) {
    // Both plies or neither: the second works on a copy that replaces the belief only once it is done.
    Belief next = belief;
    [[maybe_unused]] const bool own = next.update(turn.sightings[0]);
    [[maybe_unused]] const bool reply = next.update(turn.sightings[1]);
    assert(own && reply);
    belief = std::move(next);
  }
  return TurnProblem::None;
}

}  // namespace kelvarn
