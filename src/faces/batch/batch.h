// The Python batch object: the games of the engine (src/core/engine), their access flag and the worker threads
// the batch owns.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>

#include "engine/games.h"
#include "engine/workers.h"
#include "game/access_flag.h"
#include "python/python.h"

namespace kelvarn {

struct GameBatch {
  PyObject_HEAD
  BatchGames state;
  AccessFlag access;
  std::unique_ptr<Workers> workers;
};

inline GameBatch& as_batch(PyObject* self) { return *reinterpret_cast<GameBatch*>(self); }

// The GameBatch class, created once for the process (a borrowed reference, or null with an exception set).
PyObject* batch_type();

// A new batch of the given class taking over `state`, with `threads` threads; RuntimeError when the system refuses
// to start them.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state, unsigned threads);

// The bytes of a batch (pickling) and a new batch made from them; ValueError for bytes no batch could give.
PyObject* batch_to_bytes(const BatchGames& state);
PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes, unsigned threads);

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

// SelfPlayGame objects, through the C API the kelvarn module exports: copies of their records into a batch, and
// new games made from a record.
bool read_games(PyObject* games, BatchGames& state);
PyObject* make_selfplay_game(const GameRecord& record);

}  // namespace kelvarn
