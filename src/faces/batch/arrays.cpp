#include "batch/arrays.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "python/import.h"

namespace kelvarn {
namespace {

constexpr char NumpyName[] = "numpy";

// One element of a buffer as the struct module writes it: an optional byte-order mark and one letter.
struct ElementFormat {
  char letter = 0;  // 0 when the format is not a single element
  bool swapped = false;
};

ElementFormat element_format(const char* format) {
  if (!format) return {'B', false};  // a buffer without a format holds unsigned bytes
  char order = '@';
  if (*format && std::strchr("@=<>!", *format)) order = *format++;
  if (format[0] == '\0' || format[1] != '\0') return {};
  const bool big = order == '>' || order == '!';
  const bool little = order == '<';
  const bool native_big = std::endian::native == std::endian::big;
  return {format[0], (big && !native_big) || (little && native_big)};
}

bool is_signed_integer(char letter) { return letter && std::strchr("bhilqn", letter); }
bool is_unsigned_integer(char letter) { return letter && std::strchr("BHILQN", letter); }

std::string shape_text(const Py_ssize_t* shape, Py_ssize_t ndim) {
  std::string text = "(";
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (ndim == 1) text += ",";
  return text + ")";
}

// Replaces an ordinary exception with the module's TypeError; others pass through.
bool refuse_type(const char* message, PyObject* object) {
  if (PyErr_Occurred()) {
    if (passes_through()) return false;
    PyErr_Clear();
  }
  PyErr_Format(PyExc_TypeError, message, Py_TYPE(object)->tp_name);
  return false;
}

bool refuse_length(const char* what, std::size_t n, Py_ssize_t length) {
  PyErr_Format(PyExc_ValueError, "%s must have length %zu, one per game, not %zd", what, n, length);
  return false;
}

bool refuse_range(const char* what, unsigned limit) {
  PyErr_Format(PyExc_ValueError, "%s must be from 0 to %u", what, limit - 1);
  return false;
}

// The step between the elements of a 1-D buffer.  An exporter may leave the strides out (ctypes arrays do), and
// its buffer is then C-contiguous: one item after another.
Py_ssize_t stride_of(const Py_buffer& view) { return view.strides ? view.strides[0] : view.itemsize; }

// Element i of a 1-D buffer of integers, widened to 64 bits with its sign.
std::int64_t integer_at(const Py_buffer& view, Py_ssize_t i, bool is_signed, bool swapped) {
  const char* item = static_cast<const char*>(view.buf) + i * stride_of(view);
  const auto size = static_cast<std::size_t>(view.itemsize);
  unsigned char bytes[8] = {};
  std::memcpy(bytes, item, size);
  std::uint64_t value = 0;
  for (std::size_t b = 0; b < size; ++b) {
    const std::size_t significance = std::endian::native == std::endian::little ? (swapped ? size - 1 - b : b)
                                                                                 : (swapped ? b : size - 1 - b);
    value |= static_cast<std::uint64_t>(bytes[b]) << (8 * significance);
  }
  if (is_signed && size < 8 && ((value >> (8 * size - 1)) & 1)) value |= ~std::uint64_t{0} << (8 * size);
  if (!is_signed && size == 8 && (value >> 63)) return -1;  // beyond every limit, like a negative value
  return static_cast<std::int64_t>(value);
}

bool read_integer_buffer(PyObject* values, std::size_t n, unsigned limit, const char* what,
                         std::vector<std::uint16_t>& out) {
  BufferView buffer;
  if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
    return refuse_type("integer array expected, not %.200s with a buffer that cannot be read", values);
  }
  const Py_buffer& view = buffer.view();
  const ElementFormat format = element_format(view.format);
  const bool is_signed = is_signed_integer(format.letter);
  if ((!is_signed && !is_unsigned_integer(format.letter)) ||
      (view.itemsize != 1 && view.itemsize != 2 && view.itemsize != 4 && view.itemsize != 8)) {
    PyErr_Format(PyExc_TypeError, "%s must be integers, not a buffer of format '%s'", what,
                 view.format ? view.format : "B");
    return false;
  }
  if (view.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not of shape %s", what,
                 shape_text(view.shape, view.ndim).c_str());
    return false;
  }
  if (static_cast<std::size_t>(view.shape[0]) != n) return refuse_length(what, n, view.shape[0]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t value = integer_at(view, static_cast<Py_ssize_t>(i), is_signed, format.swapped);
    if (value < 0 || value >= static_cast<std::int64_t>(limit)) return refuse_range(what, limit);
    out[i] = static_cast<std::uint16_t>(value);
  }
  return true;
}

// An int, or an object with __index__ (a NumPy integer); never a bool, which is a flag rather than a number.
bool read_integer_item(PyObject* item, unsigned limit, const char* what, std::uint16_t& out) {
  if (PyBool_Check(item) || PyFloat_Check(item) || !PyIndex_Check(item)) {
    PyErr_Format(PyExc_TypeError, "%s must be integers, not %.200s", what, Py_TYPE(item)->tp_name);
    return false;
  }
  Ref number(PyNumber_Index(item));
  if (!number) {
    if (passes_through()) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be integers, not %.200s", what, Py_TYPE(item)->tp_name);
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || value < 0 || value >= static_cast<long long>(limit)) return refuse_range(what, limit);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The items of any sequence but text, as a tuple: a copy of a list, so that the items stay alive and in place
// whatever the code they call (an __index__) or another thread does to the list meanwhile.
Ref sequence_items(PyObject* values, const char* what) {
  if (PyUnicode_Check(values) || !PySequence_Check(values)) {
    PyErr_Format(PyExc_TypeError, "%s must be a 1-D array or a sequence, not %.200s", what, Py_TYPE(values)->tp_name);
    return Ref();
  }
  Ref items(PySequence_Tuple(values));
  if (!items && !passes_through()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a 1-D array or a sequence, not %.200s", what, Py_TYPE(values)->tp_name);
  }
  return items;
}

}  // namespace

bool acquire_output(PyObject* out, Element element, std::initializer_list<Py_ssize_t> shape, BufferView& view) {
  const bool floats = element == Element::Float32;
  const char* const kind = floats ? "a float32 array" : "a bool array";
  if (!PyObject_CheckBuffer(out)) {
    PyErr_Format(PyExc_TypeError, "out must be %s (a buffer), not %.200s", kind, Py_TYPE(out)->tp_name);
    return false;
  }
  if (!view.acquire(out, PyBUF_RECORDS)) {
    if (passes_through()) return false;
    PyErr_Clear();
    // Ask again without writing, to tell a read-only buffer from one that cannot be exported at all.
    BufferView readable;
    if (readable.acquire(out, PyBUF_RECORDS_RO) && readable.view().readonly) {
      PyErr_SetString(PyExc_ValueError, "out must be writable");
      return false;
    }
    return refuse_type("out must be a writable buffer, and %.200s could not give one", out);
  }
  const Py_buffer& v = view.view();
  const ElementFormat format = element_format(v.format);
  const bool matches = floats ? format.letter == 'f' && !format.swapped && v.itemsize == 4
                              : format.letter == '?' && v.itemsize == 1;
  if (!matches) {
    PyErr_Format(PyExc_TypeError, "out must be %s, not a buffer of format '%s'", kind, v.format ? v.format : "B");
    return false;
  }
  bool same_shape = v.ndim == static_cast<Py_ssize_t>(shape.size());
  for (std::size_t d = 0; same_shape && d < shape.size(); ++d) same_shape = v.shape[d] == shape.begin()[d];
  if (!same_shape) {
    PyErr_Format(PyExc_ValueError, "out must have shape %s, not %s",
                 shape_text(shape.begin(), static_cast<Py_ssize_t>(shape.size())).c_str(),
                 shape_text(v.shape, v.ndim).c_str());
    return false;
  }
  if (!PyBuffer_IsContiguous(&v, 'C')) {
    PyErr_SetString(PyExc_ValueError, "out must be C-contiguous");
    return false;
  }
  return true;
}

Ref new_array(std::initializer_list<Py_ssize_t> shape, const char* dtype, bool zeroed, BufferView& view) {
  Ref numpy(import_module<NumpyName>());
  if (!numpy) return Ref();
  Ref make(PyObject_GetAttrString(numpy.get(), zeroed ? "zeros" : "empty"));
  if (!make) return Ref();
  Ref dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return Ref();
  Py_ssize_t d = 0;
  for (const Py_ssize_t size : shape) {
    PyObject* dim = PyLong_FromSsize_t(size);
    if (!dim) return Ref();
    PyTuple_SET_ITEM(dims.get(), d++, dim);
  }
  Ref type(PyUnicode_FromString(dtype));
  if (!type) return Ref();
  PyObject* const arguments[] = {dims.get(), type.get()};
  Ref array(PyObject_Vectorcall(make.get(), arguments, 2, nullptr));
  if (!array || !view.acquire(array.get(), PyBUF_RECORDS)) return Ref();
  return array;
}

bool read_integers(PyObject* values, std::size_t n, unsigned limit, const char* what, std::vector<std::uint16_t>& out) {
  try {
    out.assign(n, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (PyObject_CheckBuffer(values)) return read_integer_buffer(values, n, limit, what, out);
  Ref items = sequence_items(values, what);
  if (!items) return false;
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  if (static_cast<std::size_t>(length) != n) return refuse_length(what, n, length);
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_integer_item(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), limit, what, out[i])) {
      return false;
    }
  }
  return true;
}

bool read_mask(PyObject* values, std::size_t n, std::vector<std::uint8_t>& out) {
  try {
    out.assign(n, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (PyObject_CheckBuffer(values)) {
    BufferView buffer;
    if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
      return refuse_type("mask must be a bool array, and %.200s with a buffer that cannot be read", values);
    }
    const Py_buffer& view = buffer.view();
    if (element_format(view.format).letter != '?' || view.itemsize != 1) {
      PyErr_Format(PyExc_TypeError, "mask must be bools, not a buffer of format '%s'", view.format ? view.format : "B");
      return false;
    }
    if (view.ndim != 1) {
      PyErr_Format(PyExc_ValueError, "mask must be one-dimensional, not of shape %s",
                   shape_text(view.shape, view.ndim).c_str());
      return false;
    }
    if (static_cast<std::size_t>(view.shape[0]) != n) return refuse_length("mask", n, view.shape[0]);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = *(static_cast<const unsigned char*>(view.buf) + static_cast<Py_ssize_t>(i) * stride_of(view)) != 0;
    }
    return true;
  }
  Ref items = sequence_items(values, "mask");
  if (!items) return false;
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  if (static_cast<std::size_t>(length) != n) return refuse_length("mask", n, length);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* const item = PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
    if (!PyBool_Check(item)) {
      PyErr_Format(PyExc_TypeError, "mask must be bools, not %.200s", Py_TYPE(item)->tp_name);
      return false;
    }
    out[i] = item == Py_True;
  }
  return true;
}

}  // namespace kelvarn
