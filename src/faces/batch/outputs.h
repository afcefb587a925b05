// The outputs of a call: what observe, legal_mask and legal_moves write, into the caller's buffers or new arrays,
// and the buffers a step fills for the positions it reaches.
#pragma once

#include "batch/arrays.h"
#include "engine/games.h"
#include "engine/operations.h"
#include "python/python.h"

namespace kelvarn {

// view="game" (the default: each frame as its own mover saw it) or "own" (every frame as the side to move saw it).
bool read_view(PyObject* value, View& view);

// The caller's buffers for the outputs of a call, checked and held for its length.
struct OutputBuffers {
  BufferView input, mask, codes, counts;
  Outputs outputs;
};

// The outputs of a fused step: each keyword None or a buffer, checked for the batch and held in `buffers`.
bool take_outputs(PyObject* observe, PyObject* mask, PyObject* moves, const BatchGames& state,
                  OutputBuffers& buffers);

// Raises the ValueError of a game whose input cannot be written as uint8; always null.
PyObject* refuse_bytes(std::size_t game);

// observe(out=None, *, view="game"), legal_mask(out=None), legal_moves(out=None).
PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* legal_mask(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* legal_moves(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvarn
