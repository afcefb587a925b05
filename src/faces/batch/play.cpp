// Playing the games of a batch: the moves read and the outputs checked with the interpreter held, then one engine
// call without it; and the action index of move codes, and one legal index per game sampled from logits.
#include "batch/play.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/outputs.h"
#include "engine/operations.h"
#include "python/interpreter.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

// step and step_index: the moves read, the outputs checked, then one engine call.
template <unsigned Limit, auto Step>
PyObject* play(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* what) {
  static const char* const keywords[] = {what, "observe", "legal_mask", "legal_moves", "view", nullptr};
  PyObject* values = nullptr;
  PyObject *observe_out = Py_None, *mask_out = Py_None, *moves_out = Py_None;
  PyObject* view_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &values, &observe_out,
                                   &mask_out, &moves_out, &view_value)) {
    return nullptr;
  }
  View view = View::Game;
  if (!read_view(view_value, view)) return nullptr;
  GameBatch& batch = as_batch(self);
  ExclusiveBatchAccess access(batch);
  if (!access) return nullptr;
  BatchGames& state = batch.state;
  std::vector<std::uint16_t> moves;
  if (!read_integers(values, state.size(), Limit, what, moves)) return nullptr;
  OutputBuffers buffers;
  buffers.outputs.view = view;
  if (!take_outputs(observe_out, mask_out, moves_out, state, buffers)) return nullptr;
  BufferView status_view;
  Ref statuses = new_array({games_of(state)}, "int8", false, status_view);
  if (!statuses) return nullptr;
  auto* status = static_cast<std::int8_t*>(status_view.data());
  std::size_t refused = NoGame;
  without_interpreter([&] { refused = Step(state, moves.data(), status, buffers.outputs, *batch.workers); });
  if (refused != NoGame) return refuse_bytes(refused);
  return statuses.release();
}

}  // namespace

PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs) {
  return play<MoveCodeLimit, step_codes>(self, args, kwargs, "O|$OOOO:step", "codes");
}

PyObject* step_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return play<ActionCount, step_indices>(self, args, kwargs, "O|$OOOO:step_index", "indices");
}

PyObject* reset(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"mask", nullptr};
  PyObject* values = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:reset", const_cast<char**>(keywords), &values)) return nullptr;
  GameBatch& batch = as_batch(self);
  ExclusiveBatchAccess access(batch);
  if (!access) return nullptr;
  BatchGames& state = batch.state;
  std::vector<std::uint8_t> mask;
  if (values != Py_None && !read_mask(values, state.size(), mask)) return nullptr;
  bool out_of_memory = false;
  without_interpreter([&] {
    try {
      reset_games(state, values == Py_None ? nullptr : mask.data());
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  });
  if (out_of_memory) return PyErr_NoMemory();
  Py_RETURN_NONE;
}

PyObject* action_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"codes", nullptr};
  PyObject* values = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:action_indices", const_cast<char**>(keywords), &values)) {
    return nullptr;
  }
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  std::vector<std::uint16_t> codes;
  std::vector<Py_ssize_t> shape;
  if (!read_integer_table(values, state.size(), MoveCodeLimit, "codes", codes, shape)) return nullptr;
  BufferView view;
  Ref array = shape.size() == 1 ? new_array({shape[0]}, "int64", false, view)
                                : new_array({shape[0], shape[1]}, "int64", false, view);
  if (!array) return nullptr;
  const std::size_t width = shape.size() == 1 ? 1 : static_cast<std::size_t>(shape[1]);
  void* out = view.data();
  without_interpreter([&] { write_action_indices(state, codes.data(), width, out, *batch.workers); });
  return array.release();
}

PyObject* sample_legal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"logits", "seed", "temperature", "greedy", nullptr};
  PyObject* logits = nullptr;
  PyObject* seed = nullptr;
  double temperature = 1.0;
  int greedy = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$Odp:sample", const_cast<char**>(keywords), &logits, &seed,
                                   &temperature, &greedy)) {
    return nullptr;
  }
  if (!seed) {
    PyErr_SetString(PyExc_TypeError, "sample() missing required keyword argument 'seed'");
    return nullptr;
  }
  if (PyBool_Check(seed) || !PyLong_Check(seed)) {
    PyErr_Format(PyExc_TypeError, "seed must be an int, not %.200s", Py_TYPE(seed)->tp_name);
    return nullptr;
  }
  SampleOptions options;
  // Any int: its value modulo 2**64, so negative seeds and seeds beyond 64 bits are seeds too.
  options.seed = PyLong_AsUnsignedLongLongMask(seed);
  if (options.seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  if (!std::isfinite(temperature) || temperature <= 0.0) {
    PyErr_SetString(PyExc_ValueError, "temperature must be a finite number above 0");
    return nullptr;
  }
  options.temperature = temperature;
  options.greedy = greedy != 0;
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  BufferView logits_view;
  const std::optional<LogitsView> view = read_logits(logits, state.size(), ActionCount, logits_view);
  if (!view) return nullptr;
  BufferView indices_view, log_probs_view;
  Ref indices = new_array({games_of(state)}, "int64", false, indices_view);
  if (!indices) return nullptr;
  Ref log_probs = new_array({games_of(state)}, "float32", false, log_probs_view);
  if (!log_probs) return nullptr;
  SampleRefusal refusal;
  without_interpreter([&] {
    refusal = kelvarn::sample(state, *view, options, indices_view.data(), log_probs_view.data(), *batch.workers);
  });
  if (refusal.game != NoGame) {
    PyErr_Format(PyExc_ValueError,
                 refusal.problem == SampleProblem::NotFinite
                     ? "game %zu: a legal move's logit divided by the temperature is NaN or infinite"
                     : "game %zu: every legal move's logit is -inf",
                 refusal.game);
    return nullptr;
  }
  return PyTuple_Pack(2, indices.get(), log_probs.get());
}

}  // namespace kelvarn
