// Native work run with the interpreter released, so that other Python threads run meanwhile.
#pragma once

#include <new>

#include "python/python.h"

namespace kelvarn {

// Runs `work` with the interpreter released.  The work must not touch Python objects or throw.
template <typename Work>
void without_interpreter(Work&& work) {
  Py_BEGIN_ALLOW_THREADS
  work();
  Py_END_ALLOW_THREADS
}

// The same for work that may run out of memory (std::bad_alloc); false with MemoryError set when it did.
template <typename Work>
bool without_interpreter_or_memory_error(Work&& work) {
  bool out_of_memory = false;
  without_interpreter([&] {
    try {
      work();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  });
  if (out_of_memory) PyErr_NoMemory();
  return !out_of_memory;
}

}  // namespace kelvarn
