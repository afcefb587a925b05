// The Python batch object: the games of the engine (src/core/engine), their access flag and the worker threads
// the batch owns; the access every method takes, and what the face's files share.
//
// Every method follows the order of SelfPlayGame's: bind the arguments, take access to the batch (exclusive for
// step, step_index and reset, shared for everything else), check and copy the inputs in and make or check the
// outputs with the interpreter held, then make one call of the engine without it, split over the batch's worker
// threads, and release the access on the way out, whatever happened.  Nothing the engine runs calls back into
// Python, so other threads run meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "engine/games.h"
#include "engine/workers.h"
#include "game/access_flag.h"
#include "python/access.h"
#include "python/python.h"
#include "python/selfplay_api.h"

namespace kelvarn {

struct StepRequest;

struct GameBatch {
  PyObject_HEAD
  BatchGames state;
  AccessFlag access;
  std::unique_ptr<Workers> workers;
  // A step sent by send() and not yet received: it holds the batch exclusively until recv() (or until the batch
  // is freed, which waits for it).  `receiving` keeps a second recv() out while one waits.
  std::unique_ptr<StepRequest> pending;
  std::atomic<bool> receiving;
};

inline GameBatch& as_batch(PyObject* self) { return *reinterpret_cast<GameBatch*>(self); }

inline constexpr char BatchBeingChanged[] =
    "GameBatch is being changed by step(), step_index() or reset() in another call";
inline constexpr char BatchInUse[] = "GameBatch is in use by another call";
using SharedBatchAccess = SharedAccessOf<BatchBeingChanged>;
using ExclusiveBatchAccess = ExclusiveAccessOf<BatchInUse>;

inline Py_ssize_t games_of(const BatchGames& state) { return static_cast<Py_ssize_t>(state.size()); }

// The GameBatch class, created once for the process by the module's execution step, which passes the module it
// belongs to (a borrowed reference, or null with an exception set).
PyObject* batch_type(PyObject* module = nullptr);

// The state of a kelvarn_batch module object: kelvarn's C API once a call has needed it (python/selfplay_api.h).
struct BatchModuleState {
  std::atomic<const SelfPlayApi*> selfplay{nullptr};
};

// A new batch of the given class taking over `state`, with `threads` threads; RuntimeError when the system refuses
// to start them.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state, unsigned threads);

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

// SelfPlayGame objects, through the C API the kelvarn module exports, taken from the state of the module that
// `batch_class` (GameBatch) belongs to: copies of their records into a batch, and new games made from a record.
bool read_games(PyTypeObject* batch_class, PyObject* games, BatchGames& state);
PyObject* make_selfplay_game(PyTypeObject* batch_class, const GameRecord& record);

}  // namespace kelvarn
