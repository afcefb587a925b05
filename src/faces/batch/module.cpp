// The module `kelvarn_batch` and its class GameBatch: the batch engine of the core (src/core/engine) as Python
// sees it, n games stepped together by integer moves and observed straight into the caller's buffers.
//
// Every method follows the order of SelfPlayGame's: bind the arguments, take access to the batch (exclusive for
// step, step_index and reset, shared for everything else), check and copy the inputs in and make or check the
// outputs with the interpreter held, then make one call of the engine without it, split over the batch's worker
// threads, and release the access on the way out, whatever happened.  Nothing the engine runs calls back into
// Python, so other threads run meanwhile.
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "actions/action_space.h"
#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/belief.h"
#include "engine/operations.h"
#include "python/access.h"
#include "python/module_once.h"
#include "python/fen_input.h"
#include "python/import.h"
#include "python/methods.h"
#include "python/move_input.h"
#include "python/ref.h"
#include "rules/move.h"

namespace kelvarn {
namespace {

// ---- Access -------------------------------------------------------------------------------------------------

constexpr char BeingChanged[] = "GameBatch is being changed by step(), step_index() or reset() in another call";
constexpr char InUse[] = "GameBatch is in use by another call";

using SharedAccess = SharedAccessOf<BeingChanged>;
using ExclusiveAccess = ExclusiveAccessOf<InUse>;

// Runs `work` with the interpreter released.  The work must not touch Python objects or throw.
template <typename Work>
void without_interpreter(Work&& work) {
  Py_BEGIN_ALLOW_THREADS
  work();
  Py_END_ALLOW_THREADS
}

Py_ssize_t games_of(const BatchGames& state) { return static_cast<Py_ssize_t>(state.size()); }

// ---- Construction -------------------------------------------------------------------------------------------

// threads=k: an int from 1 to Workers::MaxThreads.
bool read_threads(PyObject* value, unsigned& threads) {
  if (!value) {
    threads = 1;
    return true;
  }
  if (PyBool_Check(value) || !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "threads must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (count == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || count < 1 || count > static_cast<long long>(Workers::MaxThreads)) {
    PyErr_Format(PyExc_ValueError, "threads must be from 1 to %u", Workers::MaxThreads);
    return false;
  }
  threads = static_cast<unsigned>(count);
  return true;
}

// rules="kelvarn" (the default: SelfPlayGame's rules) or "dark" (the standard fog-of-war rules).
bool read_rules(PyObject* value, Rules& rules) {
  rules = Rules::Kelvarn;
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "rules must be a str, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "dark") == 0) {
    rules = Rules::Dark;
  } else if (PyUnicode_CompareWithASCIIString(value, "kelvarn") != 0) {
    PyErr_SetString(PyExc_ValueError, "rules must be \"kelvarn\" or \"dark\"");
    return false;
  }
  return true;
}

// view="game" (the default: each frame as its own mover saw it) or "own" (every frame as the side to move saw it).
bool read_view(PyObject* value, View& view) {
  view = View::Game;
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "view must be a str, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "own") == 0) {
    view = View::Own;
  } else if (PyUnicode_CompareWithASCIIString(value, "game") != 0) {
    PyErr_SetString(PyExc_ValueError, "view must be \"game\" or \"own\"");
    return false;
  }
  return true;
}

}  // namespace

// Every way of making a batch ends here once its games are ready.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state, unsigned threads) {
  std::unique_ptr<Workers> workers;
  try {
    workers = std::make_unique<Workers>(threads);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::system_error& error) {
    PyErr_Format(PyExc_RuntimeError, "could not start %u worker threads: %s", threads - 1, error.what());
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  GameBatch& batch = as_batch(self);
  new (&batch.state) BatchGames(std::move(state));
  new (&batch.access) AccessFlag();
  new (&batch.workers) std::unique_ptr<Workers>(std::move(workers));
  return self;
}

namespace {

// GameBatch(n, threads=1, rules="kelvarn"): n games at the start position, sharing one start record.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"n", "threads", "rules", nullptr};
  PyObject* count = nullptr;
  PyObject* thread_count = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:GameBatch", const_cast<char**>(keywords), &count,
                                   &thread_count, &rules_value)) {
    return nullptr;
  }
  if (PyBool_Check(count) || !PyIndex_Check(count)) {
    PyErr_Format(PyExc_TypeError, "n must be an int, not %.200s", Py_TYPE(count)->tp_name);
    return nullptr;
  }
  Ref number(PyNumber_Index(count));
  if (!number) return nullptr;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (overflow < 0 || (overflow == 0 && n <= 0)) {
    PyErr_SetString(PyExc_ValueError, "n must be at least 1");
    return nullptr;
  }
  unsigned threads = 1;
  Rules rules = Rules::Kelvarn;
  if (!read_threads(thread_count, threads) || !read_rules(rules_value, rules)) return nullptr;
  if (overflow > 0 || static_cast<unsigned long long>(n) > MaxGames) return PyErr_NoMemory();
  BatchGames state;
  try {
    state = games_at(static_cast<std::size_t>(n), start_record(), rules);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  }
  return new_batch(type, std::move(state), threads);
}

// One game per FEN text.  Games given the same text share one start record.  Under the dark rules the text's
// halfmove clock counts toward the 100-ply draw.
PyObject* from_fens(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"texts", "threads", "rules", nullptr};
  PyObject* texts = nullptr;
  PyObject* thread_count = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:from_fens", const_cast<char**>(keywords), &texts,
                                   &thread_count, &rules_value)) {
    return nullptr;
  }
  unsigned threads = 1;
  BatchGames state;
  if (!read_threads(thread_count, threads) || !read_rules(rules_value, state.rules)) return nullptr;
  Ref items(PyObject_GetIter(texts));
  if (!items) return nullptr;
  Ref seen(PyDict_New());
  if (!seen) return nullptr;
  reserve_for(texts, state);
  try {
    while (Ref text{PyIter_Next(items.get())}) {
      if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "texts must be FEN strings, not %.200s", Py_TYPE(text.get())->tp_name);
        return nullptr;
      }
      if (state.size() == MaxGames) return PyErr_NoMemory();
      // Only exact str objects are keys: a subclass could hash or compare as it likes.
      const bool keyed = PyUnicode_CheckExact(text.get());
      PyObject* known = keyed ? PyDict_GetItemWithError(seen.get(), text.get()) : nullptr;  // borrowed
      if (!known && PyErr_Occurred()) return nullptr;
      std::uint32_t start;
      if (known) {
        start = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(known));
      } else {
        GameRecord record;
        if (!parse_fen_object(text.get(), record.position)) return nullptr;
        save_history_state(record);
        Py_ssize_t size = 0;
        const char* chars = PyUnicode_AsUTF8AndSize(text.get(), &size);  // already read once, so it succeeds
        const std::string_view fen(chars, static_cast<std::size_t>(size));
        start = state.add_start_record(record, fen_quiet_plies(fen));
        if (keyed) {
          Ref index(PyLong_FromUnsignedLong(start));
          if (!index || PyDict_SetItem(seen.get(), text.get(), index.get()) < 0) return nullptr;
        }
      }
      state.add_game(state.starts[start], start);
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (PyErr_Occurred()) return nullptr;
  if (state.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return nullptr;
  }
  return new_batch(reinterpret_cast<PyTypeObject*>(cls), std::move(state), threads);
}

// Copies of the records of SelfPlayGame objects; each game restarts from its copy.  Under the dark rules the draws
// count from the game's position on.
PyObject* from_games(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"games", "threads", "rules", nullptr};
  PyObject* games = nullptr;
  PyObject* thread_count = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:from_games", const_cast<char**>(keywords), &games,
                                   &thread_count, &rules_value)) {
    return nullptr;
  }
  unsigned threads = 1;
  BatchGames state;
  if (!read_threads(thread_count, threads) || !read_rules(rules_value, state.rules)) return nullptr;
  if (!read_games(games, state)) return nullptr;
  if (state.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return nullptr;
  }
  return new_batch(reinterpret_cast<PyTypeObject*>(cls), std::move(state), threads);
}

void batch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  GameBatch& batch = as_batch(self);
  // The worker threads stop here: they are waiting for work, and never need the interpreter.
  batch.workers.~unique_ptr<Workers>();
  batch.state.~BatchGames();
  type->tp_free(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

Py_ssize_t batch_length(PyObject* self) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return -1;
  return games_of(batch.state);
}

// ---- State --------------------------------------------------------------------------------------------------

// A new array of the given shape and dtype with one value (or row) per game, each worked out by the engine.
template <typename Write>
PyObject* state_array(PyObject* self, std::initializer_list<Py_ssize_t> trailing, const char* dtype, Write&& write) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  BufferView view;
  Ref array = trailing.size() == 0 ? new_array({games_of(state)}, dtype, false, view)
                                   : new_array({games_of(state), *trailing.begin()}, dtype, false, view);
  if (!array) return nullptr;
  void* out = view.data();
  without_interpreter([&] { write(state, out, *batch.workers); });
  return array.release();
}

// One value per game, Read(games, i); Cost says whether working it out lists moves.
template <typename Value, auto Read, WorkCost Cost = WorkCost::Small>
PyObject* per_game_property(PyObject* self, const char* dtype) {
  return state_array(self, {}, dtype, [](const BatchGames& state, void* out, Workers& workers) {
    per_game<Value, Cost>(state, out, workers, Read);
  });
}

bool turn_of(const BatchGames& g, std::size_t i) { return g.games[i].position.side_to_move == White; }
bool in_check_of(const BatchGames& g, std::size_t i) { return in_check(g.games[i].position); }
std::int8_t outcome_of(const BatchGames& g, std::size_t i) { return outcome_code(game_outcome(g, i)); }

PyObject* terminal_property(PyObject* self, void*) {
  return per_game_property<bool, game_over, WorkCost::Listing>(self, "bool");
}
PyObject* value_property(PyObject* self, void*) {
  return per_game_property<float, game_value, WorkCost::Listing>(self, "float32");
}
PyObject* turn_property(PyObject* self, void*) { return per_game_property<bool, turn_of>(self, "bool"); }
PyObject* in_check_property(PyObject* self, void*) { return per_game_property<bool, in_check_of>(self, "bool"); }
PyObject* no_legal_move_property(PyObject* self, void*) {
  return per_game_property<bool, game_without_moves, WorkCost::Listing>(self, "bool");
}
PyObject* outcome_property(PyObject* self, void*) {
  return per_game_property<std::int8_t, outcome_of, WorkCost::Listing>(self, "int8");
}

PyObject* plies_property(PyObject* self, void*) {
  return state_array(self, {}, "int64", [](const BatchGames& state, void* out, Workers& workers) {
    per_game<std::int64_t, WorkCost::Small>(state, out, workers, [](const BatchGames& g, std::size_t i) {
      return static_cast<std::int64_t>(g.plies[i]);
    });
  });
}

PyObject* material_property(PyObject* self, void*) {
  return state_array(self, {2}, "int32", [](const BatchGames& state, void* out, Workers& workers) {
    write_material(state, out, workers);
  });
}

PyObject* threads_property(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_batch(self).workers->threads());
}

// Fixed when the batch is made, so read without taking access.
PyObject* rules_property(PyObject* self, void*) {
  return PyUnicode_FromString(as_batch(self).state.dark_rules() ? "dark" : "kelvarn");
}

// ---- Outputs ------------------------------------------------------------------------------------------------

// The caller's buffers for the outputs of a call, checked and held for its length.
struct OutputBuffers {
  BufferView input, mask, codes, counts;
  Outputs outputs;
};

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

// The outputs of a fused step: each keyword None or a buffer.
bool take_outputs(PyObject* observe, PyObject* mask, PyObject* moves, const BatchGames& state,
                  OutputBuffers& buffers) {
  return (observe == Py_None || take_input(observe, "observe", state, buffers)) &&
         (mask == Py_None || take_mask(mask, "legal_mask", state, buffers)) &&
         (moves == Py_None || take_moves(moves, "legal_moves", state, buffers));
}

// Raises the ValueError of a game whose input cannot be written as uint8; always null.
PyObject* refuse_bytes(std::size_t game) {
  PyErr_Format(PyExc_ValueError,
               "game %zu holds an imported frame with a value other than 0 and 1, which a uint8 buffer cannot carry",
               game);
  return nullptr;
}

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
  SharedAccess access(batch);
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

PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O$O:observe", Written::Input);
}
PyObject* legal_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O:legal_mask", Written::Mask);
}
PyObject* legal_moves(PyObject* self, PyObject* args, PyObject* kwargs) {
  return write(self, args, kwargs, "|O:legal_moves", Written::Moves);
}

// ---- Play ---------------------------------------------------------------------------------------------------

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
  ExclusiveAccess access(batch);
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
  without_interpreter([&] { refused = Step(state, moves.data(), status, buffers.outputs, *batch.workers, Restarts{}); });
  if (refused != NoGame) return refuse_bytes(refused);
  return statuses.release();
}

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
  ExclusiveAccess access(batch);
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

// ---- Acting -------------------------------------------------------------------------------------------------

PyObject* action_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"codes", nullptr};
  PyObject* values = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:action_indices", const_cast<char**>(keywords), &values)) {
    return nullptr;
  }
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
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

PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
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
  SharedAccess access(batch);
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

// ---- SelfPlayGame, pickling ---------------------------------------------------------------------------------

PyObject* game(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"i", nullptr};
  Py_ssize_t i = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:game", const_cast<char**>(keywords), &i)) return nullptr;
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  if (i < 0 || i >= games_of(batch.state)) {
    PyErr_Format(PyExc_IndexError, "game index %zd is out of range for a batch of %zd games", i,
                 games_of(batch.state));
    return nullptr;
  }
  return make_selfplay_game(batch.state.games[static_cast<std::size_t>(i)]);
}

constexpr char BatchModuleName[] = "kelvarn_batch";

// Pickles by value: the restoring function of this module, the batch's bytes and its number of threads.
PyObject* reduce(PyObject* self, PyObject*) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  Ref module(import_module<BatchModuleName>());
  if (!module) return nullptr;
  Ref restore_function(PyObject_GetAttrString(module.get(), "_restore"));
  if (!restore_function) return nullptr;
  Ref bytes(batch_to_bytes(batch.state));
  if (!bytes) return nullptr;
  return Py_BuildValue("(O(OI))", restore_function.get(), bytes.get(), batch.workers->threads());
}

// ---- The class ----------------------------------------------------------------------------------------------

PyGetSetDef batch_getset[] = {
    {.name = "terminal", .get = terminal_property, .set = nullptr,
     .doc = "Whether the game has ended, per game (bool): a king captured, and under the dark rules a draw.",
     .closure = nullptr},
    {.name = "value", .get = value_property, .set = nullptr,
     .doc = "The result for White, per game (float32): 1, -1, or 0 while both kings stand and for a draw.",
     .closure = nullptr},
    {.name = "turn", .get = turn_property, .set = nullptr, .doc = "True where White is to move (bool).",
     .closure = nullptr},
    {.name = "no_legal_move", .get = no_legal_move_property, .set = nullptr,
     .doc = "True where the side to move has no legal move under the batch's rules (bool).", .closure = nullptr},
    {.name = "in_check", .get = in_check_property, .set = nullptr,
     .doc = "True where the king of the side to move is attacked (bool).", .closure = nullptr},
    {.name = "plies", .get = plies_property, .set = nullptr,
     .doc = "Moves played since creation or the last reset, per game (int64).", .closure = nullptr},
    {.name = "outcome", .get = outcome_property, .set = nullptr,
     .doc = "How each game stands (int8): ONGOING, KING_CAPTURED, CHECKMATE or STALEMATE; under the dark rules "
            "ONGOING, KING_CAPTURED, REPETITION, NO_MOVE or FIFTY_MOVES.",
     .closure = nullptr},
    {.name = "material", .get = material_property, .set = nullptr,
     .doc = "White's and Black's material per game, (n, 2) int32, by PIECE_VALUES.", .closure = nullptr},
    {.name = "threads", .get = threads_property, .set = nullptr,
     .doc = "The number of threads the batch's native work is split over.", .closure = nullptr},
    {.name = "rules", .get = rules_property, .set = nullptr,
     .doc = "The rules the games are played by: 'kelvarn' or 'dark'.", .closure = nullptr},
    {},
};

PyMethodDef batch_methods[] = {
    {.ml_name = "from_fens", .ml_meth = as_cfunction(from_fens), .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_fens($type, texts, *, threads=1, rules='kelvarn')\n--\n\nOne game per FEN text."},
    {.ml_name = "from_games", .ml_meth = as_cfunction(from_games),
     .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_games($type, games, *, threads=1, rules='kelvarn')\n--\n\n"
               "One game per SelfPlayGame, position and history copied."},
    {.ml_name = "game", .ml_meth = as_cfunction(game), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "game($self, i)\n--\n\nA new SelfPlayGame equal to game i."},
    {.ml_name = "observe", .ml_meth = as_cfunction(observe), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "observe($self, out=None, *, view='game')\n--\n\nThe network input of every game, (n, 64, 106) "
               "float32 or uint8: with view='own' every frame as the side to move saw that position."},
    {.ml_name = "legal_moves", .ml_meth = as_cfunction(legal_moves), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "legal_moves($self, out=None)\n--\n\n(codes, counts): the legal move codes of every game."},
    {.ml_name = "legal_mask", .ml_meth = as_cfunction(legal_mask), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "legal_mask($self, out=None)\n--\n\nThe action indices of the legal moves, (n, 4352) bool."},
    {.ml_name = "step", .ml_meth = as_cfunction(step), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step($self, codes, *, observe=None, legal_mask=None, legal_moves=None, view='game')\n--\n\n"
               "Plays one move code per game; returns the status of each."},
    {.ml_name = "step_index", .ml_meth = as_cfunction(step_index), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step_index($self, indices, *, observe=None, legal_mask=None, legal_moves=None, view='game')\n--\n\n"
               "Plays one legal move per game, chosen by action index."},
    {.ml_name = "reset", .ml_meth = as_cfunction(reset), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "reset($self, mask=None)\n--\n\nRestarts the selected games from their start records."},
    {.ml_name = "action_indices", .ml_meth = as_cfunction(action_indices), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "action_indices($self, codes)\n--\n\nThe action index of each move code for its game's side to move."},
    {.ml_name = "sample", .ml_meth = as_cfunction(sample), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "sample($self, logits, *, seed, temperature=1.0, greedy=False)\n--\n\n"
               "(indices, log_probs): one legal action index per game drawn from its masked softmax."},
    {.ml_name = "__reduce__", .ml_meth = reduce, .ml_flags = METH_NOARGS, .ml_doc = "__reduce__($self)\n--\n\n"},
    {},
};

PyType_Slot batch_slots[] = {
    {.slot = Py_tp_doc,
     .pfunc = const_cast<char*>("GameBatch(n, *, threads=1, rules='kelvarn')\n--\n\nn games of fog-of-war chess, "
                                "stepped together: under rules='dark' the standard fog-of-war rules.")},
    {.slot = Py_tp_new, .pfunc = reinterpret_cast<void*>(batch_new)},
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(batch_dealloc)},
    {.slot = Py_tp_methods, .pfunc = batch_methods},
    {.slot = Py_tp_getset, .pfunc = batch_getset},
    {.slot = Py_sq_length, .pfunc = reinterpret_cast<void*>(batch_length)},
    {.slot = 0, .pfunc = nullptr},
};

// Like SelfPlayGame: not subclassable, no cycle collection (a batch holds no Python references), no instance
// dictionary and no weak references.
PyType_Spec batch_spec = {
    .name = "kelvarn_batch.GameBatch",
    .basicsize = static_cast<int>(sizeof(GameBatch)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = batch_slots,
};

}  // namespace

// The class is shared by every import in the process: the module's only global state.
PyObject* batch_type() { return class_once<batch_spec>(); }

namespace {

// ---- Module functions ---------------------------------------------------------------------------------------

bool read_code(PyObject* value, unsigned& code) {
  if (PyBool_Check(value) || !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "a move code must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || number < 0 || number >= static_cast<long long>(MoveCodeLimit)) {
    PyErr_Format(PyExc_ValueError, "a move code must be from 0 to %u", MoveCodeLimit - 1);
    return false;
  }
  code = static_cast<unsigned>(number);
  return true;
}

PyObject* code_from_uci(PyObject*, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "code_from_uci() argument must be str, not %.200s", Py_TYPE(text)->tp_name);
    return nullptr;
  }
  const std::optional<BoardMove> move = board_move_from_py(text);
  if (!move) return nullptr;
  return PyLong_FromLong(move_code(*move));
}

PyObject* code_to_uci(PyObject*, PyObject* value) {
  unsigned code = 0;
  if (!read_code(value, code)) return nullptr;
  const MoveText text = move_text(*move_from_code(code));
  return PyUnicode_FromStringAndSize(text.chars.data(), static_cast<Py_ssize_t>(text.size));
}

constexpr char ChessName[] = "chess";

Ref chess_move_class() {
  Ref chess(import_module<ChessName>());
  if (!chess) return Ref();
  return Ref(PyObject_GetAttrString(chess.get(), "Move"));
}

// The code of a python-chess Move, read from its uci() as SelfPlayGame.apply reads it.
PyObject* code_from_move(PyObject*, PyObject* move) {
  Ref move_class = chess_move_class();
  if (!move_class) return nullptr;
  const int is_move = PyObject_IsInstance(move, move_class.get());
  if (is_move < 0) return nullptr;
  if (!is_move) {
    PyErr_Format(PyExc_TypeError, "code_from_move() argument must be a chess.Move, not %.200s", Py_TYPE(move)->tp_name);
    return nullptr;
  }
  const std::optional<BoardMove> parsed = board_move_from_py(move);
  if (!parsed) return nullptr;
  return PyLong_FromLong(move_code(*parsed));
}

PyObject* code_to_move(PyObject*, PyObject* value) {
  unsigned code = 0;
  if (!read_code(value, code)) return nullptr;
  const BoardMove move = *move_from_code(code);
  Ref move_class = chess_move_class();
  if (!move_class) return nullptr;
  // python-chess numbers the piece kinds from 1 for the pawn, one above ours.
  Ref promotion = move.promotion == NoPiece ? Ref::borrow(Py_None) : Ref(PyLong_FromLong(move.promotion + 1));
  if (!promotion) return nullptr;
  return PyObject_CallFunction(move_class.get(), "iiO", static_cast<int>(move.from), static_cast<int>(move.to),
                               promotion.get());
}

PyObject* restore(PyObject*, PyObject* args) {
  PyObject* bytes = nullptr;
  PyObject* thread_count = nullptr;
  if (!PyArg_ParseTuple(args, "O|O:_restore", &bytes, &thread_count)) return nullptr;
  unsigned threads = 1;
  if (!read_threads(thread_count, threads)) return nullptr;
  PyObject* type = batch_type();
  if (!type) return nullptr;
  return batch_from_bytes(reinterpret_cast<PyTypeObject*>(type), bytes, threads);
}

PyMethodDef module_functions[] = {
    {.ml_name = "code_from_uci", .ml_meth = code_from_uci, .ml_flags = METH_O,
     .ml_doc = "code_from_uci(text, /)\n--\n\nThe move code of UCI text, read as SelfPlayGame.apply reads it."},
    {.ml_name = "code_to_uci", .ml_meth = code_to_uci, .ml_flags = METH_O,
     .ml_doc = "code_to_uci(code, /)\n--\n\nThe UCI text of a move code."},
    {.ml_name = "code_from_move", .ml_meth = code_from_move, .ml_flags = METH_O,
     .ml_doc = "code_from_move(move, /)\n--\n\nThe move code of a python-chess Move."},
    {.ml_name = "code_to_move", .ml_meth = code_to_move, .ml_flags = METH_O,
     .ml_doc = "code_to_move(code, /)\n--\n\nThe python-chess Move of a move code."},
    {.ml_name = "_restore", .ml_meth = restore, .ml_flags = METH_VARARGS,
     .ml_doc = "_restore(data, threads=1, /)\n--\n\nA GameBatch from the bytes its pickling wrote."},
    {},
};

// ---- The module ---------------------------------------------------------------------------------------------

Ref status_messages() {
  Ref messages(PyTuple_New(StatusCount));
  if (!messages) return Ref();
  for (int code = 0; code < StatusCount; ++code) {
    PyObject* message = PyUnicode_FromString(status_message(static_cast<std::int8_t>(code)));
    if (!message) return Ref();
    PyTuple_SET_ITEM(messages.get(), code, message);
  }
  return messages;
}

struct IntConstant {
  const char* name;
  long value;
};
constexpr IntConstant OutcomeConstants[] = {
    {"ONGOING", outcome_code(Outcome::Ongoing)},
    {"KING_CAPTURED", outcome_code(Outcome::KingCaptured)},
    {"CHECKMATE", outcome_code(Outcome::Checkmate)},
    {"STALEMATE", outcome_code(Outcome::Stalemate)},
    {"REPETITION", outcome_code(Outcome::Repetition)},
    {"NO_MOVE", outcome_code(Outcome::NoMove)},
    {"FIFTY_MOVES", outcome_code(Outcome::FiftyMoves)},
};

Ref int_tuple(std::initializer_list<long> values) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return Ref();
  Py_ssize_t at = 0;
  for (const long value : values) {
    PyObject* item = PyLong_FromLong(value);
    if (!item) return Ref();
    PyTuple_SET_ITEM(tuple.get(), at++, item);
  }
  return tuple;
}

int kelvarn_batch_exec(PyObject* module) {
  if (!only_in_main_interpreter("kelvarn_batch")) return -1;
  PyObject* type = batch_type();
  if (!type || PyModule_AddObjectRef(module, "GameBatch", type) < 0) return -1;
  Ref all(PyList_New(0));
  if (!all) return -1;
  const auto add_name = [&](const char* name) {
    Ref text(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
  };
  const auto add_int = [&](const char* name, long value) {
    return PyModule_AddIntConstant(module, name, value) == 0 && add_name(name);
  };
  const auto add_object = [&](const char* name, Ref object) {
    return object && PyModule_AddObjectRef(module, name, object.get()) == 0 && add_name(name);
  };
  const auto& values = PieceValues;
  if (!add_name("GameBatch") || !add_int("ACTIONS", ActionCount) ||
      !add_int("MAX_LEGAL_MOVES", static_cast<long>(MaxLegalMoves)) ||
      !add_object("INPUT_SHAPE", int_tuple({InputRows, InputColumns})) ||
      !add_object("PIECE_VALUES", int_tuple({values[0], values[1], values[2], values[3], values[4], values[5]})) ||
      !add_object("STATUS_MESSAGES", status_messages())) {
    return -1;
  }
  for (const char* name : {"code_from_uci", "code_to_uci", "code_from_move", "code_to_move"}) {
    if (!add_name(name)) return -1;
  }
  for (const StatusName& status : StatusNames) {
    if (!add_int(std::string(status.name).c_str(), status.code)) return -1;
  }
  for (const IntConstant& constant : OutcomeConstants) {
    if (!add_int(constant.name, constant.value)) return -1;
  }
  if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  return add_belief_class(module);
}

PyModuleDef kelvarn_batch_module = module_definition(
    "kelvarn_batch",
    "Fog-of-war chess in batches for reinforcement learning: many games stepped per call by integer moves, "
    "observed into float32 or uint8 buffers, with the rules of kelvarn.SelfPlayGame.",
    module_functions, ModuleSlots<kelvarn_batch_exec>);

}  // namespace

}  // namespace kelvarn

PyMODINIT_FUNC PyInit_kelvarn_batch() { return PyModuleDef_Init(&kelvarn::kelvarn_batch_module); }
