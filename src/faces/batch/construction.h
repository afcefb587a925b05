// Making batches: GameBatch(n), from_fens, from_games, and freeing one.
#pragma once

#include "python/python.h"

namespace kelvarn {

// threads=k: an int from 1 to Workers::MaxThreads, 1 when not given; TypeError or ValueError otherwise.
bool read_threads(PyObject* value, unsigned& threads);

// tp_new: GameBatch(n, *, threads=1, rules="kelvarn").
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// The class methods from_fens(texts, *, threads=1, rules="kelvarn") and from_games(games, *, threads=1,
// rules="kelvarn").
PyObject* from_fens(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* from_games(PyObject* cls, PyObject* args, PyObject* kwargs);
// repeat(counts, *, threads=1): a new batch of counts[i] copies of game i, in order (each count below RepeatLimit).
inline constexpr unsigned RepeatLimit = 1u << 16;
PyObject* repeat(PyObject* self, PyObject* args, PyObject* kwargs);
// The class method concatenate(batches, *, threads=1): the games of several batches of the same rules, in order.
PyObject* concatenate(PyObject* cls, PyObject* args, PyObject* kwargs);
void batch_dealloc(PyObject* self);

}  // namespace kelvarn
