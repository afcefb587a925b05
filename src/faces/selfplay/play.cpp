/*
 * Python-facing functions that play a move on a game record and report its end, value and castling
 * rights. Each converts its arguments, calls the rules code on the record or its position, and
 * wraps the result as a new Python object. Failure is a null return with a Python exception set.
 */
#include "selfplay/play.h"

#include <initializer_list>

#include "selfplay/actions.h"
#include "python/errors.h"
#include "python/ref.h"
#include "rules/outcome.h"

namespace kelvarn {
namespace {

// A missing attribute or a non-string value counts as no match, so odd types simply fail the test.
bool name_is(PyObject* type, const char* attribute, std::initializer_list<const char*> names) {
  Ref value(PyObject_GetAttrString(type, attribute));
  if (!value) {
    discard_error();
    return false;
  }
  if (!PyUnicode_Check(value.get())) return false;
  for (const char* name : names) {
    if (PyUnicode_CompareWithASCIIString(value.get(), name) == 0) return true;
  }
  return false;
}

// NumPy's boolean scalar, recognised by its type without importing NumPy.  False with an exception pending when a
// lookup on the type raised one that passes through.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // The module is tested first, so a failed lookup there skips the second one and any pending
  // exception stays untouched.
  return name_is(type, "__module__", {"numpy"}) && name_is(type, "__name__", {"bool_", "bool"});
}

}  // namespace

PyObject* apply(GameRecord& record, PyObject* action) {
  const std::optional<BoardMove> move = board_move_from_py(action);
  if (!move) return nullptr;
  const MoveProblem problem = apply_move(record, *move);
  if (problem != MoveProblem::None) {
    PyErr_SetString(PyExc_ValueError, describe(problem));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* is_terminal(const GameRecord& record) {
  return PyBool_FromLong(kelvarn::is_terminal(record.position));
}

PyObject* terminal_value(const GameRecord& record, PyObject* player_is_white) {
  int white;
  if (PyBool_Check(player_is_white)) {
    white = player_is_white == Py_True;
  } else if (is_numpy_bool(player_is_white)) {
    white = PyObject_IsTrue(player_is_white);
    // Truth testing can itself raise, giving -1, which must not pass for true.
    if (white < 0) return nullptr;
  } else if (PyErr_Occurred()) {
    // A false answer from is_numpy_bool may hide a pending exception, which the TypeError below
    // would overwrite.
    return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "terminal_value() argument 'player_is_white' must be bool, not %.200s",
                 Py_TYPE(player_is_white)->tp_name);
    return nullptr;
  }
  return PyFloat_FromDouble(kelvarn::terminal_value(record.position, white != 0));
}

PyObject* castle_eligible(const GameRecord& record) {
  const CastlingFlags flags = kelvarn::castle_eligible(record.position);
  // "O" takes its own references, so the borrowed Py_True and Py_False need no increment here.
  return Py_BuildValue("(OO)", flags.king_side ? Py_True : Py_False, flags.queen_side ? Py_True : Py_False);
}

}  // namespace kelvarn
