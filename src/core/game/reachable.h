// Whether a game record read from outside (the bytes of a pickled batch) is one that construction and play can
// leave.  Everything derived from the placement is worked out again and compared: the check and line-blocker
// sets, the en-passant pawn (the position's and each frame's), the frames made from positions; and the fields must
// describe a possible game.
#pragma once

#include <cstdint>

#include "game/record.h"

namespace kelvarn {

// A record as construction leaves it (FEN reading, with or without imported frames; also any position play of the
// rules can stand in, as a belief's sample starts from) or as a move played on any record leaves it.  The check set
// of a position is not a function of its placement alone: play records only the piece just moved and the line
// pieces, so where the history holds the position before the last move, that move is found and played again, and
// the position it gives must be this one.  Play of both rule sets reaches the same positions (the kelvarn rules
// play any move the player gives, illegal ones too), so the rules change nothing here.
bool reachable(const GameRecord& record, Rules rules = Rules::Kelvarn);

// Whether a game can start at the position with one frame of history made from it, under either rule set: a
// consistent placement with at most one king a side, castling rights backed by king and rook, the en-passant pawn
// as FEN reading keeps it, and the check and line-blocker sets FEN reading works out.  Every position play reaches
// passes once its checks are worked out again (record_checks); a belief's held positions must.
bool reachable_position(const Position& position);

// Whether `game` can be `start` with `plies` more moves played on it: the same record when none were, and
// otherwise holding the frames of `start` that so many newer frames leave, followed by frames made from positions.
bool continues(const GameRecord& start, const GameRecord& game, std::uint64_t plies);

}  // namespace kelvarn
