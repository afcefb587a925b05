// Moves from Python: conversion of an action value, the action index, and the listing of legal moves.
#pragma once

#include <optional>

#include "game/record.h"
#include "python/python.h"
#include "rules/move.h"

namespace kelvarn {

// The action as a board move: UCI text, or any object with a `uci` method or text attribute (a python-chess
// Move).  Nothing is checked against the game.  Raises and returns nothing on failure.
std::optional<BoardMove> board_move_from_py(PyObject* action);

// The policy index 0..4351 of a move, with squares seen from the side to move.
PyObject* action_index(const GameRecord& record, PyObject* action);

// The legal moves of the side to move as python-chess Move objects, in the fixed order.
PyObject* legal_actions(const GameRecord& record);

}  // namespace kelvarn
