// The C API of the kelvarn module, through which another extension reads and makes SelfPlayGame objects without
// knowing how they are laid out, as CPython's datetime module exports its own.  kelvarn's namespace is fixed (its
// class and nothing else), so the table is not a module attribute: it lives in the module's state, which another
// extension reaches from the class (PyType_GetModule), confirms is kelvarn's (PyModule_GetDef: its name and state
// size), and takes once.  The batch face does so for GameBatch.from_games and GameBatch.game.
//
// Records cross as their bytes (game/record_bytes.h), which the receiving side reads with every check a record
// from outside gets, so the two extension modules share no memory layout but this table's.
#pragma once

#include <cstring>

#include "python/names.h"
#include "python/python.h"

namespace kelvarn {

inline constexpr unsigned SelfPlayApiVersion = 1;

struct SelfPlayApi {
  unsigned version;  // SelfPlayApiVersion of the module that made it
  // The class SelfPlayGame (a borrowed reference, alive for the life of the process).
  PyTypeObject* (*game_type)();
  // The bytes of a SelfPlayGame's record, read with the game held shared as every reading method holds it.  Null
  // with TypeError for another object, or the RuntimeError of a game being changed.
  PyObject* (*record_bytes)(PyObject* game);
  // A new SelfPlayGame holding the record those bytes give; null with ValueError for bytes no game could give.
  PyObject* (*game_from_record_bytes)(const char* bytes, Py_ssize_t size);
};

// The state of the kelvarn module: the table, which every version keeps first.
struct SelfPlayModuleState {
  const SelfPlayApi* api;
};

// The API of the module that made `game_class` (kelvarn's SelfPlayGame); null with ImportError when the class
// belongs to no module, or to a module that is not kelvarn's, or when the table is of another version.
inline const SelfPlayApi* selfplay_api_of(PyObject* game_class) {
  if (!PyType_Check(game_class)) {
    PyErr_SetString(PyExc_ImportError, "kelvarn.SelfPlayGame is not a class");
    return nullptr;
  }
  PyObject* const owner = PyType_GetModule(reinterpret_cast<PyTypeObject*>(game_class));  // borrowed
  PyModuleDef* const definition = owner ? PyModule_GetDef(owner) : nullptr;
  if (!definition || !definition->m_name || std::strcmp(definition->m_name, SelfPlayModuleName) != 0 ||
      definition->m_size != static_cast<Py_ssize_t>(sizeof(SelfPlayModuleState))) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "kelvarn.SelfPlayGame does not come from kelvarn's extension module");
    return nullptr;
  }
  const auto* state = static_cast<const SelfPlayModuleState*>(PyModule_GetState(owner));
  const SelfPlayApi* api = state ? state->api : nullptr;
  if (!api || api->version != SelfPlayApiVersion) {
    PyErr_Format(PyExc_ImportError, "kelvarn's C API is version %u, and this module needs version %u",
                 api ? api->version : 0u, SelfPlayApiVersion);
    return nullptr;
  }
  return api;
}

}  // namespace kelvarn
