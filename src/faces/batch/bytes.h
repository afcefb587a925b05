// A batch as bytes: its pickling (__reduce__ and the module's _restore) and what both are made of.
#pragma once

#include "engine/games.h"
#include "python/python.h"

namespace kelvarn {

// The bytes of a batch and a new batch made from them; ValueError for bytes no batch could give.
PyObject* batch_to_bytes(const BatchGames& state);
PyObject* batch_from_bytes(PyTypeObject* type, PyObject* bytes, unsigned threads);

// __reduce__: pickles by value, as the restoring function of this module, the batch's bytes and its number of
// threads.  _restore(data, threads=1, /): a GameBatch from those bytes.
PyObject* reduce(PyObject* self, PyObject*);
PyObject* restore(PyObject* module, PyObject* args);

}  // namespace kelvarn
