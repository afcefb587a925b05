// Playing the games of a batch and choosing their moves: step, step_index and reset, which hold the batch alone,
// and action_indices and sample.
#pragma once

#include "python/python.h"

namespace kelvarn {

PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* step_index(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reset(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* action_indices(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sample_legal(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvarn
