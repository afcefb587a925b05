// The C API of the kelvarn module, through which another extension reads and makes SelfPlayGame objects without
// knowing how they are laid out.  kelvarn exports it as a capsule, the module attribute `_C_API`, as CPython's
// datetime module exports its own; the batch face imports it for GameBatch.from_games and GameBatch.game.
//
// Records cross as their bytes (game/record_bytes.h), which the receiving side reads with every check a record
// from outside gets, so the two extension modules share no memory layout at all.
#pragma once

#include "python/python.h"

namespace kelvarn {

inline constexpr unsigned SelfPlayApiVersion = 1;
inline constexpr char SelfPlayApiName[] = "kelvarn._C_API";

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

// The API of the kelvarn module, imported as an import statement would import it; null with the import's
// exception, or ImportError for a module that exports another version.
inline const SelfPlayApi* import_selfplay_api() {
  const auto* api = static_cast<const SelfPlayApi*>(PyCapsule_Import(SelfPlayApiName, 0));
  if (api && api->version != SelfPlayApiVersion) {
    PyErr_Format(PyExc_ImportError, "kelvarn's C API is version %u, and this module needs version %u", api->version,
                 SelfPlayApiVersion);
    return nullptr;
  }
  return api;
}

}  // namespace kelvarn
