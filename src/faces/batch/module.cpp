// The module `kelvarn_batch` and its class GameBatch: n games stepped together by integer moves, observed straight
// into a caller's float32 buffer.
//
// Every method follows the order of SelfPlayGame's: bind the arguments, take access to the batch (exclusive for
// step, step_index and reset, shared for everything else), copy the inputs in with the interpreter held, then run
// the loop over the games without it, and release the access on the way out, whatever happened.  Nothing inside
// a loop calls back into Python, so other threads run meanwhile.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "actions/action_space.h"
#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/belief.h"
#include "observation/input.h"
#include "play/dark.h"
#include "play/play.h"
#include "python/import.h"
#include "python/access.h"
#include "python/ref.h"
#include "selfplay/actions.h"
#include "selfplay/game.h"

namespace kelvarn {
namespace {

constexpr const char* StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// ---- Status codes -------------------------------------------------------------------------------------------

// 0 for a played move, then one code per refusal in MoveProblem's order, then the one step_index adds.
constexpr int status_of(MoveProblem problem) { return static_cast<int>(problem); }
constexpr int NoMoveWithIndex = status_of(MoveProblem::CastlingRookBlocked) + 1;
constexpr const char* NoMoveWithIndexMessage = "no legal move has this index";

struct StatusName {
  const char* name;
  int code;
};
constexpr StatusName StatusNames[] = {
    {"PLAYED", status_of(MoveProblem::None)},
    {"EMPTY_FROM_SQUARE", status_of(MoveProblem::EmptyFromSquare)},
    {"NOT_MOVERS_PIECE", status_of(MoveProblem::NotMoversPiece)},
    {"SAME_SQUARE", status_of(MoveProblem::SameSquare)},
    {"CAPTURES_OWN_PIECE", status_of(MoveProblem::CapturesOwnPiece)},
    {"CASTLING_WITHOUT_ROOK", status_of(MoveProblem::CastlingWithoutRook)},
    {"CASTLING_ROOK_BLOCKED", status_of(MoveProblem::CastlingRookBlocked)},
    {"NO_MOVE_WITH_INDEX", NoMoveWithIndex},
};
static_assert(std::size(StatusNames) == NoMoveWithIndex + 1);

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

// Bool arrays are written through bool pointers: one byte, as NumPy's bool.
static_assert(sizeof(bool) == 1);

Py_ssize_t games_of(const BatchGames& state) { return static_cast<Py_ssize_t>(state.size()); }

// ---- Construction -------------------------------------------------------------------------------------------

}  // namespace

// Every way of making a batch ends here once its games are ready; moving them in cannot fail.
PyObject* new_batch(PyTypeObject* type, BatchGames&& state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  GameBatch& batch = as_batch(self);
  new (&batch.state) BatchGames(std::move(state));
  new (&batch.access) AccessFlag();
  return self;
}

namespace {

// The rules keyword: "kelvarn" (the default, SelfPlayGame's rules) or "dark".
bool read_rules(PyObject* value, Rules& rules) {
  if (!value) {
    rules = Rules::Kelvarn;
    return true;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "rules must be a str, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "kelvarn") == 0) {
    rules = Rules::Kelvarn;
  } else if (PyUnicode_CompareWithASCIIString(value, "dark") == 0) {
    rules = Rules::Dark;
  } else {
    PyErr_SetString(PyExc_ValueError, "rules must be \"kelvarn\" or \"dark\"");
    return false;
  }
  return true;
}

PyObject* start_batch(PyTypeObject* type, std::size_t n, const GameRecord& start, Rules rules) {
  BatchGames state;
  state.rules = rules;
  try {
    state.starts.push_back(start);
    state.games.assign(n, start);
    state.frames.emplace_back().assign(start.history, rules);
    state.frames.resize(n, state.frames.front());
    state.start_of.assign(n, 0);
    state.plies.assign(n, 0);
    if (rules == Rules::Dark) {
      state.dark_starts.push_back(DarkRecord::start(start.position));
      state.dark.assign(n, state.dark_starts.front());
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  }
  return new_batch(type, std::move(state));
}

GameRecord start_record() {
  GameRecord record;
  record.position = *position_from_fen(StartFen);
  save_history_state(record);
  return record;
}

// GameBatch(n, *, rules="kelvarn"): n games at the start position, sharing one start record.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"n", "rules", nullptr};
  PyObject* count = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:GameBatch", const_cast<char**>(keywords), &count,
                                   &rules_value)) {
    return nullptr;
  }
  Rules rules = Rules::Kelvarn;
  if (!read_rules(rules_value, rules)) return nullptr;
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
  if (overflow > 0 || static_cast<unsigned long long>(n) > MaxGames) return PyErr_NoMemory();
  return start_batch(type, static_cast<std::size_t>(n), start_record(), rules);
}

// One game per FEN text.  Games given the same text share one start record.  Under the dark rules the halfmove
// clock of the text counts toward the 100-ply draw.
PyObject* from_fens(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"texts", "rules", nullptr};
  PyObject* texts = nullptr;
  PyObject* rules_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:from_fens", const_cast<char**>(keywords), &texts,
                                   &rules_value)) {
    return nullptr;
  }
  BatchGames state;
  if (!read_rules(rules_value, state.rules)) return nullptr;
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
        start = static_cast<std::uint32_t>(state.starts.size());
        if (state.rules == Rules::Dark) {
          Py_ssize_t size = 0;
          const char* chars = PyUnicode_AsUTF8AndSize(text.get(), &size);  // read once already
          state.dark_starts.push_back(DarkRecord::start(
              record.position, fen_quiet_plies(std::string_view(chars, static_cast<std::size_t>(size)))));
        }
        state.starts.push_back(std::move(record));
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
  return new_batch(reinterpret_cast<PyTypeObject*>(cls), std::move(state));
}

// Copies of the records of SelfPlayGame objects; each game restarts from its copy.
PyObject* from_games(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"games", nullptr};
  PyObject* games = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_games", const_cast<char**>(keywords), &games)) return nullptr;
  BatchGames state;
  if (!read_games(games, state)) return nullptr;
  if (state.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return nullptr;
  }
  return new_batch(reinterpret_cast<PyTypeObject*>(cls), std::move(state));
}

void batch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_batch(self).state.~BatchGames();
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

// A new 1-D array of one value per game, each worked out by `read` without the interpreter.
template <typename Value, auto Read>
PyObject* per_game(PyObject* self, const char* dtype) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  BufferView view;
  Ref array = new_array({games_of(state)}, dtype, false, view);
  if (!array) return nullptr;
  auto* out = static_cast<Value*>(view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) out[i] = Read(state, i);
  });
  return array.release();
}

bool terminal_of(const BatchGames& s, std::size_t i) {
  return s.rules == Rules::Dark ? s.dark[i].outcome != DarkOutcome::Ongoing : is_terminal(s.games[i].position);
}
float value_of(const BatchGames& s, std::size_t i) {
  const Position& position = s.games[i].position;
  return static_cast<float>(s.rules == Rules::Dark ? dark_value(position, s.dark[i], true)
                                                   : terminal_value(position, true));
}
bool turn_of(const BatchGames& s, std::size_t i) { return s.games[i].position.side_to_move == White; }
bool in_check_of(const BatchGames& s, std::size_t i) { return in_check(s.games[i].position); }
std::int64_t plies_of(const BatchGames& s, std::size_t i) { return s.plies[i]; }

PyObject* rules_property(PyObject* self, void*) {
  // Fixed when the batch is made: no access needed.
  return PyUnicode_FromString(as_batch(self).state.rules == Rules::Dark ? "dark" : "kelvarn");
}

PyObject* terminal_property(PyObject* self, void*) { return per_game<bool, terminal_of>(self, "bool"); }
PyObject* value_property(PyObject* self, void*) { return per_game<float, value_of>(self, "float32"); }
PyObject* turn_property(PyObject* self, void*) { return per_game<bool, turn_of>(self, "bool"); }
PyObject* in_check_property(PyObject* self, void*) { return per_game<bool, in_check_of>(self, "bool"); }
PyObject* plies_property(PyObject* self, void*) { return per_game<std::int64_t, plies_of>(self, "int64"); }

// A move list for the length of one call, shared by all its games, so listing allocates once per call.
std::unique_ptr<MoveList> move_list() {
  try {
    return std::make_unique<MoveList>();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

PyObject* no_legal_move_property(PyObject* self, void*) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  const std::unique_ptr<MoveList> moves = move_list();
  if (!moves) return nullptr;
  BufferView view;
  Ref array = new_array({games_of(state)}, "bool", false, view);
  if (!array) return nullptr;
  auto* out = static_cast<bool*>(view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      generate_moves(state.games[i].position, state.rules, *moves);
      out[i] = moves->size == 0;
    }
  });
  return array.release();
}

// ---- Observation and moves ----------------------------------------------------------------------------------

// The caller's buffer when `out` is given (checked, and returned), else a new array.
Ref output(PyObject* out, Element element, std::initializer_list<Py_ssize_t> shape, BufferView& view) {
  if (out == Py_None) return new_array(shape, element == Element::Float32 ? "float32" : "bool", false, view);
  if (!acquire_output(out, element, shape, view)) return Ref();
  return Ref::borrow(out);
}

// The view keyword: "game" (each frame as its mover saw it, SelfPlayGame.encode()'s input) or "own" (every frame
// as the side to move now saw that position).
bool read_view(PyObject* value, bool& own) {
  own = false;
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "view must be a str, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "own") == 0) {
    own = true;
  } else if (PyUnicode_CompareWithASCIIString(value, "game") != 0) {
    PyErr_SetString(PyExc_ValueError, "view must be \"game\" or \"own\"");
    return false;
  }
  return true;
}

PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"out", "view", nullptr};
  PyObject* out = Py_None;
  PyObject* view_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:observe", const_cast<char**>(keywords), &out, &view_value)) {
    return nullptr;
  }
  bool own = false;
  if (!read_view(view_value, own)) return nullptr;
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  BufferView view;
  Ref array = output(out, Element::Float32, {games_of(state), InputRows, InputColumns}, view);
  if (!array) return nullptr;
  // Bytes, not floats: the caller's buffer need not be aligned for float.
  auto* values = static_cast<unsigned char*>(view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      unsigned char* at = values + i * InputValues * sizeof(float);
      if (own) {
        write_own_input(state.games[i], state.rules, at);
      } else {
        write_input(state.games[i], state.frames[i], at);
      }
    }
  });
  return array.release();
}

PyObject* legal_moves(PyObject* self, PyObject*) {
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  const std::unique_ptr<MoveList> moves = move_list();
  if (!moves) return nullptr;
  BufferView codes_view, counts_view;
  Ref codes = new_array({games_of(state), static_cast<Py_ssize_t>(MaxLegalMoves)}, "uint16", true, codes_view);
  if (!codes) return nullptr;
  Ref counts = new_array({games_of(state)}, "int32", false, counts_view);
  if (!counts) return nullptr;
  auto* code_rows = static_cast<MoveCode*>(codes_view.data());
  auto* count_values = static_cast<std::int32_t*>(counts_view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      generate_moves(state.games[i].position, state.rules, *moves);
      MoveCode* row = code_rows + i * MaxLegalMoves;
      for (std::size_t m = 0; m < moves->size; ++m) row[m] = move_code(moves->moves[m]);
      count_values[i] = static_cast<std::int32_t>(moves->size);
    }
  });
  return PyTuple_Pack(2, codes.get(), counts.get());
}

PyObject* legal_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"out", nullptr};
  PyObject* out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:legal_mask", const_cast<char**>(keywords), &out)) return nullptr;
  GameBatch& batch = as_batch(self);
  SharedAccess access(batch);
  if (!access) return nullptr;
  const BatchGames& state = batch.state;
  const std::unique_ptr<MoveList> moves = move_list();
  if (!moves) return nullptr;
  BufferView view;
  Ref array = output(out, Element::Bool, {games_of(state), ActionCount}, view);
  if (!array) return nullptr;
  auto* mask = static_cast<bool*>(view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      bool* row = mask + i * ActionCount;
      std::fill(row, row + ActionCount, false);
      const Position& position = state.games[i].position;
      generate_moves(position, state.rules, *moves);
      for (const BoardMove move : *moves) row[action_index(position.side_to_move, move)] = true;
    }
  });
  return array.release();
}

// ---- Play ---------------------------------------------------------------------------------------------------

// A new status array for a step; the move of game i is given by `move_of(i)` (nothing for no move).
template <typename MoveOf>
PyObject* play_all(BatchGames& state, MoveOf&& move_of) {
  BufferView view;
  Ref statuses = new_array({games_of(state)}, "int8", false, view);
  if (!statuses) return nullptr;
  auto* status = static_cast<std::int8_t*>(view.data());
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      const std::optional<BoardMove> move = move_of(i);
      int code = NoMoveWithIndex;
      if (move) {
        const MoveProblem problem = state.rules == Rules::Dark ? apply_dark_move(state.games[i], state.dark[i], *move)
                                                               : apply_move(state.games[i], *move);
        if (problem == MoveProblem::None) {
          state.frames[i].push(state.games[i].position, state.rules);
          if (state.plies[i] != UINT32_MAX) ++state.plies[i];
        }
        code = status_of(problem);
      }
      status[i] = static_cast<std::int8_t>(code);
    }
  });
  return statuses.release();
}

PyObject* step(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"codes", nullptr};
  PyObject* values = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:step", const_cast<char**>(keywords), &values)) return nullptr;
  GameBatch& batch = as_batch(self);
  ExclusiveAccess access(batch);
  if (!access) return nullptr;
  std::vector<std::uint16_t> codes;
  if (!read_integers(values, batch.state.size(), MoveCodeLimit, "codes", codes)) return nullptr;
  return play_all(batch.state, [&](std::size_t i) { return move_from_code(codes[i]); });
}

PyObject* step_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"indices", nullptr};
  PyObject* values = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:step_index", const_cast<char**>(keywords), &values)) {
    return nullptr;
  }
  GameBatch& batch = as_batch(self);
  ExclusiveAccess access(batch);
  if (!access) return nullptr;
  BatchGames& state = batch.state;
  std::vector<std::uint16_t> indices;
  if (!read_integers(values, state.size(), ActionCount, "indices", indices)) return nullptr;
  const std::unique_ptr<MoveList> moves = move_list();
  if (!moves) return nullptr;
  // Promotions that share an index resolve to the first of them in listing order, every time.
  return play_all(state, [&](std::size_t i) -> std::optional<BoardMove> {
    const Position& position = state.games[i].position;
    generate_moves(position, state.rules, *moves);
    for (const BoardMove move : *moves) {
      if (action_index(position.side_to_move, move) == indices[i]) return move;
    }
    return std::nullopt;
  });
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
  if (values == Py_None) {
    try {
      mask.assign(state.size(), 1);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  } else if (!read_mask(values, state.size(), mask)) {
    return nullptr;
  }
  // Copies of start records with caller-supplied frames allocate: those are all made first, so that running out
  // of memory changes no game.
  std::vector<std::pair<std::size_t, GameRecord>> allocated;
  try {
    for (std::size_t i = 0; i < state.size(); ++i) {
      if (mask[i] && state.starts[state.start_of[i]].history.holds_exact()) {
        allocated.emplace_back(i, state.starts[state.start_of[i]]);
      }
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  without_interpreter([&] {
    for (std::size_t i = 0; i < state.size(); ++i) {
      if (!mask[i]) continue;
      const GameRecord& start = state.starts[state.start_of[i]];
      // Copying a record without caller-supplied frames allocates nothing; a game that held some frees them.
      if (!start.history.holds_exact()) state.games[i] = start;
      state.frames[i].assign(start.history, state.rules);
      if (state.rules == Rules::Dark) state.dark[i] = state.dark_starts[state.start_of[i]];
      state.plies[i] = 0;
    }
    for (auto& [i, record] : allocated) state.games[i] = std::move(record);
  });
  Py_RETURN_NONE;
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

// Pickles by value: the restoring function of this module and the batch's bytes.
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
  return Py_BuildValue("(O(O))", restore_function.get(), bytes.get());
}

// ---- The class ----------------------------------------------------------------------------------------------

template <typename Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyGetSetDef batch_getset[] = {
    {.name = "terminal", .get = terminal_property, .set = nullptr,
     .doc = "Whether the game has ended, per game (bool): a king captured, and under the dark rules a draw too.",
     .closure = nullptr},
    {.name = "value", .get = value_property, .set = nullptr,
     .doc = "The result for White, per game (float32): 1, -1, or 0 while both kings stand (and for a draw).",
     .closure = nullptr},
    {.name = "rules", .get = rules_property, .set = nullptr, .doc = "The rules the games are played by: 'kelvarn' "
     "or 'dark'.", .closure = nullptr},
    {.name = "turn", .get = turn_property, .set = nullptr, .doc = "True where White is to move (bool).",
     .closure = nullptr},
    {.name = "no_legal_move", .get = no_legal_move_property, .set = nullptr,
     .doc = "True where the side to move has no legal move (bool).", .closure = nullptr},
    {.name = "in_check", .get = in_check_property, .set = nullptr,
     .doc = "True where the king of the side to move is attacked (bool).", .closure = nullptr},
    {.name = "plies", .get = plies_property, .set = nullptr,
     .doc = "Moves played since creation or the last reset, per game (int64).", .closure = nullptr},
    {},
};

PyMethodDef batch_methods[] = {
    {.ml_name = "from_fens", .ml_meth = as_cfunction(from_fens), .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_fens($type, texts, *, rules='kelvarn')\n--\n\nOne game per FEN text."},
    {.ml_name = "from_games", .ml_meth = as_cfunction(from_games),
     .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_games($type, games)\n--\n\nOne game per SelfPlayGame, position and history copied."},
    {.ml_name = "game", .ml_meth = as_cfunction(game), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "game($self, i)\n--\n\nA new SelfPlayGame equal to game i."},
    {.ml_name = "observe", .ml_meth = as_cfunction(observe), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "observe($self, out=None, *, view='game')\n--\n\nThe network input of every game, (n, 64, 106) "
               "float32: with view='own' every frame as the side to move saw that position."},
    {.ml_name = "legal_moves", .ml_meth = legal_moves, .ml_flags = METH_NOARGS,
     .ml_doc = "legal_moves($self)\n--\n\n(codes, counts): the legal move codes of every game."},
    {.ml_name = "legal_mask", .ml_meth = as_cfunction(legal_mask), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "legal_mask($self, out=None)\n--\n\nThe action indices of the legal moves, (n, 4352) bool."},
    {.ml_name = "step", .ml_meth = as_cfunction(step), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step($self, codes)\n--\n\nPlays one move code per game; returns the status of each."},
    {.ml_name = "step_index", .ml_meth = as_cfunction(step_index), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step_index($self, indices)\n--\n\nPlays one legal move per game, chosen by action index."},
    {.ml_name = "reset", .ml_meth = as_cfunction(reset), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "reset($self, mask=None)\n--\n\nRestarts the selected games from their start records."},
    {.ml_name = "__reduce__", .ml_meth = reduce, .ml_flags = METH_NOARGS, .ml_doc = "__reduce__($self)\n--\n\n"},
    {},
};

PyType_Slot batch_slots[] = {
    {.slot = Py_tp_doc,
     .pfunc = const_cast<char*>("GameBatch(n, *, rules='kelvarn')\n--\n\nn games of fog-of-war chess, stepped together: "
                                "under rules='dark' the standard fog-of-war rules.")},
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

// The class is shared by every import in the process, so it is created once and kept for the life of the
// process.  This is the module's only global state.
PyObject* batch_type() {
  static std::atomic<PyObject*> created{nullptr};
  if (PyObject* type = created.load(std::memory_order_acquire)) return type;
  PyObject* fresh = PyType_FromSpec(&batch_spec);
  if (!fresh) return nullptr;
  PyObject* expected = nullptr;
  if (!created.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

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

PyObject* restore(PyObject*, PyObject* bytes) {
  PyObject* type = batch_type();
  if (!type) return nullptr;
  return batch_from_bytes(reinterpret_cast<PyTypeObject*>(type), bytes);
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
    {.ml_name = "_restore", .ml_meth = restore, .ml_flags = METH_O,
     .ml_doc = "_restore(data, /)\n--\n\nA GameBatch from the bytes its pickling wrote."},
    {},
};

// ---- The module ---------------------------------------------------------------------------------------------

Ref status_messages() {
  Ref messages(PyTuple_New(NoMoveWithIndex + 1));
  if (!messages) return Ref();
  for (int code = 0; code <= NoMoveWithIndex; ++code) {
    const char* text = code == NoMoveWithIndex ? NoMoveWithIndexMessage : describe(static_cast<MoveProblem>(code));
    PyObject* message = PyUnicode_FromString(text);
    if (!message) return Ref();
    PyTuple_SET_ITEM(messages.get(), code, message);
  }
  return messages;
}

int kelvarn_batch_exec(PyObject* module) {
  // One class object serves the whole process, so it must never be reached from a second interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "kelvarn_batch can only be imported in the main interpreter");
    return -1;
  }
  PyObject* type = batch_type();
  if (!type || PyModule_AddObjectRef(module, "GameBatch", type) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ACTIONS", ActionCount) < 0 ||
      PyModule_AddIntConstant(module, "MAX_LEGAL_MOVES", static_cast<long>(MaxLegalMoves)) < 0) {
    return -1;
  }
  for (const StatusName& status : StatusNames) {
    if (PyModule_AddIntConstant(module, status.name, status.code) < 0) return -1;
  }
  Ref messages = status_messages();
  if (!messages || PyModule_AddObjectRef(module, "STATUS_MESSAGES", messages.get()) < 0) return -1;

  Ref all(PyList_New(0));
  if (!all) return -1;
  const auto add = [&](const char* name) {
    Ref text(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
  };
  for (const char* name : {"GameBatch", "ACTIONS", "MAX_LEGAL_MOVES", "STATUS_MESSAGES", "code_from_uci",
                           "code_to_uci", "code_from_move", "code_to_move"}) {
    if (!add(name)) return -1;
  }
  for (const StatusName& status : StatusNames) {
    if (!add(status.name)) return -1;
  }
  if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  return add_belief_class(module);
}

PyModuleDef_Slot kelvarn_batch_slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(kelvarn_batch_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {.slot = Py_mod_multiple_interpreters, .value = Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

PyModuleDef kelvarn_batch_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kelvarn_batch",
    .m_doc = "Fog-of-war chess in batches for reinforcement learning: many games stepped per call by integer moves, "
             "observed into float32 buffers, with the rules of kelvarn.SelfPlayGame.",
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = kelvarn_batch_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace kelvarn

PyMODINIT_FUNC PyInit_kelvarn_batch() { return PyModuleDef_Init(&kelvarn::kelvarn_batch_module); }
