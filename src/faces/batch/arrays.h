// Arrays in and out of the batch: the caller's buffers, integer inputs copied in, and new NumPy arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

// True when the pending exception has to reach the caller unchanged: KeyboardInterrupt, SystemExit and anything
// else that is not an ordinary Exception, and MemoryError.  Only ordinary exceptions are replaced by the module's
// own messages.
inline bool must_pass_through() {
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

// A buffer exported by an object, released when the owner goes out of scope.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Asks `object` for its buffer with the given flags; false with the exporter's exception on failure.
  bool acquire(PyObject* object, int flags) {
    held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
    return held_;
  }
  const Py_buffer& view() const { return view_; }
  void* data() const { return view_.buf; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The element kind of an output buffer.
enum class Element { Float32, Bool };

// Checks that `out` is a writable C-contiguous buffer of `element` with exactly the given shape, and holds it in
// `view`.  TypeError for anything that is not such a buffer or has another element type, ValueError for the wrong
// shape, strides or a read-only buffer.
bool acquire_output(PyObject* out, Element element, std::initializer_list<Py_ssize_t> shape, BufferView& view);

// A new NumPy array (numpy.empty, or numpy.zeros when `zeroed`) of the given shape and dtype, its buffer held in
// `view` for writing.
Ref new_array(std::initializer_list<Py_ssize_t> shape, const char* dtype, bool zeroed, BufferView& view);

// Copies a 1-D array-like of n integers in [0, limit): any integer buffer (NumPy arrays of every integer dtype,
// strided or not, either byte order) or a sequence of ints.  TypeError for buffers of other element types, bools,
// floats and other objects; ValueError for the wrong length or a value out of range.  `what` names the argument
// in the messages.
bool read_integers(PyObject* values, std::size_t n, unsigned limit, const char* what, std::vector<std::uint16_t>& out);

// Copies a 1-D array-like of n booleans: a buffer of NumPy bools, or a sequence of bools.
bool read_mask(PyObject* values, std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace kelvarn
