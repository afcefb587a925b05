// Method tables: a function of any of the interpreter's calling conventions stored as the PyCFunction the table
// holds, which the interpreter calls back through the convention its flags name.
#pragma once

#include "python/python.h"

namespace kelvarn {

template <typename Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace kelvarn
