// What both extension modules do once per process: create their class, and refuse to load anywhere but the main
// interpreter, since that class object is shared by the whole process.
#pragma once

#include <atomic>

#include "python/python.h"

namespace kelvarn {

// The class of `Spec`, created by the first call and kept for the life of the process (a borrowed reference); null
// with an exception when it cannot be made.  `Prepare` adjusts a freshly made class before anyone sees it.
inline void leave_class(PyObject*) {}
template <PyType_Spec& Spec, void (*Prepare)(PyObject*) = leave_class>
PyObject* class_once() {
  static std::atomic<PyObject*> created{nullptr};
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  PyObject* fresh = PyType_FromSpec(&Spec);
  if (!fresh) return nullptr;
  Prepare(fresh);
  PyObject* expected = nullptr;
  if (!created.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

// False with ImportError outside the main interpreter.
inline bool only_in_main_interpreter(const char* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError, "%s can only be imported in the main interpreter", module);
  return false;
}

}  // namespace kelvarn
