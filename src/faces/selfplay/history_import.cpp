// Reading caller-supplied history frames: nested 64 x 13 sequences, flat sequences of 832 numbers, or objects whose
// tolist() gives either.
#include <cfloat>
#include <cmath>
#include <new>

#include "selfplay/game.h"
#include "python/errors.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

constexpr const char* FormMessage = "history_tensors entries must be 64x13 tensors or lists";
constexpr const char* LengthMessage = "history_tensors entries must have length 832";
constexpr const char* RowsMessage = "history_tensors entries must have 64 rows";
constexpr const char* ColumnsMessage = "history_tensors entries must have 13 columns";

// Rounds to the nearest float32.  Beyond the float32 range the result is an infinity; the conversion itself would
// be undefined there.
float to_float32(double value) {
  constexpr double largest = FLT_MAX;
  // Halfway between FLT_MAX and the next power of two: from here on, rounding goes to infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isnan(value) || std::fabs(value) <= largest) return static_cast<float>(value);
  const float limit = std::fabs(value) < overflow ? FLT_MAX : INFINITY;
  return value < 0 ? -limit : limit;
}

// A reading that fails leaves no trace: the exception it met is discarded, unless it passes through, and then it
// stays pending and ends the whole import.
bool fail_reading() {
  discard_error();
  return false;
}

// A number is a float, or anything the interpreter converts to one (int, bool, __float__, __index__).
bool read_number(PyObject* item, float& out) {
  double value;
  if (PyFloat_CheckExact(item)) {
    value = PyFloat_AS_DOUBLE(item);
  } else {
    value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) return fail_reading();
  }
  out = to_float32(value);
  return true;
}

// Strings are never read as sequences, at any level.
bool is_sequence(PyObject* object) { return !PyUnicode_Check(object) && PySequence_Check(object); }

// Values are counted in full, but only the first 832 (64 rows of 13) are stored: an entry of the wrong size is
// still read to its end, since a bad value anywhere makes it a different failure.
struct NestedShape {
  Py_ssize_t rows = 0;
  Py_ssize_t first_bad_row = -1;  // the first of rows 0..63 without exactly 13 values
};

bool read_nested(PyObject* entry, ExactFrame& frame, NestedShape& shape) {
  shape = NestedShape{};
  if (!is_sequence(entry)) return false;
  Ref rows(PyObject_GetIter(entry));
  if (!rows) return fail_reading();
  while (Ref row{PyIter_Next(rows.get())}) {
    if (!is_sequence(row.get())) return false;
    Ref values(PyObject_GetIter(row.get()));
    if (!values) return fail_reading();
    Py_ssize_t column = 0;
    while (Ref item{PyIter_Next(values.get())}) {
      float value;
      if (!read_number(item.get(), value)) return false;
      if (shape.rows < 64 && column < FramePlanes) {
        frame[static_cast<std::size_t>(shape.rows * FramePlanes + column)] = value;
      }
      ++column;
    }
    if (PyErr_Occurred()) return fail_reading();
    if (shape.rows < 64 && column != FramePlanes && shape.first_bad_row < 0) shape.first_bad_row = shape.rows;
    ++shape.rows;
  }
  if (PyErr_Occurred()) return fail_reading();
  return true;
}

bool read_flat(PyObject* entry, ExactFrame& frame, Py_ssize_t& length) {
  length = 0;
  if (!is_sequence(entry)) return false;
  Ref values(PyObject_GetIter(entry));
  if (!values) return fail_reading();
  while (Ref item{PyIter_Next(values.get())}) {
    float value;
    if (!read_number(item.get(), value)) return false;
    if (length < FrameValues) frame[static_cast<std::size_t>(length)] = value;
    ++length;
  }
  if (PyErr_Occurred()) return fail_reading();
  return true;
}

bool flatten_matrix(const NestedShape& shape) {
  if (shape.rows != 64) {
    PyErr_SetString(PyExc_ValueError, RowsMessage);
    return false;
  }
  if (shape.first_bad_row >= 0) {
    PyErr_SetString(PyExc_ValueError, ColumnsMessage);
    return false;
  }
  return true;
}

bool validate_flat(Py_ssize_t length) {
  if (length != FrameValues) {
    PyErr_SetString(PyExc_ValueError, LengthMessage);
    return false;
  }
  return true;
}

enum class Reading { Read, NotThisForm };

// Tries the nested reading, then the flat one.  Returns false with an exception set when the entry reads in one
// of the forms but has the wrong size, or when a reading met an exception that passes through.
bool read_direct(PyObject* entry, ExactFrame& frame, Reading& reading) {
  reading = Reading::Read;
  NestedShape shape;
  if (read_nested(entry, frame, shape)) return flatten_matrix(shape);
  if (PyErr_Occurred()) return false;
  Py_ssize_t length;
  if (read_flat(entry, frame, length)) return validate_flat(length);
  if (PyErr_Occurred()) return false;
  reading = Reading::NotThisForm;
  return true;
}

bool read_entry(PyObject* entry, ExactFrame& frame) {
  Reading reading;
  if (!read_direct(entry, frame, reading)) return false;
  if (reading == Reading::Read) return true;

  Ref tolist(PyObject_GetAttrString(entry, "tolist"));
  if (!tolist || !PyCallable_Check(tolist.get())) return replace_error(PyExc_ValueError, FormMessage);
  Ref converted(PyObject_CallNoArgs(tolist.get()));
  if (!converted) return false;
  if (!read_direct(converted.get(), frame, reading)) return false;
  if (reading == Reading::Read) return true;
  PyErr_SetString(PyExc_ValueError, FormMessage);
  return false;
}

}  // namespace

// Every entry is read and checked, but only the newest eight frames are kept, so a long iterable costs no memory.
bool import_history(PyObject* history_tensors, History& history) {
  Ref entries(PyObject_GetIter(history_tensors));
  if (!entries) return false;
  try {
    ExactFrame frame{};
    while (Ref entry{PyIter_Next(entries.get())}) {
      if (!read_entry(entry.get(), frame)) return false;
      history.push_exact(frame);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return !PyErr_Occurred();
}

}  // namespace kelvarn
