// SelfPlayGame objects in and out of a batch, through the C API the kelvarn module exports
// (python/selfplay_api.h).  Records are copied as they stand, never through FEN: after illegal play a position may
// have no FEN at all, and the check and pin sets apply recorded may differ from what reading FEN would work out.
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "game/record_bytes.h"
#include "python/ref.h"
#include "python/selfplay_api.h"

namespace kelvarn {

bool read_games(PyObject* games, BatchGames& state) {
  const SelfPlayApi* api = import_selfplay_api();
  if (!api) return false;
  PyTypeObject* const type = api->game_type();
  if (!type) return false;
  Ref items(PyObject_GetIter(games));
  if (!items) return false;
  reserve_for(games, state);
  try {
    while (Ref item{PyIter_Next(items.get())}) {
      if (!Py_IS_TYPE(item.get(), type)) {
        PyErr_Format(PyExc_TypeError, "games must be kelvarn.SelfPlayGame objects, not %.200s",
                     Py_TYPE(item.get())->tp_name);
        return false;
      }
      if (state.size() == MaxGames) {
        PyErr_NoMemory();
        return false;
      }
      Ref bytes(api->record_bytes(item.get()));
      if (!bytes) return false;
      std::string_view data(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
      GameRecord record;
      if (!read_record(data, record) || !data.empty()) {
        PyErr_SetString(PyExc_ValueError, "kelvarn gave the bytes of no game");
        return false;
      }
      state.add_start(record);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return !PyErr_Occurred();
}

PyObject* make_selfplay_game(const GameRecord& record) {
  const SelfPlayApi* api = import_selfplay_api();
  if (!api) return nullptr;
  std::string bytes;
  try {
    append_record(record, bytes);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return api->game_from_record_bytes(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace kelvarn
