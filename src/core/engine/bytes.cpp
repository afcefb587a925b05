#include "engine/bytes.h"

#include <cstdint>
#include <cstring>

#include "game/reachable.h"
#include "game/record_bytes.h"

namespace kelvarn {
namespace {

constexpr char Magic[4] = {'K', 'V', 'G', 'B'};
constexpr std::uint8_t Version = 1;

template <typename Unsigned>
void put(std::string& out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

template <typename Unsigned>
bool take(std::string_view& bytes, Unsigned& value) {
  if (bytes.size() < sizeof value) return false;
  value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    value = static_cast<Unsigned>(value | static_cast<Unsigned>(static_cast<unsigned char>(bytes[i])) << (8 * i));
  }
  bytes.remove_prefix(sizeof value);
  return true;
}

}  // namespace

void append_batch(const BatchGames& games, std::string& out) {
  out.append(Magic, sizeof Magic);
  out.push_back(static_cast<char>(Version));
  put(out, static_cast<std::uint32_t>(games.size()));
  put(out, static_cast<std::uint32_t>(games.starts.size()));
  for (const GameRecord& start : games.starts) append_record(start, out);
  for (std::size_t i = 0; i < games.size(); ++i) {
    put(out, games.start_of[i]);
    put(out, static_cast<std::uint64_t>(games.plies[i]));
    append_record(games.games[i], out);
  }
}

bool read_batch(std::string_view bytes, BatchGames& games) {
  games = BatchGames{};
  if (bytes.size() < sizeof Magic + 1 || std::memcmp(bytes.data(), Magic, sizeof Magic) != 0 ||
      static_cast<std::uint8_t>(bytes[sizeof Magic]) != Version) {
    return false;
  }
  bytes.remove_prefix(sizeof Magic + 1);
  std::uint32_t count = 0, starts = 0;
  if (!take(bytes, count) || !take(bytes, starts)) return false;
  if (count == 0 || count > MaxGames || starts == 0 || starts > count) return false;
  for (std::uint32_t i = 0; i < starts; ++i) {
    GameRecord record;
    if (!read_record(bytes, record)) return false;
    games.starts.push_back(std::move(record));
  }
  // Start records are numbered in the order their first games use them, and every one is used.
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint64_t plies = 0;
    if (!take(bytes, start) || start > used || start >= starts || !take(bytes, plies) || plies > UINT32_MAX) {
      return false;
    }
    if (start == used) ++used;
    GameRecord record;
    if (!read_record(bytes, record) || !continues(games.starts[start], record, plies)) return false;
    games.add_game(record, start, static_cast<std::uint32_t>(plies));
  }
  return used == starts && bytes.empty();
}

}  // namespace kelvarn
