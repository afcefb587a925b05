// The Python batch object: n games stepped together, each with the record it started from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "game/access_flag.h"
#include "game/record.h"
#include "play/dark.h"
#include "python/python.h"

namespace kelvarn {

// Games that started from the same record share it: every game of GameBatch(n) starts from one start position.
// Each game's frames are also kept worked out, since every observation reads all of them.  Under the dark rules
// every game and every start record also has its dark record.
struct BatchGames {
  std::vector<GameRecord> games;
  std::vector<PackedFrames> frames;     // in step with each game's history, seen under the batch's rules
  std::vector<GameRecord> starts;
  std::vector<std::uint32_t> start_of;  // index into starts, per game
  std::vector<std::uint32_t> plies;     // moves played since creation or the last reset, per game (saturating)
  Rules rules = Rules::Kelvarn;
  std::vector<DarkRecord> dark;         // per game, under the dark rules only
  std::vector<DarkRecord> dark_starts;  // per start record, under the dark rules only

  std::size_t size() const { return games.size(); }

  // Room for n games, each with its own start record, so that appending them one by one leaves no slack behind.
  void reserve(std::size_t n) {
    games.reserve(n);
    frames.reserve(n);
    starts.reserve(n);
    start_of.reserve(n);
    plies.reserve(n);
    if (rules == Rules::Dark) {
      dark.reserve(n);
      dark_starts.reserve(n);
    }
  }

  // Appends a game that restarts from starts[start] (std::bad_alloc escapes).
  void add_game(const GameRecord& record, std::uint32_t start, std::uint32_t played = 0) {
    games.push_back(record);
    frames.emplace_back().assign(record.history, rules);
    start_of.push_back(start);
    plies.push_back(played);
    if (rules == Rules::Dark) dark.push_back(dark_starts[start]);
  }
};

struct GameBatch {
  PyObject_HEAD
  BatchGames state;
  AccessFlag access;
};

inline GameBatch& as_batch(PyObject* self) { return *reinterpret_cast<GameBatch*>(self); }

// The most games a batch holds: counts and indices stay within 32 bits.
inline constexpr std::size_t MaxGames = 0x7FFFFFFF;

// The GameBatch class, created once for the process (a borrowed reference, or null with an exception set).
PyObject* batch_type();

// A new batch of the given class taking over `state`.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state);

// The bytes of a batch (pickling) and a new batch made from them; ValueError for bytes no batch could give.
PyObject* batch_to_bytes(const BatchGames& state);
PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes);

// Reserves room for the games of a list or tuple, whose size is known and bounded by memory already in use.
// Other iterables grow the batch as they give games: their length hints could ask for any amount.
inline void reserve_for(PyObject* iterable, BatchGames& state) {
  const Py_ssize_t size = PyList_Check(iterable)    ? PyList_GET_SIZE(iterable)
                          : PyTuple_Check(iterable) ? PyTuple_GET_SIZE(iterable)
                                                    : 0;
  try {
    state.reserve(std::min(static_cast<std::size_t>(size), MaxGames));
  } catch (const std::exception&) {
    // Not enough memory: the games are appended as they come, and running out then fails the call.
  }
}

// SelfPlayGame objects: their class (imported on demand), copies of their records into a batch and out of it.
PyTypeObject* selfplay_type();
bool read_games(PyObject* games, BatchGames& state);
PyObject* make_selfplay_game(const GameRecord& record);

}  // namespace kelvarn
