// Arrays in and out of the batch: the caller's buffers, integer inputs copied in, and new NumPy arrays.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/operations.h"
#include "observation/move_gains.h"

#include "batch/dlpack.h"

#include "python/errors.h"
#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

// A buffer exported by an object (through the buffer protocol, or for an output through DLPack), released when
// the owner goes out of scope.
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
  // Takes `object`'s memory through its __dlpack__ (a CPU torch tensor, say); false with an exception naming
  // `name` on failure.
  bool acquire_dlpack(PyObject* object, const char* name) { return dlpack_.acquire(object, name, view_); }
  const Py_buffer& view() const { return view_; }
  void* data() const { return view_.buf; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  DlpackView dlpack_;  // holds a DLPack export (never released through PyBuffer_Release)
};

// The element kinds of output buffers, each in native byte order.
enum class Element { Float32, UInt8, Bool, UInt16, Int32 };

// Checks that `out` is a writable C-contiguous buffer of one of `elements` (the first that matches) with exactly
// the given shape, holds it in `view` and says which element it holds.  An object without the buffer protocol is
// taken through DLPack when it offers it (a CPU torch tensor).  TypeError for anything that is not such a
// buffer or has another element type, ValueError for the wrong shape, strides or a read-only buffer; `name` names
// the argument in the messages.
std::optional<Element> acquire_output(PyObject* out, const char* name, std::initializer_list<Element> elements,
                                      std::initializer_list<Py_ssize_t> shape, BufferView& view);

// A new NumPy array (numpy.empty, or numpy.zeros when `zeroed`) of the given shape and dtype, its buffer held in
// `view` for writing.
Ref new_array(std::initializer_list<Py_ssize_t> shape, const char* dtype, bool zeroed, BufferView& view);

// Copies a 1-D array-like of n integers in [0, limit): any integer buffer (NumPy arrays of every integer dtype,
// strided or not, either byte order; array.array, memoryview, ctypes arrays) or a sequence of ints.  TypeError for
// buffers of other element types, bools, floats and other objects; ValueError for the wrong length or a value out
// of range.  `what` names the argument in the messages.
bool read_integers(PyObject* values, std::size_t n, unsigned limit, const char* what, std::vector<std::uint16_t>& out);

// The same for an array of shape (n,) or (n, width), read row by row into `out`; `shape` receives its shape.
bool read_integer_table(PyObject* values, std::size_t n, unsigned limit, const char* what,
                        std::vector<std::uint16_t>& out, std::vector<Py_ssize_t>& shape);

// A float32 buffer of shape (n, columns) with any strides, held in `buffer` for reading.
std::optional<LogitsView> read_logits(PyObject* values, std::size_t n, Py_ssize_t columns, BufferView& buffer);

// Copies a 1-D array-like of n booleans: a buffer of NumPy bools, or a sequence of bools.
bool read_mask(PyObject* values, std::size_t n, std::vector<std::uint8_t>& out);

// Network inputs of shape (k, 64, 106), float32 or uint8, with any strides (k may be 0), held in `buffer` for
// reading.  TypeError for anything else, ValueError for another shape; `what` names the argument in the messages.
std::optional<InputsView> read_inputs(PyObject* values, const char* what, BufferView& buffer);

// Copies one game's network input, a float32 or uint8 buffer of shape (64, 106) with any strides, as InputValues
// bytes: 0 and 1 as they are, any other value as 2.  TypeError for anything else, ValueError for another shape;
// `what` names the argument in the messages.
bool read_input(PyObject* values, const char* what, std::vector<std::uint8_t>& out);

}  // namespace kelvarn
