// Importing a module on demand, on every call, as an import statement would.
#pragma once

#include "python/interned.h"
#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

// Imports the top-level module `Name` through builtins.__import__, which is what an import statement calls, so a
// replaced __import__ and a None entry in sys.modules are honoured; once the module is loaded this is a lookup in
// sys.modules.  Returns a new reference, or null with the import's exception set.
namespace detail {
inline constexpr char ImportName[] = "__import__";
}  // namespace detail

template <const char* Name>
PyObject* import_module() {
  PyObject* const name = interned<Name>();
  PyObject* const import_name = interned<detail::ImportName>();
  if (!name || !import_name) return PyImport_ImportModule(Name);
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the current frame's builtins
  if (!builtins) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* import = nullptr;
  if (PyDict_GetItemRef(builtins, import_name, &import) < 0) return nullptr;
  Ref function(import);
#else
  Ref function = Ref::borrow(PyDict_GetItemWithError(builtins, import_name));
#endif
  if (!function) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return nullptr;
  }
  PyObject* const arguments[] = {name};
  return PyObject_Vectorcall(function.get(), arguments, 1, nullptr);
}

}  // namespace kelvarn
