/*
 * Builds the two views of a record that Python sees. encode turns the network input into nested
 * lists of floats and hands them to torch.tensor, while board_view makes nested lists of signed
 * piece codes directly from the position.
 */
#include "selfplay/encode.h"

#include <array>
#include <cstring>

#include "game/record.h"
#include "python/errors.h"
#include "python/import.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

constexpr char TorchName[] = "torch";

// Most values are exactly 0.0 or 1.0; those share two float objects per call.
struct SharedFloats {
  // Either is null after a failed allocation, and make does not look, so both must be checked
  // before its first call.
  Ref zero{PyFloat_FromDouble(0.0)};
  Ref one{PyFloat_FromDouble(1.0)};

  PyObject* make(float value) const {
    // Comparing values would not do, since -0.0 == 0.0 holds. The sign bit makes the bits of -0.0
    // nonzero, so it gets a float of its own.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) return Py_NewRef(zero.get());  // +0.0 only: -0.0 keeps its sign
    if (value == 1.0f) return Py_NewRef(one.get());
    return PyFloat_FromDouble(value);
  }
};

// The 64 rows of the input as lists of 106 floats.
PyObject* input_rows(const GameRecord& record) {
  SharedFloats floats;
  if (!floats.zero || !floats.one) return nullptr;
  std::array<float, InputValues> input;
  write_input(record, input.data());

  Ref rows(PyList_New(InputRows));
  if (!rows) return nullptr;
  for (int r = 0; r < InputRows; ++r) {
    Ref row(PyList_New(InputColumns));
    if (!row) return nullptr;
    for (int c = 0; c < InputColumns; ++c) {
      // The input is one flat array stored row by row: row 2, column 3 is value 2 * 106 + 3 = 215.
      PyObject* value = floats.make(input[static_cast<std::size_t>(r * InputColumns + c)]);
      if (!value) return nullptr;
      PyList_SET_ITEM(row.get(), c, value);
    }
    PyList_SET_ITEM(rows.get(), r, row.release());
  }
  return rows.release();
}

}  // namespace

PyObject* encode(const GameRecord& record) {
  Ref rows(input_rows(record));
  if (!rows) return nullptr;
  Ref torch(import_module<TorchName>());
  if (!torch) {
    replace_error(PyExc_ValueError, "torch is required for encode()");
    return nullptr;
  }
  Ref tensor(PyObject_GetAttrString(torch.get(), "tensor"));
  if (!tensor) return nullptr;
  Ref keywords(PyDict_New());
  if (!keywords) return nullptr;
  // Given explicitly, because torch.tensor would otherwise use torch's current default dtype for
  // Python floats.
  Ref float32(PyObject_GetAttrString(torch.get(), "float32"));
  if (!float32 || PyDict_SetItemString(keywords.get(), "dtype", float32.get()) < 0) return nullptr;
  Ref arguments(PyTuple_Pack(1, rows.get()));
  if (!arguments) return nullptr;
  return PyObject_Call(tensor.get(), arguments.get(), keywords.get());
}

PyObject* board_view(const GameRecord& record) {
  const Position& position = record.position;
  Ref rows(PyList_New(8));
  if (!rows) return nullptr;
  for (int r = 0; r < 8; ++r) {
    Ref row(PyList_New(8));
    if (!row) return nullptr;
    for (int file = 0; file < 8; ++file) {
      // Row 0 is rank index 7 (rank 8) and row 7 is rank index 0 (rank 1).
      const Square s = make_square(file, 7 - r);
      long code = 0;
      if (contains(position.occupied, s)) {
        // Adding 1 keeps kind 0 apart from an empty square: it reads 1 for White and -1 for Black.
        code = position.kind_at(s) + 1;
        if (position.side_at(s) == Black) code = -code;
      }
      PyObject* value = PyLong_FromLong(code);
      if (!value) return nullptr;
      PyList_SET_ITEM(row.get(), file, value);
    }
    PyList_SET_ITEM(rows.get(), r, row.release());
  }
  return rows.release();
}

}  // namespace kelvarn
