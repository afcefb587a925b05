// Playing the games of a batch: the moves read and the outputs checked with the interpreter held, then one engine
// call without it; and the action index of move codes, and one legal index per game sampled from logits.
#include "batch/play.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/outputs.h"
#include "engine/operations.h"
#include "python/fen_input.h"
#include "python/interpreter.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

// Turns Python calls on a batch into engine calls in three stages: check the arguments and make
// the result arrays with the interpreter held, run the engine without it, then build the result or
// raise the error it reported. Calls that play or reset take the batch exclusively; action_indices
// and sample_legal share it. A StepRequest carries a step through these stages and holds its
// output buffers and its status, end and value arrays. step and step_index finish in one call,
// while send leaves the request in batch.pending with the batch still claimed, and recv waits,
// takes it and ends the claim.
constexpr char ResetMessage[] = "reset must be True, False, None or a sequence of FEN texts, one per game";

// reset=: nothing (None, False, or left out), True (each game restarts from its start record) or a sequence of n
// FEN texts (game i restarts from text i, which becomes its start record); max_plies= only with a reset.
bool read_restarts(PyObject* reset_value, PyObject* max_plies, const BatchGames& state, StepRequest& request) {
  // Compared by identity, so other false values such as 0 or an empty list are not read as no
  // reset: 0 is refused as no sequence, and an empty list is measured against the number of games.
  const bool none = !reset_value || reset_value == Py_None || reset_value == Py_False;
  if (none) {
    if (max_plies && max_plies != Py_None) {
      PyErr_SetString(PyExc_ValueError, "max_plies is the ply limit of a reset: give reset= too");
      return false;
    }
    return true;
  }
  Restarts& restarts = request.restarts;
  restarts.enabled = true;
  if (max_plies && max_plies != Py_None) {
    // bool is a subclass of int in Python, so True would pass PyLong_Check and set a limit of 1
    // ply.
    if (PyBool_Check(max_plies) || !PyLong_Check(max_plies)) {
      PyErr_Format(PyExc_TypeError, "max_plies must be an int, not %.200s", Py_TYPE(max_plies)->tp_name);
      return false;
    }
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(max_plies, &overflow);
    if (limit == -1 && PyErr_Occurred()) return false;
    // An int beyond long long gives -1 with overflow set and no exception, so it passes the line
    // above and is refused here. 4294967295 is the largest limit taken; 4294967296 would become 0
    // in the cast below.
    if (overflow != 0 || limit < 1 || limit > static_cast<long long>(UINT32_MAX)) {
      PyErr_SetString(PyExc_ValueError, "max_plies must be from 1 to 2**32 - 1");
      return false;
    }
    restarts.max_plies = static_cast<std::uint32_t>(limit);
  }
  if (reset_value == Py_True) return true;
  // str and bytes are sequences themselves: without this test a lone FEN text would be taken apart
  // and its characters counted as one text per game.
  if (PyUnicode_Check(reset_value) || PyBytes_Check(reset_value) || !PySequence_Check(reset_value)) {
    PyErr_SetString(PyExc_TypeError, ResetMessage);
    return false;
  }
  Ref texts(PySequence_Fast(reset_value, ResetMessage));
  if (!texts) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(texts.get());
  if (count != games_of(state)) {
    PyErr_Format(PyExc_ValueError, "reset must give one FEN text per game: %zd games, %zd texts", games_of(state),
                 count);
    return false;
  }
  try {
    request.positions.resize(static_cast<std::size_t>(count));
    if (state.dark_rules()) request.dark_positions.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* text = PySequence_Fast_GET_ITEM(texts.get(), i);  // borrowed
    if (!PyUnicode_Check(text)) {
      PyErr_Format(PyExc_TypeError, "reset[%zd] must be a FEN string, not %.200s", i, Py_TYPE(text)->tp_name);
      return false;
    }
    GameRecord& record = request.positions[static_cast<std::size_t>(i)];
    if (!parse_fen_object(text, record.position)) return false;
    save_history_state(record);
    if (state.dark_rules()) {
      Py_ssize_t size = 0;
      const char* chars = PyUnicode_AsUTF8AndSize(text, &size);  // already read once, so it succeeds
      request.dark_positions[static_cast<std::size_t>(i)] =
          DarkRecord::start(record.position, fen_quiet_plies(std::string_view(chars, static_cast<std::size_t>(size))));
    }
  }
  // These point into the request itself, so it has to stay at one address until the engine is
  // done: a local of play or step_sample, or the heap object send makes, which keeps its address
  // when its unique_ptr moves. With reset=True the function has already returned and neither
  // pointer is set here.
  restarts.positions = &request.positions;
  restarts.dark_positions = &request.dark_positions;
  return true;
}

bool read_step_keywords(PyObject* observe_out, PyObject* mask_out, PyObject* moves_out, PyObject* reset_value,
                        PyObject* max_plies, const BatchGames& state, StepRequest& request);

// Reads a step's arguments into `request` and makes the arrays it returns.  The caller holds the batch
// exclusively.
bool read_step(PyObject* args, PyObject* kwargs, const char* format, const char* what, unsigned limit,
               const BatchGames& state, StepRequest& request) {
  // The two lists differ only in the name of the first argument, and request.indices picks one, so
  // the caller sets that flag before calling. The names stand in the order of the variables passed
  // to the parser.
  static const char* const code_keywords[] = {"codes", "observe", "legal_mask", "legal_moves", "view", "reset",
                                              "max_plies", nullptr};
  static const char* const index_keywords[] = {"indices", "observe", "legal_mask", "legal_moves", "view", "reset",
                                               "max_plies", nullptr};
  PyObject* values = nullptr;
  // These start as None because take_outputs skips an output only when it is Py_None; a null
  // pointer would be taken as a buffer to check. reset and max_plies may stay null, which
  // read_restarts treats as left out.
  PyObject *observe_out = Py_None, *mask_out = Py_None, *moves_out = Py_None;
  PyObject *view_value = nullptr, *reset_value = nullptr, *max_plies = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                   const_cast<char**>(request.indices ? index_keywords : code_keywords), &values,
                                   &observe_out, &mask_out, &moves_out, &view_value, &reset_value, &max_plies)) {
    return false;
  }
  View view = View::Game;
  if (!read_view(view_value, view)) return false;
  if (!read_integers(values, state.size(), limit, what, request.moves)) return false;
  request.buffers.outputs.view = view;
  return read_step_keywords(observe_out, mask_out, moves_out, reset_value, max_plies, state, request);
}

// The outputs, restarts and result arrays of a step, into `request` (its view already read).
bool read_step_keywords(PyObject* observe_out, PyObject* mask_out, PyObject* moves_out, PyObject* reset_value,
                        PyObject* max_plies, const BatchGames& state, StepRequest& request) {
  if (!take_outputs(observe_out, mask_out, moves_out, state, request.buffers)) return false;
  if (!read_restarts(reset_value, max_plies, state, request)) return false;
  request.statuses = new_array({games_of(state)}, "int8", false, request.status_view);
  if (!request.statuses) return false;
  // Only a reset has ends and values to report. The Refs in the request keep the arrays alive
  // while the engine writes through the raw pointers stored in restarts.
  if (request.restarts.enabled) {
    request.ends = new_array({games_of(state)}, "int8", false, request.ends_view);
    if (!request.ends) return false;
    request.values = new_array({games_of(state)}, "float32", false, request.values_view);
    if (!request.values) return false;
    request.restarts.ends = static_cast<std::int8_t*>(request.ends_view.data());
    request.restarts.values = static_cast<float*>(request.values_view.data());
  }
  return true;
}

// The step itself, without the interpreter: allocates only before anything changes (out_of_memory says so).
void run_step(BatchGames& state, Workers& workers, StepRequest& request) {
  auto* statuses = static_cast<std::int8_t*>(request.status_view.data());
  // The exception is turned into a flag because this runs without the interpreter, and after send
  // on another thread, where no Python error may be raised. step_result reads the flag once the
  // interpreter is held again.
  try {
    request.refused = request.indices ? step_indices(state, request.moves.data(), statuses, request.buffers.outputs,
                                                     workers, request.restarts)
                                      : step_codes(state, request.moves.data(), statuses, request.buffers.outputs,
                                                   workers, request.restarts);
  } catch (const std::bad_alloc&) {
    request.out_of_memory = true;
  }
}

// What a step returns: its statuses, and with a reset (statuses, ends, values).
PyObject* step_result(StepRequest& request) {
  if (request.out_of_memory) return PyErr_NoMemory();
  if (request.refused != NoGame) return refuse_bytes(request.refused);
  if (!request.restarts.enabled) return request.statuses.release();
  return PyTuple_Pack(3, request.statuses.get(), request.ends.get(), request.values.get());
}

// step and step_index: the moves read, the outputs checked, then one engine call.
PyObject* play(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* what,
               unsigned limit, bool indices) {
  GameBatch& batch = as_batch(self);
  ExclusiveBatchAccess access(batch);
  if (!access) return nullptr;
  StepRequest request;
  request.indices = indices;
  if (!read_step(args, kwargs, format, what, limit, batch.state, request)) return nullptr;
  without_interpreter([&] { run_step(batch.state, *batch.workers, request); });
  return step_result(request);
}

}  // namespace

PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs) {
  return play(self, args, kwargs, "O|$OOOOOO:step", "codes", MoveCodeLimit, false);
}

PyObject* step_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return play(self, args, kwargs, "O|$OOOOOO:step_index", "indices", ActionCount, true);
}

// Reads and checks like step_index, then starts the engine on another thread and returns None. The
// batch is claimed with try_exclusive instead of a scoped access because the claim has to outlast
// this call; that is why each failure after it calls end_exclusive itself, and one without it
// would leave the batch in use for good.
PyObject* send(PyObject* self, PyObject* args, PyObject* kwargs) {
  GameBatch& batch = as_batch(self);
  // Held from here until recv() takes the result, unless the step never starts.
  if (!batch.access.try_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, BatchInUse);
    return nullptr;
  }
  std::unique_ptr<StepRequest> request;
  try {
    request = std::make_unique<StepRequest>();
  } catch (const std::bad_alloc&) {
    batch.access.end_exclusive();
    return PyErr_NoMemory();
  }
  if (!read_step(args, kwargs, "O|$OOOOOO:send", "indices", ActionCount, batch.state, *request)) {
    batch.access.end_exclusive();
    return nullptr;
  }
  // The thread gets plain pointers, not the unique_ptr, which stays here so that a failed start
  // still frees the request. Moving it into batch.pending later does not move the StepRequest, so
  // `held` stays valid.
  StepRequest* held = request.get();
  Workers* workers = batch.workers.get();
  BatchGames* state = &batch.state;
  try {
    workers->start_async([state, workers, held] { run_step(*state, *workers, *held); });
  } catch (const std::bad_alloc&) {
    batch.access.end_exclusive();
    return PyErr_NoMemory();
  } catch (const std::system_error& error) {
    batch.access.end_exclusive();
    PyErr_Format(PyExc_RuntimeError, "could not start a thread for send(): %s", error.what());
    return nullptr;
  }
  // Stored only after the start has succeeded, so recv never finds a request that no thread was
  // started for.
  batch.pending = std::move(request);
  Py_RETURN_NONE;
}

PyObject* recv(PyObject* self, PyObject*) {
  GameBatch& batch = as_batch(self);
  // exchange returns the earlier value, so only one caller at a time gets past. It is needed
  // because the wait below lets the interpreter go, and a second recv could then find the same
  // pending request.
  if (batch.receiving.exchange(true, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "GameBatch.recv() is waiting in another call");
    return nullptr;
  }
  if (!batch.pending) {
    batch.receiving.store(false, std::memory_order_release);
    PyErr_SetString(PyExc_RuntimeError, "GameBatch.recv() without a step sent by send()");
    return nullptr;
  }
  without_interpreter([&] { batch.workers->wait_async(); });
  const std::unique_ptr<StepRequest> request = std::move(batch.pending);
  batch.access.end_exclusive();
  batch.receiving.store(false, std::memory_order_release);
  return step_result(*request);
}

// With mask left out or None, no mask is read and the engine gets a null pointer in place of one
// value per game. The exclusive claim covers both the reading and the engine call.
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
  // The engine gets the codes as one flat run and the width of a row. Codes of shape (4, 3) give
  // width 3 and 12 indices; shape (4,) gives width 1 and 4 indices.
  const std::size_t width = shape.size() == 1 ? 1 : static_cast<std::size_t>(shape[1]);
  void* out = view.data();
  without_interpreter([&] { write_action_indices(state, codes.data(), width, out, *batch.workers); });
  return array.release();
}

namespace {

// sample()'s seed, temperature and greedy, checked, for the call named.
bool read_sample_options(const char* call, PyObject* seed, double temperature, int greedy, SampleOptions& options) {
  // The formats list seed after the |, so the parser lets it be missing; the null is turned into
  // an error here that names the call.
  if (!seed) {
    PyErr_Format(PyExc_TypeError, "%s() missing required keyword argument 'seed'", call);
    return false;
  }
  if (PyBool_Check(seed) || !PyLong_Check(seed)) {
    PyErr_Format(PyExc_TypeError, "seed must be an int, not %.200s", Py_TYPE(seed)->tp_name);
    return false;
  }
  // Any int: its value modulo 2**64, so negative seeds and seeds beyond 64 bits are seeds too.
  options.seed = PyLong_AsUnsignedLongLongMask(seed);
  // The all-ones value is both the error return and a valid seed, so the error indicator decides.
  // Seed -1 becomes 2**64 - 1 and is accepted; 2**64 + 5 becomes 5.
  if (options.seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // isfinite is needed for NaN as well as infinity, since NaN <= 0.0 is false and would get
  // through.
  if (!std::isfinite(temperature) || temperature <= 0.0) {
    PyErr_SetString(PyExc_ValueError, "temperature must be a finite number above 0");
    return false;
  }
  options.temperature = temperature;
  options.greedy = greedy != 0;
  return true;
}

PyObject* refuse_logits(const SampleRefusal& refusal) {
  PyErr_Format(PyExc_ValueError,
               refusal.problem == SampleProblem::NotFinite
                   ? "game %zu: a legal move's logit divided by the temperature is NaN or infinite"
                   : "game %zu: every legal move's logit is -inf",
               refusal.game);
  return nullptr;
}

}  // namespace

// Samples one action index per game and returns (indices, log_probs) without playing the moves, so
// shared access is enough here where step_sample needs the batch exclusively.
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
  SampleOptions options;
  if (!read_sample_options("sample", seed, temperature, greedy, options)) return nullptr;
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
  if (refusal.game != NoGame) return refuse_logits(refusal);
  return PyTuple_Pack(2, indices.get(), log_probs.get());
}

// Samples a move for each game and plays it in one engine call, under a single exclusive claim, so
// the positions sampled from are the ones played. The sampling options and the step keywords go
// through the same readers as in sample_legal and step.
PyObject* step_sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"logits",      "seed", "temperature", "greedy", "observe", "legal_mask",
                                         "legal_moves", "view", "reset",       "max_plies", nullptr};
  PyObject* logits = nullptr;
  PyObject* seed = nullptr;
  double temperature = 1.0;
  int greedy = 0;
  PyObject *observe_out = Py_None, *mask_out = Py_None, *moves_out = Py_None;
  PyObject *view_value = nullptr, *reset_value = nullptr, *max_plies = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OdpOOOOOO:step_sample", const_cast<char**>(keywords), &logits,
                                   &seed, &temperature, &greedy, &observe_out, &mask_out, &moves_out, &view_value,
                                   &reset_value, &max_plies)) {
    return nullptr;
  }
  SampleOptions options;
  if (!read_sample_options("step_sample", seed, temperature, greedy, options)) return nullptr;
  GameBatch& batch = as_batch(self);
  ExclusiveBatchAccess access(batch);
  if (!access) return nullptr;
  BatchGames& state = batch.state;
  BufferView logits_view;
  const std::optional<LogitsView> logits_read = read_logits(logits, state.size(), ActionCount, logits_view);
  if (!logits_read) return nullptr;
  StepRequest request;
  if (!read_view(view_value, request.buffers.outputs.view)) return nullptr;
  if (!read_step_keywords(observe_out, mask_out, moves_out, reset_value, max_plies, state, request)) return nullptr;
  BufferView indices_view, log_probs_view;
  Ref indices = new_array({games_of(state)}, "int64", false, indices_view);
  if (!indices) return nullptr;
  Ref log_probs = new_array({games_of(state)}, "float32", false, log_probs_view);
  if (!log_probs) return nullptr;
  // Working space for the engine, one move per game, sized here where a failure can still return a
  // MemoryError before the games are touched.
  std::vector<BoardMove> moves;
  try {
    moves.resize(state.size());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  SampledStepRefusal refusal;
  bool out_of_memory = false;
  without_interpreter([&] {
    try {
      refusal = step_sampled(state, *logits_read, options, indices_view.data(), log_probs_view.data(), moves.data(),
                             static_cast<std::int8_t*>(request.status_view.data()), request.buffers.outputs,
                             *batch.workers, request.restarts);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  });
  if (out_of_memory) return PyErr_NoMemory();
  if (refusal.logits.game != NoGame) return refuse_logits(refusal.logits);
  if (refusal.bytes != NoGame) return refuse_bytes(refusal.bytes);
  // Without a reset, request.ends and request.values are null, and PyTuple_Pack must not be given
  // null, so the tuple stops at the statuses: three items, or five with a reset.
  if (!request.restarts.enabled) return PyTuple_Pack(3, indices.get(), log_probs.get(), request.statuses.get());
  return PyTuple_Pack(5, indices.get(), log_probs.get(), request.statuses.get(), request.ends.get(),
                      request.values.get());
}

}  // namespace kelvarn
