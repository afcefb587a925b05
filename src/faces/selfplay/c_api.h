// The C API the module exports for other extensions (python/selfplay_api.h): its capsule, added to the module.
#pragma once

#include "python/python.h"

namespace kelvarn {

// Adds the capsule `_C_API` to the module; -1 with an exception on failure.
int add_c_api(PyObject* module);

}  // namespace kelvarn
