#include "selfplay/game.h"

#include <new>
#include <string_view>
#include <utility>

#include "python/errors.h"
#include "python/ref.h"
#include "rules/fen.h"

namespace kelvarn {
namespace {

constexpr const char* StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* BoardTypeMessage = "board must be a python-chess Board or FEN string";

}  // namespace

namespace {

// The board argument is FEN text, or any object with a `fen` method or text attribute (a python-chess Board).
bool read_board(PyObject* board, Position& position) {
  if (board == Py_None) {
    position = *position_from_fen(StartFen);
    return true;
  }
  if (PyUnicode_Check(board)) return parse_fen_object(board, position);

  Ref fen(PyObject_GetAttrString(board, "fen"));
  if (!fen) return replace_error(PyExc_ValueError, BoardTypeMessage);
  if (PyCallable_Check(fen.get())) {
    Ref text(PyObject_CallNoArgs(fen.get()));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
      // Raises the interpreter's own TypeError for a failed conversion to str.
      PyUnicode_AsUTF8AndSize(text.get(), nullptr);
      return false;
    }
    return parse_fen_object(text.get(), position);
  }
  if (PyUnicode_Check(fen.get())) return parse_fen_object(fen.get(), position);
  PyErr_SetString(PyExc_ValueError, BoardTypeMessage);
  return false;
}

// Places a record in a freshly allocated object of `type`.  Copying a record that holds caller-supplied frames
// allocates, so the copy is made before the object exists.
PyObject* new_game(PyTypeObject* type, GameRecord&& record) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  Game& game = as_game(self);
  new (&game.record) GameRecord(std::move(record));
  new (&game.access) AccessFlag();
  return self;
}

// Construction proper, once the arguments are bound (None counts as absent).
PyObject* construct_game(PyTypeObject* type, PyObject* board, PyObject* history_tensors) {
  GameRecord record;
  if (!read_board(board, record.position)) return nullptr;
  if (history_tensors != Py_None && !import_history(history_tensors, record.history)) return nullptr;
  // Imported frames stand for the current position; only a game without them gets the frame of its start.
  if (record.history.size() == 0) save_history_state(record);
  return new_game(type, std::move(record));
}

}  // namespace

PyObject* game_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"board", "history_tensors", nullptr};
  PyObject* board = Py_None;
  PyObject* history_tensors = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:SelfPlayGame", const_cast<char**>(keywords), &board,
                                   &history_tensors)) {
    return nullptr;
  }
  return construct_game(type, board, history_tensors);
}

// Calls of the class skip the argument tuple when they pass at most two positional arguments, which is how games
// are made in a loop.  Every other call goes through game_new, so argument errors read the same either way.
PyObject* game_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!kwnames && nargs <= 2) {
    return construct_game(reinterpret_cast<PyTypeObject*>(type), nargs > 0 ? args[0] : Py_None,
                          nargs > 1 ? args[1] : Py_None);
  }
  Ref positional(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
  Ref keywords(PyDict_New());
  if (!keywords) return nullptr;
  for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i) {
    if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
  }
  return game_new(reinterpret_cast<PyTypeObject*>(type), positional.get(), keywords.get());
}

void game_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_game(self).record.~GameRecord();
  type->tp_free(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

PyObject* clone_game(PyTypeObject* type, const GameRecord& record) {
  try {
    return new_game(type, GameRecord(record));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* game_turn(const GameRecord& record) { return PyBool_FromLong(record.position.side_to_move == White); }

}  // namespace kelvarn
