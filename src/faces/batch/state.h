// How the games of a batch stand: the per-game arrays (properties, score, ends), the batch's fixed settings, its
// length and game(i).
#pragma once

#include "python/python.h"

namespace kelvarn {

// Getters: one new array per call, one value per game.
PyObject* terminal_property(PyObject* self, void*);
PyObject* value_property(PyObject* self, void*);
PyObject* turn_property(PyObject* self, void*);
PyObject* in_check_property(PyObject* self, void*);
PyObject* no_legal_move_property(PyObject* self, void*);
PyObject* outcome_property(PyObject* self, void*);
PyObject* plies_property(PyObject* self, void*);
PyObject* material_property(PyObject* self, void*);
PyObject* king_squares_property(PyObject* self, void*);
PyObject* occupied_property(PyObject* self, void*);
PyObject* can_take_king_property(PyObject* self, void*);
// Fixed when the batch is made.
PyObject* threads_property(PyObject* self, void*);
PyObject* rules_property(PyObject* self, void*);

// score(*, adjudicate="material"), ends(max_plies), game(i), len().
PyObject* score(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* ends(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* game(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* view_keys(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* seen_squares(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* king_room(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* king_exposure(PyObject* self, PyObject* args, PyObject* kwargs);
Py_ssize_t batch_length(PyObject* self);

}  // namespace kelvarn
