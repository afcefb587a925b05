// A batch as bytes: what pickling sends to other processes.
//
//   "KVGB", a version byte (1), the number of games n and of start records s (u32 little-endian each), the s
//   start records, then for each game the index of its start record (u32), its plies (u64) and its record
//   (game/record_bytes.h).  A batch under the dark rules has version byte 2, and every record (start or game) is
//   followed by its dark record (play/dark.h).
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "game/reachable.h"
#include "game/record_bytes.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

constexpr char Magic[4] = {'K', 'V', 'G', 'B'};
constexpr std::uint8_t Version = 1, DarkVersion = 2;

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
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

// The dark record after a record, when the batch has the dark rules.
bool read_dark(std::string_view& bytes, const BatchGames& state, const GameRecord& record, DarkRecord& dark) {
  return state.rules != Rules::Dark || (read_dark_record(bytes, dark) && dark_record_fits(dark, record.position));
}

bool read_state(std::string_view bytes, BatchGames& state) {
  if (bytes.size() < sizeof Magic + 1 || std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) return false;
  const auto version = static_cast<std::uint8_t>(bytes[sizeof Magic]);
  if (version != Version && version != DarkVersion) return false;
  state.rules = version == DarkVersion ? Rules::Dark : Rules::Kelvarn;
  bytes.remove_prefix(sizeof Magic + 1);
  std::uint32_t games = 0, starts = 0;
  if (!take(bytes, games) || !take(bytes, starts)) return false;
  if (games == 0 || games > MaxGames || starts == 0 || starts > games) return false;
  // Nothing is reserved from the counts: a payload that claims more than it holds fails when it runs out.
  for (std::uint32_t i = 0; i < starts; ++i) {
    GameRecord record;
    DarkRecord dark;
    if (!read_record(bytes, record) || !read_dark(bytes, state, record, dark)) return false;
    // A start record's dark record is the one its position starts (the halfmove clock of FEN text aside).
    if (state.rules == Rules::Dark) {
      if (dark.held != 1 || dark.outcome != DarkRecord::start(record.position, dark.quiet_plies).outcome) return false;
      state.dark_starts.push_back(dark);
    }
    state.starts.push_back(std::move(record));
  }
  // Start records are numbered in the order their first games use them, and every one is used.
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < games; ++i) {
    std::uint32_t start = 0;
    std::uint64_t plies = 0;
    if (!take(bytes, start) || start > used || start >= starts || !take(bytes, plies) || plies > UINT32_MAX) {
      return false;
    }
    if (start == used) ++used;
    GameRecord record;
    DarkRecord dark;
    if (!read_record(bytes, record) || !continues(state.starts[start], record, plies) ||
        !read_dark(bytes, state, record, dark)) {
      return false;
    }
    if (state.rules == Rules::Dark && plies == 0 && !(dark == state.dark_starts[start])) return false;
    state.add_game(record, start, static_cast<std::uint32_t>(plies));
    if (state.rules == Rules::Dark) state.dark.back() = dark;
  }
  return used == starts && bytes.empty();
}

}  // namespace

PyObject* batch_to_bytes(const BatchGames& state) {
  std::string out;
  try {
    const bool dark = state.rules == Rules::Dark;
    out.append(Magic, sizeof Magic);
    out.push_back(static_cast<char>(dark ? DarkVersion : Version));
    put_u32(out, static_cast<std::uint32_t>(state.size()));
    put_u32(out, static_cast<std::uint32_t>(state.starts.size()));
    for (std::size_t s = 0; s < state.starts.size(); ++s) {
      append_record(state.starts[s], out);
      if (dark) append_dark_record(state.dark_starts[s], out);
    }
    for (std::size_t i = 0; i < state.size(); ++i) {
      put_u32(out, state.start_of[i]);
      put_u64(out, state.plies[i]);
      append_record(state.games[i], out);
      if (dark) append_dark_record(state.dark[i], out);
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes) {
  if (!PyBytes_Check(bytes)) {
    PyErr_Format(PyExc_TypeError, "a GameBatch is restored from bytes, not %.200s", Py_TYPE(bytes)->tp_name);
    return nullptr;
  }
  const std::string_view payload(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  BatchGames state;
  try {
    if (!read_state(payload, state)) {
      PyErr_SetString(PyExc_ValueError, "the bytes are not a GameBatch written by this version of kelvarn_batch");
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_batch(type, std::move(state));
}

}  // namespace kelvarn
