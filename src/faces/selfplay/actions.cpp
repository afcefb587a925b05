/*
 * Converts between Python actions and board moves in both directions. action_index reads an action
 * through board_move_from_py and numbers it for the side to move; legal_actions generates the
 * moves, writes each as text and has python-chess build its own object from that text.
 */
#include "selfplay/actions.h"

#include <string_view>

#include "actions/action_space.h"
#include "python/errors.h"
#include "python/import.h"
#include "python/interned.h"
#include "python/move_input.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

constexpr char ChessName[] = "chess", MoveName[] = "Move", FromUciName[] = "from_uci";

}  // namespace

PyObject* action_index(const GameRecord& record, PyObject* action) {
  const std::optional<BoardMove> move = board_move_from_py(action);
  if (!move) return nullptr;
  // The move is not checked for legality in this position before it is numbered.
  return PyLong_FromLong(kelvarn::action_index(record.position.side_to_move, *move));
}

PyObject* legal_actions(const GameRecord& record) {
  Ref chess(import_module<ChessName>());
  if (!chess) {
    replace_error(PyExc_ValueError, "python-chess is required for legal_actions()");
    return nullptr;
  }
  Ref move_class(PyObject_GetAttr(chess.get(), interned<MoveName>()));
  if (!move_class) return nullptr;
  Ref from_uci(PyObject_GetAttr(move_class.get(), interned<FromUciName>()));
  if (!from_uci) return nullptr;

  MoveList moves;
  generate_legal_moves(record.position, moves);
  Ref list(PyList_New(static_cast<Py_ssize_t>(moves.size)));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const BoardMove move : moves) {
    const MoveText text = move_text(move);
    Ref uci(PyUnicode_FromStringAndSize(text.chars.data(), static_cast<Py_ssize_t>(text.size)));
    if (!uci) return nullptr;
    PyObject* const arguments[] = {uci.get()};
    PyObject* converted = PyObject_Vectorcall(from_uci.get(), arguments, 1, nullptr);
    if (!converted) return nullptr;
    // The list takes over the reference to converted. On an early return the slots not yet filled
    // are still null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), i++, converted);
  }
  return list.release();
}

}  // namespace kelvarn
