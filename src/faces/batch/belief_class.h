// The class kelvarn_batch.Belief, kept in its own file beside the batch.
#pragma once

#include "python/python.h"

namespace kelvarn {

// Adds Belief and the function that unpickles it to the module, and Belief to its __all__ (which must be set).
int add_belief_class(PyObject* module);

}  // namespace kelvarn
