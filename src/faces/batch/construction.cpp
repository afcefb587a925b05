// Making batches: n games at the start position, one game per FEN text or per SelfPlayGame, each way ending in
// new_batch, which starts the batch's worker threads; and freeing a batch, which stops them.
#include "batch/construction.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/play.h"
#include "engine/operations.h"
#include "python/interpreter.h"
#include "python/fen_input.h"
#include "python/ref.h"
#include "python/choices.h"
#include "rules/fen.h"

namespace kelvarn {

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
  new (&batch.pending) std::unique_ptr<StepRequest>();
  new (&batch.receiving) std::atomic<bool>(false);
  return self;
}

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

namespace {

// One game per FEN text into `state`.  Games given the same text share one start record.
bool read_fens(PyObject* texts, BatchGames& state) {
  Ref items(PyObject_GetIter(texts));
  if (!items) return false;
  Ref seen(PyDict_New());
  if (!seen) return false;
  reserve_for(texts, state);
  try {
    while (Ref text{PyIter_Next(items.get())}) {
      if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "texts must be FEN strings, not %.200s", Py_TYPE(text.get())->tp_name);
        return false;
      }
      if (state.size() == MaxGames) {
        PyErr_NoMemory();
        return false;
      }
      // Only exact str objects are keys: a subclass could hash or compare as it likes.
      const bool keyed = PyUnicode_CheckExact(text.get());
      PyObject* known = keyed ? PyDict_GetItemWithError(seen.get(), text.get()) : nullptr;  // borrowed
      if (!known && PyErr_Occurred()) return false;
      std::uint32_t start;
      if (known) {
        start = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(known));
      } else {
        GameRecord record;
        if (!parse_fen_object(text.get(), record.position)) return false;
        save_history_state(record);
        Py_ssize_t size = 0;
        const char* chars = PyUnicode_AsUTF8AndSize(text.get(), &size);  // already read once, so it succeeds
        const std::string_view fen(chars, static_cast<std::size_t>(size));
        start = state.add_start_record(record, fen_quiet_plies(fen));
        if (keyed) {
          Ref index(PyLong_FromUnsignedLong(start));
          if (!index || PyDict_SetItem(seen.get(), text.get(), index.get()) < 0) return false;
        }
      }
      state.add_game(state.starts[start], start);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return !PyErr_Occurred();
}

// The constructors from Python objects: the objects (the argument `first` names, read into the games by `read`),
// then threads= and rules=; a batch of no games is refused.
template <typename Read>
PyObject* from_objects(PyObject* cls, PyObject* args, PyObject* kwargs, const char* format, const char* first,
                       Read read) {
  const char* const keywords[] = {first, "threads", "rules", nullptr};
  PyObject* objects = nullptr;
  PyObject* thread_count = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &objects, &thread_count,
                                   &rules_value)) {
    return nullptr;
  }
  unsigned threads = 1;
  BatchGames state;
  if (!read_threads(thread_count, threads) || !read_rules(rules_value, state.rules)) return nullptr;
  if (!read(objects, state)) return nullptr;
  if (state.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return nullptr;
  }
  return new_batch(reinterpret_cast<PyTypeObject*>(cls), std::move(state), threads);
}

// The arguments of the copying constructors: one object (named `first`), then threads=.
bool read_copy_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* first, PyObject*& values,
                         unsigned& threads) {
  const char* const keywords[] = {first, "threads", nullptr};
  PyObject* thread_count = nullptr;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &values, &thread_count) &&
         read_threads(thread_count, threads);
}

// Whether a batch of `total` games can be made; a ValueError saying why not.
bool batch_size_allowed(std::size_t total) {
  if (total == 0) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return false;
  }
  if (total > MaxGames) {
    PyErr_Format(PyExc_ValueError, "a GameBatch holds at most %zu games", MaxGames);
    return false;
  }
  return true;
}

}  // namespace

// One game per FEN text.  Under the dark rules the text's halfmove clock counts toward the 100-ply draw.
PyObject* from_fens(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return from_objects(cls, args, kwargs, "O|$OO:from_fens", "texts", read_fens);
}

// Copies of the records of SelfPlayGame objects; each game restarts from its copy.  Under the dark rules the draws
// count from the game's position on.
PyObject* from_games(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return from_objects(cls, args, kwargs, "O|$OO:from_games", "games", [cls](PyObject* games, BatchGames& state) {
    return read_games(reinterpret_cast<PyTypeObject*>(cls), games, state);
  });
}

// repeat(counts, *, threads=1): a new batch of counts[i] copies of game i, in order, each as it stands.
PyObject* repeat(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* values = nullptr;
  unsigned threads = 1;
  if (!read_copy_arguments(args, kwargs, "O|$O:repeat", "counts", values, threads)) return nullptr;
  GameBatch& batch = as_batch(self);
  BatchGames copy;
  {
    SharedBatchAccess access(batch);
    if (!access) return nullptr;
    const BatchGames& state = batch.state;
    std::vector<std::uint16_t> counts;
    if (!read_integers(values, state.size(), RepeatLimit, "counts", counts)) return nullptr;
    std::size_t total = 0;
    for (const std::uint16_t count : counts) total += count;
    if (!batch_size_allowed(total)) return nullptr;
    bool out_of_memory = false;
    without_interpreter([&] {
      try {
        copy = repeat_games(state, counts.data());
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    });
    if (out_of_memory) return PyErr_NoMemory();
  }
  return new_batch(Py_TYPE(self), std::move(copy), threads);
}

// GameBatch.concatenate(batches, *, threads=1): the games of several batches of the same rules, one after another.
PyObject* concatenate(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* values = nullptr;
  unsigned threads = 1;
  if (!read_copy_arguments(args, kwargs, "O|$O:concatenate", "batches", values, threads)) return nullptr;
  if (PyUnicode_Check(values) || !PySequence_Check(values)) {
    PyErr_Format(PyExc_TypeError, "batches must be a sequence of GameBatch, not %.200s", Py_TYPE(values)->tp_name);
    return nullptr;
  }
  // A tuple of the items holds them alive whatever the sequence does meanwhile.
  Ref items(PySequence_Tuple(values));
  if (!items) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  std::vector<const BatchGames*> parts;
  std::vector<std::unique_ptr<SharedBatchAccess>> held;
  std::size_t total = 0;
  try {
    parts.reserve(static_cast<std::size_t>(count));
    held.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), k);
      if (!PyObject_TypeCheck(item, type)) {
        PyErr_Format(PyExc_TypeError, "batches must be GameBatch objects, not %.200s", Py_TYPE(item)->tp_name);
        return nullptr;
      }
      GameBatch& batch = as_batch(item);
      held.push_back(std::make_unique<SharedBatchAccess>(batch));
      if (!*held.back()) return nullptr;
      if (!parts.empty() && batch.state.rules != parts.front()->rules) {
        PyErr_SetString(PyExc_ValueError, "the batches play by different rules");
        return nullptr;
      }
      parts.push_back(&batch.state);
      total += batch.state.size();
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!batch_size_allowed(total)) return nullptr;
  BatchGames joined;
  bool out_of_memory = false;
  without_interpreter([&] {
    try {
      joined = join_games(parts);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  });
  held.clear();
  if (out_of_memory) return PyErr_NoMemory();
  return new_batch(type, std::move(joined), threads);
}

void batch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  GameBatch& batch = as_batch(self);
  // The worker threads stop here, once a step sent to them is done: they never need the interpreter.  Then the
  // buffers that step held are let go.
  batch.workers.~unique_ptr<Workers>();
  batch.pending.~unique_ptr<StepRequest>();
  batch.receiving.~atomic<bool>();
  batch.state.~BatchGames();
  type->tp_free(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

}  // namespace kelvarn
