// Names that hot paths look up, interned on first use and kept for the life of the process, so that each lookup
// hits the interpreter's attribute caches instead of hashing a fresh string.  Like the class object, they are
// created once and never change afterwards.
#pragma once

#include "python/python.h"

namespace kelvarn {

// Null (with no exception set) only if the first interning ran out of memory; callers then look the name up from
// its text.
template <const char* Text>
PyObject* interned() {
  static PyObject* const name = [] {
    PyObject* created = PyUnicode_InternFromString(Text);
    if (!created) PyErr_Clear();
    return created;
  }();
  return name;
}

}  // namespace kelvarn
