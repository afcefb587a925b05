// SelfPlayGame objects in and out of a batch, through the C API the kelvarn module keeps in its state
// (python/selfplay_api.h).  Records are copied as they stand, never through FEN: after illegal play a position may
// have no FEN at all, and the check and pin sets apply recorded may differ from what reading FEN would work out.
#include <new>
#include <string>
#include <string_view>

#include "batch/batch.h"
#include "game/record_bytes.h"
#include "python/import.h"
#include "python/names.h"
#include "python/ref.h"
#include "python/selfplay_api.h"

namespace kelvarn {
namespace {

// kelvarn's API, found from its class the first time a call of this module needs it and kept in the module's
// state: kelvarn is imported then (as an import statement would), not when this module is, and a reload of it
// changes nothing, since the class and its table are made once for the process.
const SelfPlayApi* selfplay_api(PyTypeObject* batch_class) {
  auto* state = static_cast<BatchModuleState*>(PyType_GetModuleState(batch_class));
  if (!state) return nullptr;
  if (const SelfPlayApi* api = state->selfplay.load(std::memory_order_acquire)) return api;
  Ref module(import_module<SelfPlayModuleName>());
  if (!module) return nullptr;
  Ref game_class(PyObject_GetAttrString(module.get(), "SelfPlayGame"));
  if (!game_class) return nullptr;
  const SelfPlayApi* api = selfplay_api_of(game_class.get());
  if (api) state->selfplay.store(api, std::memory_order_release);
  return api;
}

}  // namespace

bool read_games(PyTypeObject* batch_class, PyObject* games, BatchGames& state) {
  const SelfPlayApi* api = selfplay_api(batch_class);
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

PyObject* make_selfplay_game(PyTypeObject* batch_class, const GameRecord& record) {
  const SelfPlayApi* api = selfplay_api(batch_class);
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
