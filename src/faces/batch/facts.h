// The engine's facts as the module publishes them (facts.cpp): the layout of the input and of the action indices,
// the outcomes' names, and what each move wins as its player sees it.
#pragma once

#include "python/exports.h"
#include "python/python.h"

namespace kelvarn {

// rows_of(squares, white), index_squares(indices, /), move_gains(observations, out=None),
// frame_keys(observations, frame=7).
PyObject* rows_of(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* squares_of_indices(PyObject* module, PyObject* indices);
PyObject* move_gains(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* frame_keys(PyObject* module, PyObject* args, PyObject* kwargs);

// Adds the constants (LAYOUT, NULL_ACTION, FROM_TO_ACTIONS, PROMOTIONS, KING_GAIN, OUTCOME_NAMES) to the module
// and them and the four functions to its __all__; false with an exception on failure.
bool add_facts(Exports& exports);

}  // namespace kelvarn
