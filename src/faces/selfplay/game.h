// The Python game object and the operations that make one: construction and cloning.
#pragma once

#include <cstddef>

#include "game/record.h"
#include "game/access_flag.h"
#include "python/fen_input.h"
#include "python/python.h"

namespace kelvarn {

struct Game {
  PyObject_HEAD
  GameRecord record;
  AccessFlag access;
};

inline Game& as_game(PyObject* self) { return *reinterpret_cast<Game*>(self); }

// The class SelfPlayGame, made on first use and kept for the life of the process (a borrowed reference); null
// with an exception when it cannot be made.
PyTypeObject* game_class();

// tp_new: SelfPlayGame(board=None, history_tensors=None).
PyObject* game_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// The same call through the vectorcall protocol.
PyObject* game_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
void game_dealloc(PyObject* self);

// A new game of the same class holding a copy of the record.
PyObject* clone_game(PyTypeObject* type, const GameRecord& record);

PyObject* game_turn(const GameRecord& record);

// Reads the caller's history_tensors into `history`; false with a Python exception set on failure.
bool import_history(PyObject* history_tensors, History& history);

}  // namespace kelvarn
