/*
 * Fills the table through which another extension reads and makes games. A record leaves as bytes
 * and comes back through read_record and clone_game, and set_c_api stores the address of the one
 * constant table in the module's state.
 */
#include "selfplay/c_api.h"

#include <new>
#include <string>
#include <string_view>

#include "game/record_bytes.h"
#include "python/access.h"
#include "python/ref.h"
#include "python/selfplay_api.h"
#include "selfplay/game.h"

namespace kelvarn {
namespace {

constexpr char BeingChanged[] = "SelfPlayGame is being changed by apply() in another call";

PyObject* record_bytes(PyObject* object) {
  PyTypeObject* const type = game_class();
  if (!type) return nullptr;
  // as_game is an unchecked cast, so the type must be settled first. An exact match is enough
  // because the class cannot be subclassed.
  if (!Py_IS_TYPE(object, type)) {
    PyErr_Format(PyExc_TypeError, "a kelvarn.SelfPlayGame is needed, not %.200s", Py_TYPE(object)->tp_name);
    return nullptr;
  }
  Game& game = as_game(object);
  SharedAccessOf<BeingChanged> access(game);
  if (!access) return nullptr;
  std::string bytes;
  try {
    append_record(game.record, bytes);
  } catch (const std::bad_alloc&) {
    // A C++ exception must not escape into the calling extension, so it becomes a MemoryError
    // here.
    return PyErr_NoMemory();
  }
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* game_from_record_bytes(const char* data, Py_ssize_t size) {
  PyTypeObject* const type = game_class();
  if (!type) return nullptr;
  std::string_view bytes(data, static_cast<std::size_t>(size));
  GameRecord record;
  try {
    // The whole input must be used up: a valid record followed by even one extra byte is refused.
    if (!read_record(bytes, record) || !bytes.empty()) {
      PyErr_SetString(PyExc_ValueError, "the bytes are not the record of a game");
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return clone_game(type, record);
}

constexpr SelfPlayApi Api = {
    .version = SelfPlayApiVersion,
    .game_type = game_class,
    .record_bytes = record_bytes,
    .game_from_record_bytes = game_from_record_bytes,
};

}  // namespace

void set_c_api(PyObject* module) { static_cast<SelfPlayModuleState*>(PyModule_GetState(module))->api = &Api; }

}  // namespace kelvarn
