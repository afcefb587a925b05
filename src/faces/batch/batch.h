// The Python batch object: n games stepped together, each with the record it started from.
#pragma once

#include <cstdint>
#include <vector>

#include "game/access_flag.h"
#include "game/record.h"
#include "python/python.h"

namespace kelvarn {

// Games that started from the same record share it: every game of GameBatch(n) starts from one start position.
struct BatchGames {
  std::vector<GameRecord> games;
  std::vector<GameRecord> starts;
  std::vector<std::uint32_t> start_of;  // index into starts, per game
  std::vector<std::int64_t> plies;      // moves played since creation or the last reset, per game

  std::size_t size() const { return games.size(); }
};

struct GameBatch {
  PyObject_HEAD
  BatchGames state;
  AccessFlag access;
};

inline GameBatch& as_batch(PyObject* self) { return *reinterpret_cast<GameBatch*>(self); }

// The most games a batch holds: counts and indices stay within 32 bits.
inline constexpr std::size_t MaxGames = 0x7FFFFFFF;

// A new batch of the given class taking over `state`.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state);

// The bytes of a batch (pickling) and a new batch made from them; ValueError for bytes no batch could give.
PyObject* batch_to_bytes(const BatchGames& state);
PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes);

// SelfPlayGame objects: their class (imported on demand), copies of their records into a batch and out of it.
PyTypeObject* selfplay_type();
bool read_games(PyObject* games, BatchGames& state);
PyObject* make_selfplay_game(const GameRecord& record);

}  // namespace kelvarn
