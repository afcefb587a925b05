// What a caller needs to read the batch's arrays without working anything out again: the layout of the network
// input (LAYOUT, rows_of), of the action indices (index_squares and the constants), the outcomes' names, and what
// each move wins as its player's own input shows it (move_gains).  Every value comes from the core.
#include "batch/facts.h"

#include <array>
#include <vector>

#include "actions/action_space.h"
#include "batch/arrays.h"
#include "observation/input.h"
#include "observation/move_gains.h"
#include "python/interpreter.h"
#include "python/module_once.h"
#include "python/ref.h"
#include "rules/outcome.h"

namespace kelvarn {
namespace {

// ---- The input's layout -------------------------------------------------------------------------------------

PyStructSequence_Field layout_fields[] = {
    {"rows", "64: one row per square, oriented to the frame's mover (rows_of)."},
    {"columns", "106: the frames' planes, then the castling columns."},
    {"frames", "8: the frames, oldest first; the oldest is repeated in front while fewer are held."},
    {"planes", "13: the planes of a frame; frame j is columns planes * j to planes * (j + 1) - 1."},
    {"newest_frame", "91: the column where the newest frame starts."},
    {"own_pieces", "range(0, 6): the planes of the viewer's pieces within a frame, pawn to king."},
    {"opponent_pieces", "range(6, 12): the planes of the other side's pieces where the viewer sees them."},
    {"unseen_plane", "12: the plane of squares the viewer does not see."},
    {"castling_columns", "range(104, 106): two columns alike, holding the castling rights of the side to move."},
    {"castling_rows", "(0, 1): the rows of the castling columns that hold the king-side and queen-side right."},
    {"black_mirror", "56: the row of square s (a1 = 0) is s in White's view and s ^ 56 in Black's."},
    {nullptr, nullptr},
};

// The last member is the number of fields visible as tuple items; the minus one leaves out the
// null entry that ends layout_fields, so the 11 named fields are both attributes and items.
PyStructSequence_Desc layout_description = {
    "kelvarn_batch.InputLayout",
    "The layout of one game's network input, (rows, columns) = INPUT_SHAPE.",
    layout_fields,
    static_cast<int>(std::size(layout_fields)) - 1,
};

PyObject* make_layout_type() { return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&layout_description)); }

// Calls Python's own range type, so `stop` is excluded: python_range(0, 6) covers planes 0 to 5.
Ref python_range(long start, long stop) {
  return Ref(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "ll", start, stop));
}

Ref int_pair(long first, long second) { return Ref(Py_BuildValue("(ll)", first, second)); }

// Builds the LAYOUT object from the core's constants. `values` must follow the order of
// layout_fields, because item i is stored under field i's name.
Ref make_layout() {
  PyObject* type = made_once<make_layout_type>();
  if (!type) return Ref();
  Ref layout(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
  if (!layout) return Ref();
  Ref values[] = {
      Ref(PyLong_FromLong(InputRows)),
      Ref(PyLong_FromLong(InputColumns)),
      Ref(PyLong_FromLong(InputFrames)),
      Ref(PyLong_FromLong(FramePlanes)),
      Ref(PyLong_FromLong(NewestFrameColumn)),
      python_range(OwnPiecePlanes, OwnPiecePlanes + PieceKinds),
      python_range(OpponentPiecePlanes, OpponentPiecePlanes + PieceKinds),
      Ref(PyLong_FromLong(HiddenPlane)),
      python_range(CastlingColumn, CastlingColumn + CastlingColumns),
      int_pair(KingSideRow, QueenSideRow),
      Ref(PyLong_FromLong(BlackMirror)),
  };
  // Compares the counts only: a field added on one side alone fails to compile, but two values
  // swapped would still build and be published under each other's names.
  static_assert(std::size(values) == std::size(layout_fields) - 1);
  for (std::size_t field = 0; field < std::size(values); ++field) {
    if (!values[field]) return Ref();
    // PyStructSequence_SetItem takes over the reference, hence release(); keeping it in the Ref as
    // well would drop it twice.
    PyStructSequence_SetItem(layout.get(), static_cast<Py_ssize_t>(field), values[field].release());
  }
  return layout;
}

// ---- Constants ----------------------------------------------------------------------------------------------

Ref promotion_letters() {
  Ref letters(PyTuple_New(static_cast<Py_ssize_t>(PromotionOrder.size())));
  if (!letters) return Ref();
  for (std::size_t k = 0; k < PromotionOrder.size(); ++k) {
    // Squares 0 and 8 only fill the first four characters of the move text; the promotion letter
    // is the fifth, chars[4]. Taking it from move_text keeps PROMOTIONS in step with the letters
    // the core writes, in the order of PromotionOrder.
    const MoveText text = move_text({0, 8, PromotionOrder[k]});
    PyObject* letter = PyUnicode_FromStringAndSize(&text.chars[4], 1);
    if (!letter) return Ref();
    PyTuple_SET_ITEM(letters.get(), static_cast<Py_ssize_t>(k), letter);
  }
  return letters;
}

// The position in the tuple is the outcome's code, so OUTCOME_NAMES[code] names a value read from
// GameBatch.outcome.
Ref outcome_names() {
  Ref names(PyTuple_New(OutcomeCount));
  if (!names) return Ref();
  for (int code = 0; code < OutcomeCount; ++code) {
    const std::string_view name = OutcomeNames[static_cast<std::size_t>(code)];
    // A string_view need not end in a null character, so its size is passed along.
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) return Ref();
    PyTuple_SET_ITEM(names.get(), code, text);
  }
  return names;
}

// A one-dimensional integer array-like of any length with values below `limit`, copied.
bool read_index_list(PyObject* values, unsigned limit, const char* what, std::vector<std::uint16_t>& out) {
  // The length is asked for first because read_integers needs the expected count. Whatever error
  // `len` raised, for an int such as 5 for instance, is replaced by a TypeError that names the
  // argument and its type.
  const Py_ssize_t length = PyObject_Length(values);
  if (length < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a 1-D integer array or a sequence of ints, not %.200s", what,
                 Py_TYPE(values)->tp_name);
    return false;
  }
  return read_integers(values, static_cast<std::size_t>(length), limit, what, out);
}

}  // namespace

// ---- Functions ----------------------------------------------------------------------------------------------

PyObject* rows_of(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"squares", "white", nullptr};
  PyObject* squares = nullptr;
  int white = 0;  // any truth value, so that an element of GameBatch.turn serves as it is
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op:rows_of", const_cast<char**>(keywords), &squares, &white)) {
    return nullptr;
  }
  std::vector<std::uint16_t> read;
  if (!read_index_list(squares, 64, "squares", read)) return nullptr;
  BufferView view;
  // The element type named here must match the int64_t pointer below, which writes straight into
  // the array's memory. An empty `squares` gives an empty array.
  Ref rows = new_array({static_cast<Py_ssize_t>(read.size())}, "int64", false, view);
  if (!rows) return nullptr;
  const Side viewer = white ? White : Black;
  auto* out = static_cast<std::int64_t*>(view.data());
  // For Black the row is the square with its rank mirrored: square 4 (e1) becomes 4 ^ 56 = 60, and
  // 60 becomes 4 again. For White it stays 4.
  for (std::size_t i = 0; i < read.size(); ++i) out[i] = oriented(read[i], viewer);
  return rows.release();
}

// Published to Python as `index_squares`; the C++ name differs because the core's index_squares,
// called below, already has that one. It is a METH_O function, so `indices` is the argument itself
// and not a tuple.
PyObject* squares_of_indices(PyObject*, PyObject* indices) {
  std::vector<std::uint16_t> read;
  if (!read_index_list(indices, ActionCount, "indices", read)) return nullptr;
  const auto n = static_cast<Py_ssize_t>(read.size());
  BufferView from_view, to_view, promotion_view;
  Ref from = new_array({n}, "int64", false, from_view);
  if (!from) return nullptr;
  Ref to = new_array({n}, "int64", false, to_view);
  if (!to) return nullptr;
  Ref promotion = new_array({n}, "int64", false, promotion_view);
  if (!promotion) return nullptr;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const IndexSquares squares = index_squares(read[i]);
    static_cast<std::int64_t*>(from_view.data())[i] = squares.from;
    static_cast<std::int64_t*>(to_view.data())[i] = squares.to;
    static_cast<std::int64_t*>(promotion_view.data())[i] = squares.promotion;
  }
  // PyTuple_Pack takes references of its own, so the three Refs keep theirs and drop them on
  // return; release() here would leak the arrays.
  return PyTuple_Pack(3, from.get(), to.get(), promotion.get());
}

// Reads k inputs and writes one row of ActionCount gains for each, into a new array or into `out`,
// and returns whichever was written.
PyObject* move_gains(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"observations", "out", nullptr};
  PyObject* observations = nullptr;
  PyObject* out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:move_gains", const_cast<char**>(keywords), &observations,
                                   &out)) {
    return nullptr;
  }
  BufferView input_buffer;
  const std::optional<InputsView> inputs = read_inputs(observations, "observations", input_buffer);
  if (!inputs) return nullptr;
  const auto k = static_cast<Py_ssize_t>(inputs->count);
  BufferView out_view;
  Ref result;
  // A given `out` has to be int32 of shape (k, ActionCount) exactly. If it is refused, or the new
  // array cannot be made, `result` stays empty and the check below returns the pending exception.
  if (out == Py_None) {
    result = new_array({k, ActionCount}, "int32", false, out_view);
  } else if (acquire_output(out, "out", {Element::Int32}, {k, ActionCount}, out_view)) {
    result = Ref::borrow(out);
  }
  if (!result) return nullptr;
  auto* gains = static_cast<unsigned char*>(out_view.data());
  // The loop works on pointers and counts taken beforehand and must touch no Python object.
  // `gains` is a byte pointer, so the offset is in bytes: with 4352 actions of 4 bytes, row 2
  // starts at 2 * 17408 = 34816.
  without_interpreter([&] {
    for (std::size_t i = 0; i < inputs->count; ++i) {
      write_move_gains(*inputs, i, gains + i * ActionCount * sizeof(std::int32_t));
    }
  });
  return result.release();
}

PyObject* frame_keys(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"observations", "frame", nullptr};
  PyObject* observations = nullptr;
  // The newest frame is the last one, 7 of 0 to 7, since frames are held oldest first.
  int frame = InputFrames - 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i:frame_keys", const_cast<char**>(keywords), &observations,
                                   &frame)) {
    return nullptr;
  }
  // Checked before the observations are read, since `frame` goes on to input_frame_key as it is;
  // negative numbers do not count from the end as Python indices do.
  if (frame < 0 || frame >= InputFrames) {
    PyErr_Format(PyExc_ValueError, "frame must be from 0 to %d, not %d", InputFrames - 1, frame);
    return nullptr;
  }
  BufferView input_buffer;
  const std::optional<InputsView> inputs = read_inputs(observations, "observations", input_buffer);
  if (!inputs) return nullptr;
  BufferView out_view;
  Ref result = new_array({static_cast<Py_ssize_t>(inputs->count)}, "uint64", false, out_view);
  if (!result) return nullptr;
  auto* keys = static_cast<std::uint64_t*>(out_view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < inputs->count; ++i) keys[i] = input_frame_key(*inputs, i, frame);
  });
  return result.release();
}

// Stops at the first step that fails. The constants are created here, while the four functions are
// already in the module through its method table and are only listed by name, so each name must be
// the Python one: `index_squares`, not squares_of_indices.
bool add_facts(Exports& exports) {
  return exports.object("LAYOUT", make_layout()) && exports.integer("NULL_ACTION", NullAction) &&
         exports.integer("FROM_TO_ACTIONS", FromToActions) && exports.object("PROMOTIONS", promotion_letters()) &&
         exports.integer("KING_GAIN", KingGain) && exports.object("OUTCOME_NAMES", outcome_names()) &&
         exports.name("rows_of") && exports.name("index_squares") && exports.name("move_gains") &&
         exports.name("frame_keys");
}

}  // namespace kelvarn
