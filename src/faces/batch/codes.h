// Move codes to and from UCI text and python-chess Moves: the module's functions code_from_uci, code_to_uci,
// code_from_move and code_to_move.
#pragma once

#include "python/python.h"

namespace kelvarn {

PyObject* code_from_uci(PyObject* module, PyObject* text);
PyObject* code_to_uci(PyObject* module, PyObject* code);
PyObject* code_from_move(PyObject* module, PyObject* move);
PyObject* code_to_move(PyObject* module, PyObject* code);

}  // namespace kelvarn
