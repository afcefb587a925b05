// The outputs of a call, each checked against the batch (element type, shape, contiguity, writability) before the
// engine writes anything, and written by one engine call without the interpreter.
#include "batch/outputs.h"

#include <optional>
#include <string>

#include "batch/batch.h"
#include "python/choices.h"
#include "python/interpreter.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

bool take_input(PyObject* out, const char* name, const BatchGames& state, OutputBuffers& buffers) {
  const std::optional<Element> element =
      acquire_output(out, name, {Element::Float32, Element::UInt8}, {games_of(state), InputRows, InputColumns},
                     buffers.input);
  if (!element) return false;
  buffers.outputs.input = buffers.input.data();
  buffers.outputs.input_type = *element == Element::Float32 ? InputType::Float32 : InputType::Bytes;
  return true;
}

bool take_mask(PyObject* out, const char* name, const BatchGames& state, OutputBuffers& buffers) {
  if (!acquire_output(out, name, {Element::Bool}, {games_of(state), ActionCount}, buffers.mask)) return false;
  buffers.outputs.mask = buffers.mask.data();
  return true;
}

// A (codes, counts) pair: (n, MAX_LEGAL_MOVES) uint16 and (n,) int32.
bool take_moves(PyObject* out, const char* name, const BatchGames& state, OutputBuffers& buffers) {
  if (!PyTuple_Check(out) || PyTuple_GET_SIZE(out) != 2) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple (codes, counts) of two arrays, not %.200s", name,
                 Py_TYPE(out)->tp_name);
    return false;
  }
  const std::string codes_name = std::string(name) + "[0]", counts_name = std::string(name) + "[1]";
  if (!acquire_output(PyTuple_GET_ITEM(out, 0), codes_name.c_str(), {Element::UInt16},
                      {games_of(state), static_cast<Py_ssize_t>(MaxLegalMoves)}, buffers.codes) ||
      !acquire_output(PyTuple_GET_ITEM(out, 1), counts_name.c_str(), {Element::Int32}, {games_of(state)},
                      buffers.counts)) {
    return false;
  }
  buffers.outputs.codes = buffers.codes.data();
  buffers.outputs.counts = buffers.counts.data();
  return true;
}

}  // namespace

bool read_view(PyObject* value, View& view) {
  view = View::Game;
  return read_choice(value, "view", {{"game", View::Game}, {"own", View::Own}}, view);
}

bool take_outputs(PyObject* observe, PyObject* mask, PyObject* moves, const BatchGames& state,
                  OutputBuffers& buffers) {
  return (observe == Py_None || take_input(observe, "observe", state, buffers)) &&
         (mask == Py_None || take_mask(mask, "legal_mask", state, buffers)) &&
         (moves == Py_None || take_moves(moves, "legal_moves", state, buffers));
}

PyObject* refuse_bytes(std::size_t game) {
  PyErr_Format(PyExc_ValueError,
               "game %zu holds an imported frame with a value other than 0 and 1, which a uint8 buffer cannot carry",
               game);
  return nullptr;
}

namespace {

// What observe, legal_mask and legal_moves write.
enum class Written { Input, Mask, Moves };

// New arrays for what a call writes, held in `buffers`: float32 inputs, a mask, or (codes, counts), whose rows
// past each count are zero, as the caller's are.
Ref new_outputs(Written what, const BatchGames& state, OutputBuffers& buffers) {
  const Py_ssize_t n = games_of(state);
  switch (what) {
    case Written::Input: {
      Ref array = new_array({n, InputRows, InputColumns}, "float32", false, buffers.input);
      buffers.outputs.input = buffers.input.data();
      return array;
    }
    case Written::Mask: {
      Ref array = new_array({n, ActionCount}, "bool", false, buffers.mask);
      buffers.outputs.mask = buffers.mask.data();
      return array;
    }
    case Written::Moves: {
      Ref codes = new_array({n, static_cast<Py_ssize_t>(MaxLegalMoves)}, "uint16", false, buffers.codes);
      if (!codes) return Ref();
      Ref counts = new_array({n}, "int32", false, buffers.counts);
      if (!counts) return Ref();
      buffers.outputs.codes = buffers.codes.data();
      buffers.outputs.counts = buffers.counts.data();
      return Ref(PyTuple_Pack(2, codes.get(), counts.get()));
    }
  }
  return Ref();
}

// observe, legal_mask and legal_moves: into `out` (returned as given, a pair as a new tuple of its two arrays) or
// into new arrays, by one engine call.  The input also takes the keyword `view`.
PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, Written what) {
  static const char* const out_keywords[] = {"out", nullptr};
  static const char* const input_keywords[] = {"out", "view", nullptr};
  const char* const* keywords = what == Written::Input ? input_keywords : out_keywords;
  PyObject* out = Py_None;
  PyObject* view_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &out, &view_value)) {
    return nullptr;
  }
  OutputBuffers buffers;
  if (!read_view(view_value, buffers.outputs.view)) return nullptr;
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  Ref result;
  if (out == Py_None) {
    result = new_outputs(what, state, buffers);
  } else if (what == Written::Moves) {
    if (take_moves(out, "out", state, buffers)) result.reset(PyTuple_Pack(2, PyTuple_GET_ITEM(out, 0), PyTuple_GET_ITEM(out, 1)));
  } else if (what == Written::Input ? take_input(out, "out", state, buffers) : take_mask(out, "out", state, buffers)) {
    result = Ref::borrow(out);
  }
  if (!result) return nullptr;
  std::size_t refused = NoGame;
  without_interpreter([&] { refused = write_outputs(state, buffers.outputs, *batch.workers); });
  if (refused != NoGame) return refuse_bytes(refused);
  return result.release();
}

}  // namespace

PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O$O:observe", Written::Input);
}
PyObject* legal_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O:legal_mask", Written::Mask);
}
PyObject* legal_moves(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O:legal_moves", Written::Moves);
}

}  // namespace kelvarn
