/*
 * Turns a game record into Python data. encode lays the stored frames and the mover's castling
 * rights out as 64 rows of floats and passes them to torch.tensor; board_view gives the current
 * board as eight lists of signed integers. Lists are filled with PyList_SET_ITEM, which takes over
 * a reference, so every slot is given one of its own.
 */
#include "observation/encode.h"

#include <array>
#include <cstring>

#include "module/import.h"
#include "module/ref.h"

namespace kelvarn {
namespace {

constexpr char TorchName[] = "torch";
constexpr int InputFrames = 8;
constexpr int InputColumns = InputFrames * FramePlanes + 2;  // 106

// Most values are exactly 0.0 or 1.0; those share two float objects per call.
struct SharedFloats {
  // Either may be null when allocation fails, so input_rows tests both before anything uses them.
  Ref zero{PyFloat_FromDouble(0.0)};
  Ref one{PyFloat_FromDouble(1.0)};

  PyObject* make(float value) const {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) return Py_NewRef(zero.get());  // +0.0 only: -0.0 keeps its sign
    if (value == 1.0f) return Py_NewRef(one.get());
    return PyFloat_FromDouble(value);
  }
};

// One of the eight frames of the input: the caller's exact values, or the codes of a frame made from a position.
struct InputFrame {
  // Not owned here. When null, packed holds the frame instead.
  const ExactFrame* exact = nullptr;
  PackedFrame packed;
};

// Fills columns 13 * frame .. 13 * frame + 12 of one row.  False only when a float cannot be made.
bool fill_frame_columns(PyObject* row, int column, const InputFrame& frame, int r, const SharedFloats& floats) {
  if (const ExactFrame* exact = frame.exact) {
    for (int p = 0; p < FramePlanes; ++p) {
      PyObject* value = floats.make((*exact)[static_cast<std::size_t>(r * FramePlanes + p)]);
      if (!value) return false;
      PyList_SET_ITEM(row, column + p, value);
    }
    return true;
  }
  // Code n sets column n - 1 of the frame: code 3 puts 1.0 in column + 2 and 0.0 in the other
  // twelve. A code of 0 would leave all thirteen at 0.0.
  const int code = frame.packed.code(r);
  for (int p = 0; p < FramePlanes; ++p) {
    PyList_SET_ITEM(row, column + p, Py_NewRef(code == p + 1 ? floats.one.get() : floats.zero.get()));
  }
  return true;
}

// The 64 rows; while fewer than eight frames are held, the oldest fills the front.
PyObject* input_rows(const GameRecord& record) {
  SharedFloats floats;
  if (!floats.zero || !floats.one) return nullptr;
  const History& history = record.history;
  std::array<InputFrame, InputFrames> frames{};
  // With three frames held, padding is 5: j = 0 to 5 all use frame 0, j = 6 uses frame 1 and j = 7
  // the newest, frame 2.
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    InputFrame& frame = frames[static_cast<std::size_t>(j)];
    if (j > 0 && source == 0) {
      frame = frames[0];  // a copy of the oldest frame, already worked out
      continue;
    }
    frame.exact = history.exact(source);
    if (!frame.exact) frame.packed = history.packed(source);
  }

  const std::uint8_t rights = record.position.castling[record.position.side_to_move];
  // Borrowed from floats, which outlives the loop below; each use takes a new reference.
  PyObject* const king_side = rights & KingSide ? floats.one.get() : floats.zero.get();
  PyObject* const queen_side = rights & QueenSide ? floats.one.get() : floats.zero.get();

  Ref rows(PyList_New(64));
  if (!rows) return nullptr;
  for (int r = 0; r < 64; ++r) {
    Ref row(PyList_New(InputColumns));
    // An early return frees the rows built so far, since a list may be destroyed with slots still
    // unset.
    if (!row) return nullptr;
    for (int j = 0; j < InputFrames; ++j) {
      if (!fill_frame_columns(row.get(), j * FramePlanes, frames[static_cast<std::size_t>(j)], r, floats)) {
        return nullptr;
      }
    }
    // Row 0 carries the king-side right and row 1 the queen-side right, each in both of the last
    // two columns; the other 62 rows hold 0.0 there.
    PyObject* const flag = r == 0 ? king_side : r == 1 ? queen_side : floats.zero.get();
    PyList_SET_ITEM(row.get(), InputColumns - 2, Py_NewRef(flag));
    PyList_SET_ITEM(row.get(), InputColumns - 1, Py_NewRef(flag));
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
    // Whatever the import raised is dropped, so the caller sees ValueError and not ImportError.
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "torch is required for encode()");
    return nullptr;
  }
  Ref tensor(PyObject_GetAttrString(torch.get(), "tensor"));
  if (!tensor) return nullptr;
  Ref keywords(PyDict_New());
  if (!keywords) return nullptr;
  Ref float32(PyObject_GetAttrString(torch.get(), "float32"));
  // Without an explicit dtype, torch would use its default float type, which a program can change.
  if (!float32 || PyDict_SetItemString(keywords.get(), "dtype", float32.get()) < 0) return nullptr;
  Ref arguments(PyTuple_Pack(1, rows.get()));
  if (!arguments) return nullptr;
  return PyObject_Call(tensor.get(), arguments.get(), keywords.get());
}

// Shows the whole position, with no visibility applied and the same orientation whichever side is
// to move.
PyObject* board_view(const GameRecord& record) {
  const Position& position = record.position;
  Ref rows(PyList_New(8));
  if (!rows) return nullptr;
  for (int r = 0; r < 8; ++r) {
    Ref row(PyList_New(8));
    if (!row) return nullptr;
    for (int file = 0; file < 8; ++file) {
      // Row 0 is the far rank, index 7, and row 7 is rank index 0.
      const Square s = make_square(file, 7 - r);
      long code = 0;
      if (contains(position.occupied, s)) {
        // Adding 1 keeps the lowest kind apart from the 0 of an empty square; kind 3 gives 4 for
        // White and -4 for Black.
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
