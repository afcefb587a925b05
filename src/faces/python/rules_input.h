// The rules a caller names: rules="kelvarn" (SelfPlayGame's) or "dark" (the standard fog-of-war rules).  Every
// call of the batch face that takes rules= reads them this way.
#pragma once

#include "python/python.h"
#include "rules/movegen.h"

namespace kelvarn {

// Reads `value` into `rules`; a null value (the keyword not given) leaves `rules` as the caller set it.  TypeError
// for anything but a str, ValueError for another name.
inline bool read_rules(PyObject* value, Rules& rules) {
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "rules must be a str, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "kelvarn") == 0) {
    rules = Rules::Kelvarn;
  } else if (PyUnicode_CompareWithASCIIString(value, "dark") == 0) {
    rules = Rules::Dark;
  } else {
    PyErr_SetString(PyExc_ValueError, "rules must be \"kelvarn\" or \"dark\"");
    return false;
  }
  return true;
}

}  // namespace kelvarn
