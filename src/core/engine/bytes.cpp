/*
 * Writes a batch as one run of bytes and rebuilds a batch from such bytes, refusing those that do
 * not fit together. Both directions go through the fields in the same order, since the reader
 * takes each from the front of a view that shrinks as it goes. Input views and the imported-frames
 * flag are not among the bytes: reading works them out again from the records.
 */
#include "engine/bytes.h"

#include <cstdint>
#include <cstring>

#include "game/reachable.h"
#include "game/little_endian.h"
#include "game/record_bytes.h"

namespace kelvarn {

using little_endian::put;
using little_endian::take;
namespace {

constexpr char Magic[4] = {'K', 'V', 'G', 'B'};
constexpr std::uint8_t Version = 1, DarkVersion = 2;

// The dark record after a record, under the dark rules: one that fits the record's position.
bool read_dark(std::string_view& bytes, const BatchGames& games, const GameRecord& record, DarkRecord& dark) {
  // Under the other rules this takes no bytes and succeeds, leaving `dark` as it was.
  return !games.dark_rules() || (read_dark_record(bytes, dark) && dark_record_fits(dark, record.position));
}

}  // namespace

void append_batch(const BatchGames& games, std::string& out) {
  const bool dark = games.dark_rules();
  out.append(Magic, sizeof Magic);
  out.push_back(static_cast<char>(dark ? DarkVersion : Version));
  put(out, static_cast<std::uint32_t>(games.size()));
  put(out, static_cast<std::uint32_t>(games.starts.size()));
  for (std::size_t s = 0; s < games.starts.size(); ++s) {
    append_record(games.starts[s], out);
    if (dark) append_dark_record(games.dark_starts[s], out);
  }
  for (std::size_t i = 0; i < games.size(); ++i) {
    put(out, games.start_of[i]);
    put(out, static_cast<std::uint64_t>(games.plies[i]));
    append_record(games.games[i], out);
    if (dark) append_dark_record(games.dark[i], out);
  }
}

bool read_batch(std::string_view bytes, BatchGames& games) {
  games = BatchGames{};
  if (bytes.size() < sizeof Magic + 1 || std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) return false;
  const auto version = static_cast<std::uint8_t>(bytes[sizeof Magic]);
  if (version != Version && version != DarkVersion) return false;
  // Set before any record is read: read_record, read_dark and add_game all go by the rules.
  games.rules = version == DarkVersion ? Rules::Dark : Rules::Kelvarn;
  bytes.remove_prefix(sizeof Magic + 1);
  std::uint32_t count = 0, starts = 0;
  if (!take(bytes, count) || !take(bytes, starts)) return false;
  if (count == 0 || count > MaxGames || starts == 0 || starts > count) return false;
  for (std::uint32_t i = 0; i < starts; ++i) {
    GameRecord record;
    DarkRecord dark;
    if (!read_record(bytes, record, games.rules) || !read_dark(bytes, games, record, dark)) return false;
    // A start's dark record is the one its position starts, whatever halfmove clock it was given.
    if (games.dark_rules()) {
      if (!(dark == DarkRecord::start(record.position, dark.quiet_plies))) return false;
      games.dark_starts.push_back(dark);
    }
    // Asked before the record is moved from below.
    games.imported_frames = games.imported_frames || record.history.holds_exact();
    games.starts.push_back(std::move(record));
  }
  // Start records are numbered in the order their first games use them, and every one is used.
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint64_t plies = 0;
    // `used` is the lowest start number not yet seen, so a game may name a seen one or exactly
    // that next one: with three starts, 0, 1, 0, 2 passes, while 0, 2 fails at the second game,
    // where `used` is 1. More plies than 32 bits hold are refused, as the batch keeps them in 32.
    if (!take(bytes, start) || start > used || start >= starts || !take(bytes, plies) || plies > UINT32_MAX) {
      return false;
    }
    if (start == used) ++used;
    GameRecord record;
    DarkRecord dark;
    if (!read_record(bytes, record, games.rules) || !continues(games.starts[start], record, plies) ||
        !read_dark(bytes, games, record, dark)) {
      return false;
    }
    if (games.dark_rules() && plies == 0 && !(dark == games.dark_starts[start])) return false;
    games.add_game(record, start, static_cast<std::uint32_t>(plies));
    // add_game gave the game its start's dark record; the one read for it replaces that.
    if (games.dark_rules()) games.dark.back() = dark;
  }
  return used == starts && bytes.empty();
}

}  // namespace kelvarn
