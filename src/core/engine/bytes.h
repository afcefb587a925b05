// A batch as bytes: what pickling sends to other processes, and the only way games come back from outside.
//
//   "KVGB", a version byte (1), the number of games n and of start records s (u32 little-endian each), the s
//   start records, then for each game the index of its start record (u32), its plies (u64) and its record
//   (game/record_bytes.h).  A batch under the dark rules has version byte 2, and each record (start or game) is
//   followed by its dark record (game/dark.h).
#pragma once

#include <string>
#include <string_view>

#include "engine/games.h"

namespace kelvarn {

// Appends the bytes of the batch (std::bad_alloc escapes).
void append_batch(const BatchGames& games, std::string& out);

// Reads a batch from bytes, refusing (false, `games` then in no particular state) anything append_batch could not
// have written for a batch of real games: every record must be one construction or play can leave
// (game/reachable.h), each game one its start record can lead to in its plies, each dark record one that fits its
// position (a start's the one its position starts, a game's that has played nothing its start's), the start
// records numbered in the order their first games use them and every one used, and nothing left over.
// std::bad_alloc escapes; nothing is reserved from the counts, so bytes that claim more than they hold fail when
// they run out.
bool read_batch(std::string_view bytes, BatchGames& games);

}  // namespace kelvarn
