// A module's public names: each object added to the module and its name to the module's __all__, in order.
#pragma once

#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

class Exports {
 public:
  // Uses the module's __all__, made as an empty list when the module has none yet.
  explicit Exports(PyObject* module) : module_(module) {
    all_.reset(PyObject_GetAttrString(module, "__all__"));
    if (all_ || !PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyErr_Clear();
    all_.reset(PyList_New(0));
    if (all_ && PyObject_SetAttrString(module, "__all__", all_.get()) < 0) all_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(all_); }

  // Each false with an exception set on failure; a null `object` is a failure already raised.
  bool name(const char* name) {
    Ref text(PyUnicode_FromString(name));
    return text && PyList_Append(all_.get(), text.get()) == 0;
  }
  bool object(const char* name, PyObject* object) {
    return object && PyModule_AddObjectRef(module_, name, object) == 0 && this->name(name);
  }
  bool object(const char* name, const Ref& object) { return this->object(name, object.get()); }
  bool integer(const char* name, long value) { return object(name, Ref(PyLong_FromLong(value))); }

 private:
  PyObject* module_;
  Ref all_;
};

}  // namespace kelvarn
