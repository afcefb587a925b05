// What both extension modules are made of alike: a class created once per process, a refusal to load anywhere but
// the main interpreter (that class object is shared by the whole process), and their slots and definition.
#pragma once

#include <atomic>

#include "python/python.h"

namespace kelvarn {

// The object `Make` returns (a new reference, or null with an exception), made by the first call that succeeds
// and kept for the life of the process (a borrowed reference).  Two threads may both make one: the first kept wins.
template <PyObject* (*Make)()>
PyObject* made_once() {
  static std::atomic<PyObject*> created{nullptr};
  if (PyObject* object = created.load(std::memory_order_acquire)) return object;
  PyObject* fresh = Make();
  if (!fresh) return nullptr;
  PyObject* expected = nullptr;
  if (!created.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

// The class that `Description` describes, created by the first call and kept for the life of the process (a
// borrowed reference); null with an exception when it cannot be made.  `Prepare` adjusts a freshly made class
// before anyone sees it.
inline void leave_class(PyObject*) {}
template <PyType_Spec& Description, void (*Prepare)(PyObject*)>
PyObject* make_class() {
  PyObject* fresh = PyType_FromSpec(&Description);
  if (fresh) Prepare(fresh);
  return fresh;
}
template <PyType_Spec& Description, void (*Prepare)(PyObject*) = leave_class>
PyObject* class_once() {
  return made_once<make_class<Description, Prepare>>();
}

// The same for a class that belongs to its module, so that its methods and other extensions find the module's
// state from the class (PyType_GetModule): made with `module` by the first call, which is the module's execution
// step, and kept for the life of the process, holding that first module object.  Later calls may pass null.
template <PyType_Spec& Description, void (*Prepare)(PyObject*) = leave_class>
PyObject* module_class_once(PyObject* module) {
  static std::atomic<PyObject*> created{nullptr};
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  if (!module) {
    PyErr_Format(PyExc_SystemError, "%s is used before its module was executed", Description.name);
    return nullptr;
  }
  PyObject* fresh = PyType_FromModuleAndSpec(module, &Description, nullptr);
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

// The slots of both modules: their execution step, no second interpreter, and no need of the GIL.
template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot ModuleSlots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(Exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {.slot = Py_mod_multiple_interpreters, .value = Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

// A module definition for multi-phase initialisation with `state_size` bytes of per-module state (zeroed, and
// holding no Python references).  A module with state is not executed again by importlib.reload.
inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* functions,
                                     PyModuleDef_Slot* slots, Py_ssize_t state_size) {
  return {
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = name,
      .m_doc = doc,
      .m_size = state_size,
      .m_methods = functions,
      .m_slots = slots,
      .m_traverse = nullptr,
      .m_clear = nullptr,
      .m_free = nullptr,
  };
}

}  // namespace kelvarn
