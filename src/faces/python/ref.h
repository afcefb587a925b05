// An owned reference to a Python object, released when the owner goes out of scope, so every way out of a
// function releases what it took.
#pragma once

#include <utility>

#include "python/python.h"

namespace kelvarn {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (or null, as returned by a failed C API call).
  explicit Ref(PyObject* owned) noexcept : object_(owned) {}
  static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* owned = nullptr) noexcept { Py_XDECREF(std::exchange(object_, owned)); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace kelvarn
