// SelfPlayGame objects in and out of a batch.  Records are copied as they stand, never through FEN: after illegal
// play a position may have no FEN at all, and the check and pin sets apply recorded may differ from what reading
// FEN would work out.
#include <cstring>
#include <new>

#include "batch/batch.h"
#include "python/import.h"
#include "python/ref.h"
#include "selfplay/game.h"

namespace kelvarn {
namespace {

constexpr char KelvarnName[] = "kelvarn";

// Holds a game's access flag shared for the length of a copy, as every reading call of SelfPlayGame does.
class SharedGame {
 public:
  explicit SharedGame(Game& game) : flag_(game.access), held_(flag_.try_share()) {
    if (!held_) PyErr_SetString(PyExc_RuntimeError, "SelfPlayGame is being changed by apply() in another call");
  }
  SharedGame(const SharedGame&) = delete;
  SharedGame& operator=(const SharedGame&) = delete;
  ~SharedGame() {
    if (held_) flag_.end_share();
  }
  explicit operator bool() const { return held_; }

 private:
  AccessFlag& flag_;
  const bool held_;
};

}  // namespace

// The class lives in the kelvarn module, which is imported on demand.  Its objects are read and made through the
// Game struct both modules are built with, so the class found there must be that one: the name, the size and the
// flags of the class SelfPlayGame's module makes.
PyTypeObject* selfplay_type() {
  Ref module(import_module<KelvarnName>());
  if (!module) return nullptr;
  Ref type(PyObject_GetAttrString(module.get(), "SelfPlayGame"));
  if (!type) return nullptr;
  if (!PyType_Check(type.get())) {
    PyErr_SetString(PyExc_TypeError, "kelvarn.SelfPlayGame is not a class");
    return nullptr;
  }
  auto* const cls = reinterpret_cast<PyTypeObject*>(type.get());
  if (std::strcmp(cls->tp_name, "builtins.SelfPlayGame") != 0 || cls->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Game)) ||
      (cls->tp_flags & Py_TPFLAGS_BASETYPE) != 0 || (cls->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
    PyErr_SetString(PyExc_TypeError, "kelvarn.SelfPlayGame is not the class of the kelvarn extension module");
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type.release());
}

bool read_games(PyObject* games, BatchGames& state) {
  Ref cls(reinterpret_cast<PyObject*>(selfplay_type()));
  if (!cls) return false;
  Ref items(PyObject_GetIter(games));
  if (!items) return false;
  try {
    while (Ref item{PyIter_Next(items.get())}) {
      if (!Py_IS_TYPE(item.get(), reinterpret_cast<PyTypeObject*>(cls.get()))) {
        PyErr_Format(PyExc_TypeError, "games must be kelvarn.SelfPlayGame objects, not %.200s",
                     Py_TYPE(item.get())->tp_name);
        return false;
      }
      if (state.size() == MaxGames) {
        PyErr_NoMemory();
        return false;
      }
      Game& game = as_game(item.get());
      SharedGame access(game);
      if (!access) return false;
      state.starts.push_back(game.record);
      state.games.push_back(state.starts.back());
      state.start_of.push_back(static_cast<std::uint32_t>(state.starts.size() - 1));
      state.plies.push_back(0);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return !PyErr_Occurred();
}

PyObject* make_selfplay_game(const GameRecord& record) {
  Ref cls(reinterpret_cast<PyObject*>(selfplay_type()));
  if (!cls) return nullptr;
  return clone_game(reinterpret_cast<PyTypeObject*>(cls.get()), record);
}

}  // namespace kelvarn
