// Playing the games of a batch and choosing their moves: step, step_index and reset, which hold the batch alone,
// and action_indices and sample.
#pragma once

#include <memory>
#include <vector>

#include "batch/arrays.h"
#include "batch/outputs.h"
#include "engine/operations.h"
#include "python/python.h"
#include "python/ref.h"

namespace kelvarn {

// Everything a step needs besides the games, read and checked with the interpreter held: the moves, the caller's
// buffers, the arrays it returns and the records its restarts start from.  A step sent to run in the background
// (send) keeps it in the batch until recv, buffers held.
struct StepRequest {
  std::vector<std::uint16_t> moves;
  OutputBuffers buffers;
  Ref statuses, ends, values;
  BufferView status_view, ends_view, values_view;
  std::vector<GameRecord> positions;
  std::vector<DarkRecord> dark_positions;
  Restarts restarts;
  bool indices = true;  // the moves are action indices (step_index), not move codes (step)
  std::size_t refused = NoGame;
  bool out_of_memory = false;
};

PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* step_index(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reset(PyObject* self, PyObject* args, PyObject* kwargs);
// send(indices, **step_index's keywords): step_index run in the background; recv(): what it returns.
PyObject* send(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* recv(PyObject* self, PyObject* args);
PyObject* action_indices(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sample_legal(PyObject* self, PyObject* args, PyObject* kwargs);
// step_sample(logits, *, seed, temperature, greedy, **step_index's keywords): sample(), then step_index() with the
// indices drawn, in one call.
PyObject* step_sample(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvarn
