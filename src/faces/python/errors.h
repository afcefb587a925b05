// Where the module gives up on a failure of the caller's code (a lookup, a conversion, an iteration, an import)
// in favour of its own fixed message, some exceptions are no such failure: Ctrl-C, an exit, a generator being
// closed and running out of memory must reach the caller as they are, or a training loop that catches ValueError
// would swallow them.
#pragma once

#include "python/python.h"

namespace kelvarn {

// Whether the pending exception must pass through unchanged: anything that is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit, any other direct BaseException subclass) and MemoryError.
inline bool passes_through() {
  PyObject* const pending = PyErr_Occurred();
  return pending && (!PyErr_GivenExceptionMatches(pending, PyExc_Exception) ||
                     PyErr_GivenExceptionMatches(pending, PyExc_MemoryError));
}

// Discards the pending exception, if any, unless it passes through.  True when no exception is left pending.
inline bool discard_error() {
  if (passes_through()) return false;
  PyErr_Clear();
  return true;
}

// Replaces the pending exception, if any, with `type(message)`, unless it passes through.  Always false: the
// caller returns its failure either way.
inline bool replace_error(PyObject* type, const char* message) {
  if (discard_error()) PyErr_SetString(type, message);
  return false;
}

}  // namespace kelvarn
