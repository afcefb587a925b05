/*
 * Turns Python arguments into C++ values and views, and prepares NumPy arrays and caller-supplied
 * buffers for results. Integers and masks may come as a buffer, read by its strides, or as a plain
 * sequence, read item by item from a tuple; both routes fill the same kind of vector. Element type
 * and shape are checked before any element is read. Failure is reported as false, an empty
 * optional or an empty Ref, with a Python exception set. The logits and inputs views point into
 * memory held by the caller's BufferView, which must therefore outlast them.
 */
#include "batch/arrays.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "observation/input.h"
#include "python/import.h"

namespace kelvarn {
namespace {

constexpr char NumpyName[] = "numpy";

// One element of a buffer as the struct module writes it: an optional byte-order mark and one letter.
struct ElementFormat {
  char letter = 0;  // 0 when the format is not a single element
  // True when the element's bytes run opposite to the machine's order.
  bool swapped = false;
};

// On a little-endian machine ">i" gives 'i' with swapped set, while "i", "=i" and "<i" give it
// unset. A format with more than one letter, such as a structured record, yields letter 0, which
// fails the type tests that follow.
ElementFormat element_format(const char* format) {
  if (!format) return {'B', false};  // a buffer without a format holds unsigned bytes
  char order = '@';
  // strchr also finds the terminating zero of its list, so without the first test an empty format
  // would be stepped past its end.
  if (*format && std::strchr("@=<>!", *format)) order = *format++;
  if (format[0] == '\0' || format[1] != '\0') return {};
  const bool big = order == '>' || order == '!';
  const bool little = order == '<';
  const bool native_big = std::endian::native == std::endian::big;
  return {format[0], (big && !native_big) || (little && native_big)};
}

// The test for letter 0 is needed because strchr would match it with the end of the list and call
// an unreadable format an integer. The letter settles the sign alone; the width comes from the
// buffer's itemsize.
bool is_signed_integer(char letter) { return letter && std::strchr("bhilqn", letter); }
bool is_unsigned_integer(char letter) { return letter && std::strchr("BHILQN", letter); }

std::string shape_text(const Py_ssize_t* shape, Py_ssize_t ndim) {
  std::string text = "(";
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // Written as Python writes a tuple: one dimension of 3 gives "(3,)", two give "(3, 4)" and none
  // gives "()".
  if (ndim == 1) text += ",";
  return text + ")";
}

// Replaces an ordinary exception with the module's TypeError; others pass through.
bool refuse_type(const char* message, PyObject* object) {
  if (PyErr_Occurred()) {
    if (passes_through()) return false;
    PyErr_Clear();
  }
  // The message must contain one string conversion, which the type name fills.
  PyErr_Format(PyExc_TypeError, message, Py_TYPE(object)->tp_name);
  return false;
}

bool refuse_length(const char* what, std::size_t n, Py_ssize_t length) {
  PyErr_Format(PyExc_ValueError, "%s must have length %zu, one per game, not %zd", what, n, length);
  return false;
}

bool refuse_range(const char* what, unsigned limit) {
  // The limit itself is excluded, so a limit of 64 is reported as "from 0 to 63".
  PyErr_Format(PyExc_ValueError, "%s must be from 0 to %u", what, limit - 1);
  return false;
}

// The element at `offset` bytes into a buffer of integers, widened to 64 bits with its sign.
std::int64_t integer_at(const Py_buffer& view, Py_ssize_t offset, bool is_signed, bool swapped) {
  const char* item = static_cast<const char*>(view.buf) + offset;
  const auto size = static_cast<std::size_t>(view.itemsize);
  unsigned char bytes[8] = {};
  // The copy holds at most eight bytes, so the caller must have checked itemsize first, as
  // read_integer_buffer does. Going through memcpy also allows items that are not aligned.
  std::memcpy(bytes, item, size);
  std::uint64_t value = 0;
  for (std::size_t b = 0; b < size; ++b) {
    // How many bytes up from the least significant this one counts. On a little-endian machine the
    // bytes 01 02 give 0x0201 = 513 in native order, and 0x0102 = 258 when swapped.
    const std::size_t significance = std::endian::native == std::endian::little ? (swapped ? size - 1 - b : b)
                                                                                 : (swapped ? b : size - 1 - b);
    value |= static_cast<std::uint64_t>(bytes[b]) << (8 * significance);
  }
  // Fills the upper bytes with the sign: a one-byte 0xFF is first 255, has bit 7 set, and becomes
  // -1. Eight-byte values are left out since they have no upper bytes, and a shift by 64 would be
  // undefined.
  if (is_signed && size < 8 && ((value >> (8 * size - 1)) & 1)) value |= ~std::uint64_t{0} << (8 * size);
  if (!is_signed && size == 8 && (value >> 63)) return -1;  // beyond every limit, like a negative value
  return static_cast<std::int64_t>(value);
}

// The steps between elements of a 1-D or 2-D buffer, C-contiguous when the exporter leaves them out.
std::array<Py_ssize_t, 2> strides_of(const Py_buffer& view) {
  // Strides are in bytes and may be negative, as in a reversed array, where buf still points at
  // the first element.
  if (view.strides) return {view.strides[0], view.ndim > 1 ? view.strides[1] : 0};
  // For shape (5, 3) with 4-byte items the steps are 12 and 4. For one dimension the first entry
  // is the item size, and the second is of no account.
  return {view.ndim > 1 ? view.shape[1] * view.itemsize : view.itemsize, view.itemsize};
}

// Copies `count` contiguous values of the machine's own type `Value`, each in [0, limit).
template <typename Value>
bool read_native(const unsigned char* items, std::size_t count, unsigned limit, const char* what,
                 std::vector<std::uint16_t>& out) {
  // `out` must already hold `count` elements. The first bad value stops the copy, leaving the
  // earlier ones written.
  for (std::size_t i = 0; i < count; ++i) {
    Value value;
    std::memcpy(&value, items + i * sizeof(Value), sizeof value);
    // The comparison is made in 64 bits before narrowing, so a large value cannot wrap into range.
    // The narrowing itself keeps the value as long as limit is at most 65536.
    if (value < 0 || static_cast<std::uint64_t>(value) >= limit) return refuse_range(what, limit);
    out[i] = static_cast<std::uint16_t>(value);
  }
  return true;
}

// Reads a buffer of integers of shape (n,), or (n, width) when `table`; `shape` receives its shape.
bool read_integer_buffer(PyObject* values, std::size_t n, unsigned limit, const char* what, bool table,
                         std::vector<std::uint16_t>& out, std::vector<Py_ssize_t>& shape) {
  BufferView buffer;
  // This request asks for format and strides but not for write access, so read-only arrays and
  // slices with gaps are accepted.
  if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
    return refuse_type("integer array expected, not %.200s with a buffer that cannot be read", values);
  }
  const Py_buffer& view = buffer.view();
  const ElementFormat format = element_format(view.format);
  const bool is_signed = is_signed_integer(format.letter);
  // The size test keeps integer_at within its eight bytes, and the letter test turns away floats,
  // bools and formats that are not a single element.
  if ((!is_signed && !is_unsigned_integer(format.letter)) ||
      (view.itemsize != 1 && view.itemsize != 2 && view.itemsize != 4 && view.itemsize != 8)) {
    PyErr_Format(PyExc_TypeError, "%s must be integers, not a buffer of format '%s'", what,
                 view.format ? view.format : "B");
    return false;
  }
  // A zero-dimensional array is refused here too, before shape[0] is read.
  if (view.ndim != 1 && !(table && view.ndim == 2)) {
    PyErr_Format(PyExc_ValueError, "%s must be %s, not of shape %s", what,
                 table ? "one- or two-dimensional" : "one-dimensional", shape_text(view.shape, view.ndim).c_str());
    return false;
  }
  if (static_cast<std::size_t>(view.shape[0]) != n) return refuse_length(what, n, view.shape[0]);
  // A table of shape (n, 0) is accepted and leaves `out` empty.
  const std::size_t width = view.ndim == 2 ? static_cast<std::size_t>(view.shape[1]) : 1;
  shape.assign(view.shape, view.shape + view.ndim);
  try {
    out.assign(n * width, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  const std::array<Py_ssize_t, 2> strides = strides_of(view);
  // The arrays a training loop passes every step, contiguous and in the machine's byte order, read directly.
  if (!format.swapped && PyBuffer_IsContiguous(&view, 'C')) {
    const auto* items = static_cast<const unsigned char*>(view.buf);
    const std::size_t count = n * width;
    // The key is the item size, negated for unsigned types: int64 gives 8 and uint16 gives -2.
    // Types without a case, such as int16 or uint8, go on to the general loop below, which applies
    // the same limits.
    switch (view.itemsize * (is_signed ? 1 : -1)) {
      case 8: return read_native<std::int64_t>(items, count, limit, what, out);
      case 4: return read_native<std::int32_t>(items, count, limit, what, out);
      case -8: return read_native<std::uint64_t>(items, count, limit, what, out);
      case -2: return read_native<std::uint16_t>(items, count, limit, what, out);
      default: break;
    }
  }
  // Whatever the strides, the values are stored row after row: with width 3, the element at row 2,
  // column 1 goes to index 2 * 3 + 1 = 7.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < width; ++k) {
      const Py_ssize_t offset = static_cast<Py_ssize_t>(i) * strides[0] + static_cast<Py_ssize_t>(k) * strides[1];
      const std::int64_t value = integer_at(view, offset, is_signed, format.swapped);
      if (value < 0 || value >= static_cast<std::int64_t>(limit)) return refuse_range(what, limit);
      out[i * width + k] = static_cast<std::uint16_t>(value);
    }
  }
  return true;
}

// An int, or an object with __index__ (a NumPy integer); never a bool, which is a flag rather than a number.
bool read_integer_item(PyObject* item, unsigned limit, const char* what, std::uint16_t& out) {
  // bool is a subclass of int and would pass the index test, so it has to be named. A float
  // subclass could define __index__, so floats are named as well.
  if (PyBool_Check(item) || PyFloat_Check(item) || !PyIndex_Check(item)) {
    PyErr_Format(PyExc_TypeError, "%s must be integers, not %.200s", what, Py_TYPE(item)->tp_name);
    return false;
  }
  // This may run Python code, which can raise anything. Exceptions that passes_through() picks out
  // are kept; others become the TypeError below.
  Ref number(PyNumber_Index(item));
  if (!number) {
    if (passes_through()) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be integers, not %.200s", what, Py_TYPE(item)->tp_name);
    return false;
  }
  int overflow = 0;
  // An int too large for 64 bits sets `overflow` and returns -1 without an exception, so it is
  // reported as out of range like any other bad value. A plain -1 returns the same number, which
  // is why the error state is asked as well.
  const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || value < 0 || value >= static_cast<long long>(limit)) return refuse_range(what, limit);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The items of any sequence but text, as a tuple: a copy of a list, so that the items stay alive and in place
// whatever the code they call (an __index__) or another thread does to the list meanwhile.
Ref sequence_items(PyObject* values, const char* what) {
  // Text is a sequence of one-character strings, so it is named here to be refused as a whole
  // rather than at its first character.
  if (PyUnicode_Check(values) || !PySequence_Check(values)) {
    PyErr_Format(PyExc_TypeError, "%s must be a 1-D array or a sequence, not %.200s", what, Py_TYPE(values)->tp_name);
    return Ref();
  }
  // Building the tuple iterates over the object and may fail in its own code; the caller then gets
  // an empty Ref with an exception set.
  Ref items(PySequence_Tuple(values));
  if (!items && !passes_through()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a 1-D array or a sequence, not %.200s", what, Py_TYPE(values)->tp_name);
  }
  return items;
}

}  // namespace

namespace {

const char* element_name(Element element) {
  switch (element) {
    case Element::Float32: return "float32";
    case Element::UInt8: return "uint8";
    case Element::Bool: return "bool";
    case Element::UInt16: return "uint16";
    case Element::Int32: return "int32";
  }
  return "";
}

// Whether a buffer's elements are of that kind, in native byte order.
bool holds(const Py_buffer& view, Element element) {
  const ElementFormat format = element_format(view.format);
  if (format.swapped) return false;
  // Width is tested along with the letter because a letter's size depends on the platform and the
  // byte-order mark. Both 'i' and 'l' pass as int32 where they are 4 bytes wide. No conversion
  // takes place: a float64 buffer is not a float32 one.
  switch (element) {
    case Element::Float32: return format.letter == 'f' && view.itemsize == 4;
    case Element::UInt8: return format.letter == 'B' && view.itemsize == 1;
    case Element::Bool: return format.letter == '?' && view.itemsize == 1;
    case Element::UInt16: return is_unsigned_integer(format.letter) && view.itemsize == 2;
    case Element::Int32: return is_signed_integer(format.letter) && view.itemsize == 4;
  }
  return false;
}

// "a float32 array", "a float32 or uint8 array".
std::string kinds_text(std::initializer_list<Element> elements) {
  std::string text = "a ";
  for (const Element element : elements) {
    // The text starts as the two characters "a ", so anything longer already names a kind and
    // needs the joining word.
    if (text.size() > 2) text += " or ";
    text += element_name(element);
  }
  return text + " array";
}

}  // namespace

// Takes hold of the memory first, then checks element kind, shape and contiguity in that order. On
// success the view holds writable memory and the result says which of the allowed kinds it has.
// After a failed check the view may still hold the buffer, until its owner lets it go.
std::optional<Element> acquire_output(PyObject* out, const char* name, std::initializer_list<Element> elements,
                                      std::initializer_list<Py_ssize_t> shape, BufferView& view) {
  const std::string kind = kinds_text(elements);
  if (!PyObject_CheckBuffer(out)) {
    // A torch tensor has no buffer protocol but DLPack, which describes its memory without importing torch.
    if (!DlpackView::offered(out)) {
      PyErr_Format(PyExc_TypeError, "%s must be %s (a buffer or a CPU tensor), not %.200s", name, kind.c_str(),
                   Py_TYPE(out)->tp_name);
      return std::nullopt;
    }
    if (!view.acquire_dlpack(out, name)) return std::nullopt;
  } else if (!view.acquire(out, PyBUF_RECORDS)) {
    if (passes_through()) return std::nullopt;
    PyErr_Clear();
    // Ask again without writing, to tell a read-only buffer from one that cannot be exported at all.
    BufferView readable;
    if (readable.acquire(out, PyBUF_RECORDS_RO) && readable.view().readonly) {
      PyErr_Format(PyExc_ValueError, "%s must be writable", name);
      return std::nullopt;
    }
    // The second request can fail with an exception of its own, which is either passed on or
    // cleared to make way for the TypeError.
    if (PyErr_Occurred() && passes_through()) return std::nullopt;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a writable buffer, and %.200s could not give one", name,
                 Py_TYPE(out)->tp_name);
    return std::nullopt;
  }
  const Py_buffer& v = view.view();
  std::optional<Element> found;
  for (const Element element : elements) {
    // The first kind in the caller's list that fits is the one returned.
    if (!found && holds(v, element)) found = element;
  }
  if (!found) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not a buffer of format '%s'", name, kind.c_str(),
                 v.format ? v.format : "B");
    return std::nullopt;
  }
  // The number of dimensions is compared first, and the loop stops as soon as the shapes differ,
  // so no entry past the end of v.shape is read.
  bool same_shape = v.ndim == static_cast<Py_ssize_t>(shape.size());
  for (std::size_t d = 0; same_shape && d < shape.size(); ++d) same_shape = v.shape[d] == shape.begin()[d];
  if (!same_shape) {
    PyErr_Format(PyExc_ValueError, "%s must have shape %s, not %s", name,
                 shape_text(shape.begin(), static_cast<Py_ssize_t>(shape.size())).c_str(),
                 shape_text(v.shape, v.ndim).c_str());
    return std::nullopt;
  }
  // A slice such as every second column of a wider array can have the right shape and still leave
  // gaps between its elements.
  if (!PyBuffer_IsContiguous(&v, 'C')) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
    return std::nullopt;
  }
  return found;
}

// Returns the array with `view` already holding its memory, ready to be filled. Unless `zeroed` is
// set the contents start undefined, so the caller must write each element before Python sees it.
// An empty Ref leaves the exception of the failed step set.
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
    // The tuple takes over the reference to `dim`, so it is not released here. If a later size
    // fails, dropping the tuple frees those already stored; its empty slots do no harm.
    PyTuple_SET_ITEM(dims.get(), d++, dim);
  }
  Ref type(PyUnicode_FromString(dtype));
  if (!type) return Ref();
  PyObject* const arguments[] = {dims.get(), type.get()};
  // The same as calling numpy.zeros(shape, dtype) or numpy.empty(shape, dtype) with both arguments
  // by position.
  Ref array(PyObject_Vectorcall(make.get(), arguments, 2, nullptr));
  if (!array || !view.acquire(array.get(), PyBUF_RECORDS)) return Ref();
  return array;
}

namespace {

// Takes flat sequences: a nested list fails at its first item, since a list has no __index__.
// After a failure `out` may hold part of the values and is not to be used.
bool read_integer_sequence(PyObject* values, std::size_t n, unsigned limit, const char* what,
                           std::vector<std::uint16_t>& out) {
  try {
    out.assign(n, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  Ref items = sequence_items(values, what);
  if (!items) return false;
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  // Checked before the loop because PyTuple_GET_ITEM does no bounds check.
  if (static_cast<std::size_t>(length) != n) return refuse_length(what, n, length);
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_integer_item(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), limit, what, out[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_integers(PyObject* values, std::size_t n, unsigned limit, const char* what, std::vector<std::uint16_t>& out) {
  std::vector<Py_ssize_t> shape;
  // Buffers are tried first, so an array is read from its memory rather than item by item. Bytes
  // objects take this way too, as unsigned 8-bit integers.
  if (PyObject_CheckBuffer(values)) return read_integer_buffer(values, n, limit, what, false, out, shape);
  return read_integer_sequence(values, n, limit, what, out);
}

// As read_integers, but a buffer may also have shape (n, width). The caller learns which it was
// from `shape`, which has one or two entries, and finds the values in `out` row after row.
bool read_integer_table(PyObject* values, std::size_t n, unsigned limit, const char* what,
                        std::vector<std::uint16_t>& out, std::vector<Py_ssize_t>& shape) {
  if (PyObject_CheckBuffer(values)) return read_integer_buffer(values, n, limit, what, true, out, shape);
  // A sequence always counts as one-dimensional, so its shape is (n,).
  shape.assign(1, static_cast<Py_ssize_t>(n));
  return read_integer_sequence(values, n, limit, what, out);
}

std::optional<LogitsView> read_logits(PyObject* values, std::size_t n, Py_ssize_t columns, BufferView& buffer) {
  if (!PyObject_CheckBuffer(values)) {
    PyErr_Format(PyExc_TypeError, "logits must be a float32 array, not %.200s", Py_TYPE(values)->tp_name);
    return std::nullopt;
  }
  if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
    refuse_type("logits must be a float32 array, and %.200s with a buffer that cannot be read", values);
    return std::nullopt;
  }
  const Py_buffer& view = buffer.view();
  if (!holds(view, Element::Float32)) {
    PyErr_Format(PyExc_TypeError, "logits must be a float32 array, not a buffer of format '%s'",
                 view.format ? view.format : "B");
    return std::nullopt;
  }
  // The number of dimensions is tested first, so that shape[1] is not read from a one-dimensional
  // buffer.
  if (view.ndim != 2 || static_cast<std::size_t>(view.shape[0]) != n || view.shape[1] != columns) {
    PyErr_Format(PyExc_ValueError, "logits must have shape (%zu, %zd), not %s", n, columns,
                 shape_text(view.shape, view.ndim).c_str());
    return std::nullopt;
  }
  // Nothing is copied and gaps are allowed: the view carries byte steps for rows and columns, so a
  // slice or a transposed array can be read in place.
  const std::array<Py_ssize_t, 2> strides = strides_of(view);
  return LogitsView{static_cast<const unsigned char*>(view.buf), strides[0], strides[1]};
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
    // The byte order is not looked at, since an element of one byte has none.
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
      // Any nonzero byte counts as true and is stored as 1.
      out[i] = *(static_cast<const unsigned char*>(view.buf) + static_cast<Py_ssize_t>(i) * strides_of(view)[0]) != 0;
    }
    return true;
  }
  Ref items = sequence_items(values, "mask");
  if (!items) return false;
  const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
  if (static_cast<std::size_t>(length) != n) return refuse_length("mask", n, length);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* const item = PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
    // Stricter than the buffer route: the integers 0 and 1 are refused, and so are NumPy's own
    // bool scalars, which are not Python bools.
    if (!PyBool_Check(item)) {
      PyErr_Format(PyExc_TypeError, "mask must be bools, not %.200s", Py_TYPE(item)->tp_name);
      return false;
    }
    // True is a single object, so comparing pointers is enough.
    out[i] = item == Py_True;
  }
  return true;
}

// Describes a stack of k inputs in place, without copying or looking at their values; k may be 0.
std::optional<InputsView> read_inputs(PyObject* values, const char* what, BufferView& buffer) {
  if (!PyObject_CheckBuffer(values)) {
    PyErr_Format(PyExc_TypeError, "%s must be a float32 or uint8 array, not %.200s", what, Py_TYPE(values)->tp_name);
    return std::nullopt;
  }
  if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
    refuse_type("inputs must be a float32 or uint8 array, and %.200s with a buffer that cannot be read", values);
    return std::nullopt;
  }
  const Py_buffer& view = buffer.view();
  const bool floats = holds(view, Element::Float32);
  if (!floats && !holds(view, Element::UInt8)) {
    PyErr_Format(PyExc_TypeError, "%s must be a float32 or uint8 array, not a buffer of format '%s'", what,
                 view.format ? view.format : "B");
    return std::nullopt;
  }
  if (view.ndim != 3 || view.shape[1] != InputRows || view.shape[2] != InputColumns) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (k, %d, %d), not %s", what, InputRows, InputColumns,
                 shape_text(view.shape, view.ndim).c_str());
    return std::nullopt;
  }
  InputsView inputs;
  inputs.data = static_cast<const unsigned char*>(view.buf);
  inputs.type = floats ? InputType::Float32 : InputType::Bytes;
  inputs.count = static_cast<std::size_t>(view.shape[0]);
  // Steps are in bytes. Where the exporter gives none the data is C-contiguous: one item between
  // columns, InputColumns items between rows and InputValues items between inputs.
  inputs.column_stride = view.strides ? view.strides[2] : view.itemsize;
  inputs.row_stride = view.strides ? view.strides[1] : InputColumns * view.itemsize;
  inputs.input_stride = view.strides ? view.strides[0] : InputValues * view.itemsize;
  return inputs;
}

// Copies a single input into bytes, packed row after row, unlike read_inputs, which leaves the
// data where it is.
bool read_input(PyObject* values, const char* what, std::vector<std::uint8_t>& out) {
  if (!PyObject_CheckBuffer(values)) {
    PyErr_Format(PyExc_TypeError, "%s must be a float32 or uint8 array, not %.200s", what, Py_TYPE(values)->tp_name);
    return false;
  }
  BufferView buffer;
  if (!buffer.acquire(values, PyBUF_RECORDS_RO)) {
    return refuse_type("observation must be a float32 or uint8 array, and %.200s with a buffer that cannot be read",
                       values);
  }
  const Py_buffer& view = buffer.view();
  const bool floats = holds(view, Element::Float32);
  if (!floats && !holds(view, Element::UInt8)) {
    PyErr_Format(PyExc_TypeError, "%s must be a float32 or uint8 array, not a buffer of format '%s'", what,
                 view.format ? view.format : "B");
    return false;
  }
  if (view.ndim != 2 || view.shape[0] != InputRows || view.shape[1] != InputColumns) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (%d, %d), not %s", what, InputRows, InputColumns,
                 shape_text(view.shape, view.ndim).c_str());
    return false;
  }
  try {
    out.assign(InputValues, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  // Element by element through memcpy: the buffer need not be aligned for float.
  const std::array<Py_ssize_t, 2> strides = strides_of(view);
  const auto* base = static_cast<const unsigned char*>(view.buf);
  for (int r = 0; r < InputRows; ++r) {
    for (int c = 0; c < InputColumns; ++c) {
      const unsigned char* item = base + r * strides[0] + c * strides[1];
      std::uint8_t& value = out[static_cast<std::size_t>(r * InputColumns + c)];
      if (floats) {
        float x = 0;
        std::memcpy(&x, item, sizeof x);
        // 0 and 1 are kept and everything else becomes 2, so a value that is neither stays
        // recognisable after the copy. 0.5 and -1 give 2, as does NaN, which equals nothing; -0.0
        // equals 0 and gives 0.
        value = x == 0.0f ? 0 : x == 1.0f ? 1 : 2;
      } else {
        // The same mapping for bytes: 0 and 1 stay, and 7 or 255 becomes 2.
        value = std::min<std::uint8_t>(*item, 2);
      }
    }
  }
  return true;
}

}  // namespace kelvarn
