// Move codes (from | to << 6 | promotion << 12, actions/action_space.h) to and from UCI text, read as
// SelfPlayGame.apply reads moves, and python-chess Moves, whose module is imported only here and only when called.
#include "batch/codes.h"

#include <optional>

#include "actions/action_space.h"
#include "python/import.h"
#include "python/move_input.h"
#include "python/ref.h"
#include "rules/move.h"

namespace kelvarn {
namespace {

bool read_code(PyObject* value, unsigned& code) {
  if (PyBool_Check(value) || !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "a move code must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || number < 0 || number >= static_cast<long long>(MoveCodeLimit)) {
    PyErr_Format(PyExc_ValueError, "a move code must be from 0 to %u", MoveCodeLimit - 1);
    return false;
  }
  code = static_cast<unsigned>(number);
  return true;
}

constexpr char ChessName[] = "chess";

Ref chess_move_class() {
  Ref chess(import_module<ChessName>());
  if (!chess) return Ref();
  return Ref(PyObject_GetAttrString(chess.get(), "Move"));
}

}  // namespace

PyObject* code_from_uci(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "code_from_uci() argument must be str, not %.200s", Py_TYPE(text)->tp_name);
    return nullptr;
  }
  const std::optional<BoardMove> move = board_move_from_py(text);
  if (!move) return nullptr;
  return PyLong_FromLong(move_code(*move));
}

PyObject* code_to_uci(PyObject*, PyObject* value) {
  unsigned code = 0;
  if (!read_code(value, code)) return nullptr;
  const MoveText text = move_text(*move_from_code(code));
  return PyUnicode_FromStringAndSize(text.chars.data(), static_cast<Py_ssize_t>(text.size));
}

// The code of a python-chess Move, read from its uci() as SelfPlayGame.apply reads it.
PyObject* code_from_move(PyObject*, PyObject* move) {
  Ref move_class = chess_move_class();
  if (!move_class) return nullptr;
  const int is_move = PyObject_IsInstance(move, move_class.get());
  if (is_move < 0) return nullptr;
  if (!is_move) {
    PyErr_Format(PyExc_TypeError, "code_from_move() argument must be a chess.Move, not %.200s", Py_TYPE(move)->tp_name);
    return nullptr;
  }
  const std::optional<BoardMove> parsed = board_move_from_py(move);
  if (!parsed) return nullptr;
  return PyLong_FromLong(move_code(*parsed));
}

PyObject* code_to_move(PyObject*, PyObject* value) {
  unsigned code = 0;
  if (!read_code(value, code)) return nullptr;
  const BoardMove move = *move_from_code(code);
  Ref move_class = chess_move_class();
  if (!move_class) return nullptr;
  // python-chess numbers the piece kinds from 1 for the pawn, one above ours.
  Ref promotion = move.promotion == NoPiece ? Ref::borrow(Py_None) : Ref(PyLong_FromLong(move.promotion + 1));
  if (!promotion) return nullptr;
  return PyObject_CallFunction(move_class.get(), "iiO", static_cast<int>(move.from), static_cast<int>(move.to),
                               promotion.get());
}

}  // namespace kelvarn
