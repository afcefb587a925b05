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
void batch_dealloc(PyObject* self);

}  // namespace kelvarn
