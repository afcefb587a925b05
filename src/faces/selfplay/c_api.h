// The C API the module exports for other extensions (python/selfplay_api.h), kept in the module's state.
#pragma once

#include "python/python.h"

namespace kelvarn {

// Puts the table in the state of a kelvarn module object (a SelfPlayModuleState).
void set_c_api(PyObject* module);

}  // namespace kelvarn
