// The class kelvarn_batch.Belief: one player's belief about one game of a GameBatch, kept by the core's Belief.
//
// Methods follow the batch's order: bind the arguments, take access (exclusive for update and observe, shared
// otherwise), copy what the call needs in with the interpreter held, then do the work without it.  An update reads
// the game's last ply from the batch while holding the batch's shared access, lets the batch go, and only then
// expands the set; observe reads no batch, only the player's observation and mask, copied in first.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_space.h"
#include "batch/arrays.h"
#include "batch/batch.h"
#include "batch/belief_class.h"
#include "belief/belief.h"
#include "belief/turn.h"
#include "rules/outcome.h"
#include "python/access.h"
#include "python/choices.h"
#include "python/interpreter.h"
#include "python/methods.h"
#include "python/module_once.h"
#include "python/names.h"
#include "python/ref.h"
#include "rules/fen.h"

namespace kelvarn {
namespace {

// The instance layout. Python hands out raw zeroed memory for it, so the C++ members are
// constructed by hand in make_belief and the belief is destroyed by hand in belief_dealloc. The
// optional is filled before the object reaches a caller and is not emptied until then, which is
// why methods dereference it without a test.
struct BeliefObject {
  PyObject_HEAD
  std::optional<Belief> belief;
  // Needed because the long calls let the interpreter go: another thread can then enter a method
  // of the same object, and holding the interpreter no longer keeps the calls apart.
  AccessFlag access;
};

// Valid only for a real Belief instance. The cast works because PyObject_HEAD is the first member,
// so both pointers name the same address.
BeliefObject& as_belief(PyObject* self) { return *reinterpret_cast<BeliefObject*>(self); }

// Which message a caller sees depends on the access it asked for: a reader can only be stopped by
// a call that changes the belief, while a changing call is stopped by a call of either kind.
constexpr char BeliefBeingChanged[] = "Belief is being changed by update() or observe() in another call";
constexpr char BeliefInUse[] = "Belief is in use by another call";

using SharedAccess = SharedAccessOf<BeliefBeingChanged>;
using ExclusiveAccess = ExclusiveAccessOf<BeliefInUse>;

bool read_player(PyObject* value, Side& side) {
  return read_choice(value, "player", {{"white", White}, {"black", Black}}, side);
}

// One range for every way a belief is made, its bytes included (Belief::MaxCapacity says why it ends there).
bool read_capacity(Py_ssize_t capacity) {
  // The test for values below 1 comes first, so the cast to an unsigned type only sees positive
  // numbers. Capacity 0 and -5 both stop there, and later casts of a capacity that passed need no
  // check of their own.
  if (capacity < 1 || static_cast<std::size_t>(capacity) > Belief::MaxCapacity) {
    PyErr_Format(PyExc_ValueError, "capacity must be at least 1 and at most %zu", Belief::MaxCapacity);
    return false;
  }
  return true;
}

bool read_seed(PyObject* value, std::uint64_t& seed) {
  // Python's bool is a subclass of int, so True would pass PyLong_Check and has to be refused
  // first. Unlike read_count, this takes no objects that merely offer __index__.
  if (PyBool_Check(value) || !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "seed must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  // Any int: its low 64 bits.
  seed = PyLong_AsUnsignedLongLongMask(value);
  // All bits set is both the error mark and a valid result: a seed of -1 gives 2^64 - 1 with no
  // exception pending and is accepted. Larger ints wrap, so 2^64 + 5 seeds like 5.
  return !(seed == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

// The batch argument, checked to be a GameBatch.
GameBatch* batch_argument(PyObject* batch) {
  // A borrowed reference, so it is not released here. The GameBatch pointer returned below is
  // borrowed too: it stays valid for the call because the caller's arguments keep the batch alive.
  PyObject* type = batch_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(batch, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "batch must be a GameBatch, not %.200s", Py_TYPE(batch)->tp_name);
    return nullptr;
  }
  return &as_batch(batch);
}

// Callers hold the batch's access when they ask, so the size can't change between this check and
// the indexing after it. Negative indices don't count from the end: with 3 games, 0 to 2 pass,
// while 3 and -1 raise IndexError.
bool index_in_range(const BatchGames& state, Py_ssize_t i) {
  if (i < 0 || static_cast<std::size_t>(i) >= state.size()) {
    PyErr_Format(PyExc_IndexError, "game index %zd is out of range for a batch of %zu games", i, state.size());
    return false;
  }
  return true;
}

// The single way to a Python Belief, shared by the constructor, from_fen, clone and
// restore_belief. It needs the interpreter held and returns a new reference, or null with the
// exception set by the allocation, in which case the belief stays with the caller and is destroyed
// there.
PyObject* make_belief(PyTypeObject* type, Belief&& belief) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  BeliefObject& object = as_belief(self);
  // Placement new, not assignment: no C++ object lives in this memory yet, and assigning would
  // treat the zeroed bytes as one.
  new (&object.belief) std::optional<Belief>(std::move(belief));
  new (&object.access) AccessFlag();
  return self;
}

// Turns running out of memory into a MemoryError, since a C++ exception must not travel up through
// Python's C frames. An empty result therefore means that an exception is set. The capacity must
// already have passed read_capacity.
std::optional<Belief> new_belief(const Position& start, Side player, Rules rules, unsigned quiet, Py_ssize_t capacity,
                                 std::uint64_t seed) {
  try {
    return Belief(start, player, rules, quiet, static_cast<std::size_t>(capacity), seed);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

// Belief(batch, i, player, *, capacity=100000, seed=0): the belief of `player` in game i of the batch, which must
// stand at its start (no move played since it was made or reset).
PyObject* belief_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"batch", "i", "player", "capacity", "seed", nullptr};
  PyObject* batch_object = nullptr;
  // The preset capacity survives when the keyword is left out, as the parser writes only to the
  // variables of arguments it was given. The $ in the format below makes capacity and seed
  // keyword-only.
  Py_ssize_t i = 0, capacity = static_cast<Py_ssize_t>(Belief::DefaultCapacity);
  PyObject* player_value = nullptr;
  PyObject* seed_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OnO|$nO:Belief", const_cast<char**>(keywords), &batch_object, &i,
                                   &player_value, &capacity, &seed_value)) {
    return nullptr;
  }
  Side player = White;
  std::uint64_t seed = 0;
  // The plain values are checked before the batch is looked at, so a bad one fails the same way
  // whatever the batch is doing. The chain stops at the first failure and leaves that check's
  // exception in place.
  if (!read_player(player_value, player) || !read_capacity(capacity) || (seed_value && !read_seed(seed_value, seed))) {
    return nullptr;
  }
  GameBatch* batch = batch_argument(batch_object);
  if (!batch) return nullptr;
  std::optional<Belief> belief;
  {
    // Held for this block alone: the checks and the read of the position see one unchanging state,
    // and the batch is free again before the Python object is allocated. While a step sent by
    // send() waits for its recv(), the batch is held exclusively and this access is refused.
    SharedBatchAccess access(*batch);
    if (!access) return nullptr;
    const BatchGames& state = batch->state;
    if (!index_in_range(state, i)) return nullptr;
    const auto game = static_cast<std::size_t>(i);
    // update accepts only the ply right after the belief's last, so a new belief could never catch
    // up with a game that is already, say, 3 plies in.
    if (state.plies[game] != 0) {
      PyErr_Format(PyExc_ValueError, "game %zd has moved since it started: a belief starts with its game", i);
      return nullptr;
    }
    // The index of the game's entry in the batch's start tables. The check below and the dark
    // rules' quiet count both go through it, not through the game's own index.
    const std::uint32_t start = state.start_of[game];
    if (state.starts[start].history.holds_exact()) {
      PyErr_Format(PyExc_ValueError, "game %zd started from imported frames, whose positions are not known", i);
      return nullptr;
    }
    // dark_starts is read only under the dark rules; under the others the count is 0 and the table
    // is not touched.
    const unsigned quiet = state.rules == Rules::Dark ? state.dark_starts[start].quiet_plies : 0;
    belief = new_belief(state.games[game].position, player, state.rules, quiet, capacity, seed);
  }
  if (!belief) return nullptr;
  return make_belief(type, std::move(*belief));
}

constexpr const char* StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Belief.from_fen(fen=None, *, player, rules='kelvarn', capacity=100000, seed=0): a belief from scratch, for a game
// starting at the FEN text (the start position when None), whose pieces the player knows.
PyObject* from_fen(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"fen", "player", "rules", "capacity", "seed", nullptr};
  PyObject* fen = Py_None;
  PyObject* player_value = nullptr;
  PyObject* rules_value = nullptr;
  PyObject* seed_value = nullptr;
  Py_ssize_t capacity = static_cast<Py_ssize_t>(Belief::DefaultCapacity);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OOnO:from_fen", const_cast<char**>(keywords), &fen, &player_value,
                                   &rules_value, &capacity, &seed_value)) {
    return nullptr;
  }
  // The parser's format puts every argument after the |, because fen is optional and comes first.
  // That makes player optional to the parser as well, so its absence has to be caught by hand.
  if (!player_value) {
    PyErr_SetString(PyExc_TypeError, "from_fen() missing required keyword argument 'player'");
    return nullptr;
  }
  Side player = White;
  Rules rules = Rules::Kelvarn;
  std::uint64_t seed = 0;
  if (!read_player(player_value, player) || !read_rules(rules_value, rules) || !read_capacity(capacity) ||
      (seed_value && !read_seed(seed_value, seed))) {
    return nullptr;
  }
  // A view, not a copy: it points at the constant above or at the UTF-8 text kept inside the
  // caller's str, which the arguments keep alive until the call returns.
  std::string_view text = StartFen;
  if (fen != Py_None) {
    if (!PyUnicode_Check(fen)) {
      PyErr_Format(PyExc_TypeError, "fen must be a str or None, not %.200s", Py_TYPE(fen)->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    // Asking for the size keeps the whole text in view, so a str with a NUL character inside
    // reaches the FEN reader in full instead of being cut there. A str that has no UTF-8 form,
    // such as one with a lone surrogate, fails here with Python's own exception.
    const char* chars = PyUnicode_AsUTF8AndSize(fen, &size);
    if (!chars) return nullptr;
    text = std::string_view(chars, static_cast<std::size_t>(size));
  }
  const std::optional<Position> start = position_from_fen(text);
  if (!start) {
    PyErr_SetString(PyExc_ValueError, "Invalid FEN string");
    return nullptr;
  }
  // The FEN's count of quiet plies matters only to the dark rules, as in belief_new; otherwise the
  // belief starts from 0 whatever the text says.
  std::optional<Belief> belief =
      new_belief(*start, player, rules, rules == Rules::Dark ? fen_quiet_plies(text) : 0, capacity, seed);
  if (!belief) return nullptr;
  return make_belief(reinterpret_cast<PyTypeObject*>(cls), std::move(*belief));
}

void belief_dealloc(PyObject* self) {
  // Read before tp_free, after which self can't be touched. Instances of a class made from a spec
  // own a reference to it, taken by tp_alloc, so it is given back last, once nothing here needs
  // the type.
  PyTypeObject* type = Py_TYPE(self);
  as_belief(self).belief.~optional<Belief>();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Update -------------------------------------------------------------------------------------------------

// update(batch, i): takes in the last ply of game i, which must be the ply after the belief's last.
PyObject* update(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"batch", "i", nullptr};
  PyObject* batch_object = nullptr;
  Py_ssize_t i = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On:update", const_cast<char**>(keywords), &batch_object, &i)) {
    return nullptr;
  }
  BeliefObject& object = as_belief(self);
  // Taken before the batch is looked at and kept to the end, so the ply count compared below is
  // still the belief's count when the sighting is taken in.
  ExclusiveAccess access(object);
  if (!access) return nullptr;
  Belief& belief = *object.belief;
  GameBatch* batch = batch_argument(batch_object);
  if (!batch) return nullptr;
  // Filled under the batch's access and used after it has been released, so the long expansion
  // does not keep other calls off the batch.
  std::optional<Sighting> sighting;
  {
    SharedBatchAccess batch_access(*batch);
    if (!batch_access) return nullptr;
    const BatchGames& state = batch->state;
    if (!index_in_range(state, i)) return nullptr;
    const auto game = static_cast<std::size_t>(i);
    if (state.rules != belief.rules()) {
      PyErr_SetString(PyExc_ValueError, "the batch plays by other rules than the belief");
      return nullptr;
    }
    // Widened to 64 bits so that adding 1 can't wrap. With 4 plies taken in, the game must stand
    // at 5: at 4 the same ply would be taken in twice, at 6 one would be skipped.
    if (static_cast<std::uint64_t>(state.plies[game]) != static_cast<std::uint64_t>(belief.plies()) + 1) {
      PyErr_Format(PyExc_ValueError, "game %zd has played %u plies, the belief has taken in %u: update after every ply", i,
                   state.plies[game], belief.plies());
      return nullptr;
    }
    const Position& position = state.games[game].position;
    // The dark rules keep an outcome beside each game, so it is read from there; under the other
    // rules the end of a game is worked out from the position itself.
    const bool ongoing = state.rules == Rules::Dark ? state.dark[game].outcome == Outcome::Ongoing
                                                    : !is_terminal(position);
    sighting = sighting_of(state.games[game], belief.player(), state.rules, ongoing);
    if (!sighting) {
      PyErr_Format(PyExc_ValueError, "game %zd does not show the player's last move", i);
      return nullptr;
    }
  }
  // Two failures are kept apart: the wrapper returns false with its exception already set, while a
  // refused ply leaves taken false and sets none. The ValueError for the latter has to wait until
  // the interpreter is held again.
  bool taken = false;
  if (!without_interpreter_or_memory_error([&] { taken = belief.update(*sighting); })) return nullptr;
  if (!taken) {
    PyErr_Format(PyExc_ValueError, "game %zd is not at the belief's next ply (another side is to move)", i);
    return nullptr;
  }
  Py_RETURN_NONE;
}

const char* turn_problem_text(TurnProblem problem) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a TurnProblem is added. None yields the empty text, but observe asks only after ruling it
  // out.
  switch (problem) {
    case TurnProblem::None: break;
    case TurnProblem::NotZeroOrOne: return "observation must hold only 0 and 1";
    case TurnProblem::TwoPlanes: return "observation has a row of a frame with more than one plane set";
    case TurnProblem::OtherPieces:
      return "the observation shows other pieces of the player's than the belief holds: observe the player's own "
             "observation once at each of its turns";
    case TurnProblem::NoOwnMove: return "the observation shows no move of the player's since its last turn";
    case TurnProblem::NoMoves: return "mask offers no move: the player is not to move in a game that goes on";
    case TurnProblem::NotPlayersMoves: return "mask offers a move none of the player's pieces can make";
    case TurnProblem::KingCaptured:
      return "the observation shows a king captured: the game has ended, and observe() takes in turns of a game "
             "that goes on";
  }
  return "";
}

// observe(observation, mask): takes in the player's turn from what it is given at it, its private observation and
// its legal mask, and nothing of the game itself.
PyObject* observe(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"observation", "mask", nullptr};
  PyObject* observation = nullptr;
  PyObject* mask_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:observe", const_cast<char**>(keywords), &observation,
                                   &mask_value)) {
    return nullptr;
  }
  BeliefObject& object = as_belief(self);
  ExclusiveAccess access(object);
  if (!access) return nullptr;
  // Private copies, because the caller's arrays could be changed by another thread once the
  // interpreter is let go.
  std::vector<std::uint8_t> input, mask;
  // These checks fix the sizes, 64 * 106 = 6784 input bytes and ActionCount mask bytes;
  // take_in_turn gets bare pointers and is told no lengths. An input value such as 0.5 is not
  // refused here but copied as 2, which lets the turn reader report it.
  if (!read_input(observation, "observation", input) || !read_mask(mask_value, ActionCount, mask)) return nullptr;
  TurnProblem problem = TurnProblem::None;
  Belief& belief = *object.belief;
  if (!without_interpreter_or_memory_error([&] { problem = take_in_turn(belief, input.data(), mask.data()); })) {
    return nullptr;
  }
  if (problem != TurnProblem::None) {
    PyErr_SetString(PyExc_ValueError, turn_problem_text(problem));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- Reading ------------------------------------------------------------------------------------------------

Py_ssize_t belief_length(PyObject* self) {
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  // Python's length slot signals failure with -1 and an exception, not with null. So len() raises
  // while update() or observe() runs in another thread.
  if (!access) return -1;
  return static_cast<Py_ssize_t>(object.belief->size());
}

// Holds shared access while the given reader runs, so a property never sees a belief halfway
// through an update. The readers only fetch a value and make a Python object from it, so the
// interpreter stays held throughout. Each returns a new reference.
template <typename Read>
PyObject* read_property(PyObject* self, Read&& read) {
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  return read(*object.belief);
}

PyObject* exact_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyBool_FromLong(b.exact()); });
}
PyObject* size_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyLong_FromSize_t(b.size()); });
}
PyObject* player_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyUnicode_FromString(b.player() == White ? "white" : "black"); });
}
PyObject* rules_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyUnicode_FromString(b.rules() == Rules::Dark ? "dark" : "kelvarn"); });
}
PyObject* capacity_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyLong_FromSize_t(b.capacity()); });
}
PyObject* plies_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyLong_FromUnsignedLong(b.plies()); });
}
PyObject* memory_property(PyObject* self, void*) {
  return read_property(self, [](const Belief& b) { return PyLong_FromSize_t(b.memory_bytes()); });
}

// Any integer (an int, a NumPy integer, anything with __index__) but a bool, as capacity= and game indices are read.
bool read_count(PyObject* value, std::size_t& k) {
  // As for seeds, True and False offer __index__ and would count as 1 and 0 unless refused first.
  if (PyBool_Check(value) || !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "k must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return false;
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  // -1 is both the error mark and a number a caller can pass. A k of 2**70 leaves an OverflowError
  // pending and stops here; a real -1 goes on to the ValueError below. Zero is accepted, and it is
  // up to the callers what an empty draw means.
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "k must not be negative");
    return false;
  }
  k = static_cast<std::size_t>(n);
  return true;
}

// The chosen positions and their plies without a pawn move or capture, worked out without the interpreter.
struct Drawn {
  std::vector<Position> positions;
  std::vector<unsigned> quiet;
};

// Shared by sample and sample_batch, so the same k and seed choose the same positions in both. The
// caller must hold the belief's access throughout, since the chosen numbers are indices into the
// held set and mean nothing once it changes. On failure it returns false with an exception set.
bool draw(const Belief& belief, std::size_t k, std::uint64_t seed, Drawn& drawn) {
  return without_interpreter_or_memory_error([&] {
    const std::vector<std::size_t> chosen = belief.sample(k, seed);
    drawn.positions.reserve(chosen.size());
    drawn.quiet.reserve(chosen.size());
    // Both vectors grow together, so entry i of one belongs to entry i of the other; the callers
    // index them in step.
    for (const std::size_t i : chosen) {
      drawn.positions.push_back(belief.position(i));
      drawn.quiet.push_back(belief.quiet_plies(i));
    }
  });
}

// The caller passes the format so that its own name, after the colon, appears in the parser's
// messages. seed is left as the caller set it when the argument is missing.
bool sample_arguments(PyObject* args, PyObject* kwargs, const char* format, std::size_t& k, std::uint64_t& seed) {
  static const char* const keywords[] = {"k", "seed", nullptr};
  PyObject* k_value = nullptr;
  PyObject* seed_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &k_value, &seed_value)) {
    return false;
  }
  return read_count(k_value, k) && (!seed_value || read_seed(seed_value, seed));
}

// sample(k, seed=0): k distinct held positions as FEN texts (every one, shuffled, when k is not below the size);
// under the dark rules the halfmove clock is the position's plies without a pawn move or capture.
PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::size_t k = 0;
  std::uint64_t seed = 0;
  if (!sample_arguments(args, kwargs, "O|O:sample", k, seed)) return nullptr;
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  Drawn drawn;
  if (!draw(*object.belief, k, seed, drawn)) return nullptr;
  // The slots start out null. Leaving early below is still sound, as releasing a partly filled
  // list skips the null ones.
  Ref list(PyList_New(static_cast<Py_ssize_t>(drawn.positions.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < drawn.positions.size(); ++i) {
    std::string text;
    // Building the text can run out of memory with the interpreter held, outside the wrapper that
    // handles this elsewhere, so the exception is caught here.
    try {
      text = fen_of(drawn.positions[i], drawn.quiet[i]);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!item) return nullptr;
    // Takes over the reference to item, so it must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// sample_batch(k, seed=0): the same positions as a GameBatch under the belief's rules, each game starting there as
// from_fens would start it (one frame of history; under the dark rules its plies without a pawn move or capture).
PyObject* sample_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::size_t k = 0;
  std::uint64_t seed = 0;
  if (!sample_arguments(args, kwargs, "O|O:sample_batch", k, seed)) return nullptr;
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  const Belief& belief = *object.belief;
  Drawn drawn;
  if (!draw(belief, k, seed, drawn)) return nullptr;
  // Reached with k = 0, for which sample returns an empty list; a batch has no empty form.
  if (drawn.positions.empty()) {
    PyErr_SetString(PyExc_ValueError, "a GameBatch needs at least one game");
    return nullptr;
  }
  PyObject* type = batch_type();
  if (!type) return nullptr;
  BatchGames state;
  // Carried over so that the new batch can be handed back to this belief: update and holds refuse
  // a batch whose rules differ.
  state.rules = belief.rules();
  if (!without_interpreter_or_memory_error([&] {
        state.reserve(drawn.positions.size());
        for (std::size_t i = 0; i < drawn.positions.size(); ++i) {
          GameRecord record;
          // Set before save_history_state, which is given nothing but the record and so can only
          // save what is already in it.
          record.position = drawn.positions[i];
          save_history_state(record);
          state.add_start(record, drawn.quiet[i]);
        }
      })) {
    return nullptr;
  }
  // The batch takes over the games and starts with a single worker thread, whatever their number.
  return new_batch(reinterpret_cast<PyTypeObject*>(type), std::move(state), 1);
}

// contains(fen): whether the position of the FEN text (placement, side to move, castling rights, en-passant pawn;
// not the move counters) is held.  Texts of positions the dark rules reach are read as they are, kings in check
// and all.
PyObject* contains_method(PyObject* self, PyObject* fen) {
  if (!PyUnicode_Check(fen)) {
    PyErr_Format(PyExc_TypeError, "contains() argument must be str, not %.200s", Py_TYPE(fen)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(fen, &size);
  if (!chars) return nullptr;
  // Read before access is taken, so an invalid text gives the same ValueError whether or not the
  // belief is busy.
  const std::optional<Position> position = position_from_any_fen(std::string_view(chars, static_cast<std::size_t>(size)));
  if (!position) {
    PyErr_SetString(PyExc_ValueError, "Invalid FEN string");
    return nullptr;
  }
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  return PyBool_FromLong(object.belief->contains(*position));
}

// holds(batch, i): whether the position game i of the batch stands in is held, for a harness that knows the game and
// measures how often a sampled belief has lost it (an agent, which does not know the game, has no use for it).
PyObject* holds_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"batch", "i", nullptr};
  PyObject* batch_object = nullptr;
  Py_ssize_t i = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On:holds", const_cast<char**>(keywords), &batch_object, &i)) {
    return nullptr;
  }
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  GameBatch* batch = batch_argument(batch_object);
  if (!batch) return nullptr;
  // Unlike in update, the batch's access lasts until the return, because contains reads the
  // position where it lies in the batch. Plies are not compared: a belief that lags behind the
  // game is simply asked about the game's present position.
  SharedBatchAccess batch_access(*batch);
  if (!batch_access) return nullptr;
  const BatchGames& state = batch->state;
  if (!index_in_range(state, i)) return nullptr;
  if (state.rules != object.belief->rules()) {
    PyErr_SetString(PyExc_ValueError, "the batch plays by other rules than the belief");
    return nullptr;
  }
  return PyBool_FromLong(object.belief->contains(state.games[static_cast<std::size_t>(i)].position));
}

// ---- Copies and pickling ------------------------------------------------------------------------------------

PyObject* clone(PyObject* self, PyObject*) {
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  // The copy can be large, so it is made without the interpreter; the shared access keeps the
  // source unchanged meanwhile, and other readers may go on.
  std::optional<Belief> copy;
  if (!without_interpreter_or_memory_error([&] { copy.emplace(*object.belief); })) return nullptr;
  return make_belief(Py_TYPE(self), std::move(*copy));
}

// Pickles as a call: the pair of _restore_belief and a tuple holding the belief's bytes. Pickle
// stores the function by module and name, so existing pickles stop loading if either is renamed.
PyObject* reduce(PyObject* self, PyObject*) {
  BeliefObject& object = as_belief(self);
  SharedAccess access(object);
  if (!access) return nullptr;
  std::string bytes;
  if (!without_interpreter_or_memory_error([&] { object.belief->append_bytes(bytes); })) return nullptr;
  Ref module(PyImport_ImportModule(BatchModuleName));
  if (!module) return nullptr;
  // Fetched from the module because pickle looks the name up again and insists on finding the very
  // same object.
  Ref restore_function(PyObject_GetAttrString(module.get(), "_restore_belief"));
  if (!restore_function) return nullptr;
  Ref data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return nullptr;
  return Py_BuildValue("(O(O))", restore_function.get(), data.get());
}

// Declared ahead: restore_belief needs the class, whose spec and tables can only follow the
// methods they list.
PyObject* belief_type();

PyObject* restore_belief(PyObject*, PyObject* data) {
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "_restore_belief() argument must be bytes, not %.200s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  // Looks straight into the bytes object. Reading it without the interpreter is sound because
  // bytes don't change and the caller holds a reference for the whole call.
  const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  std::optional<Belief> belief;
  if (!without_interpreter_or_memory_error([&] { belief = Belief::from_bytes(bytes); })) return nullptr;
  // No exception is pending here: from_bytes reports data it can't read by an empty result, and
  // memory errors have already returned above.
  if (!belief) {
    PyErr_SetString(PyExc_ValueError, "these bytes are not those of a Belief");
    return nullptr;
  }
  PyObject* type = belief_type();
  if (!type) return nullptr;
  return make_belief(reinterpret_cast<PyTypeObject*>(type), std::move(*belief));
}

// ---- The class ----------------------------------------------------------------------------------------------

PyGetSetDef belief_getset[] = {
    {.name = "exact", .get = exact_property, .set = nullptr,
     .doc = "True while the belief holds every consistent position, False once it holds a sample of them.",
     .closure = nullptr},
    {.name = "size", .get = size_property, .set = nullptr, .doc = "The number of positions held.", .closure = nullptr},
    {.name = "player", .get = player_property, .set = nullptr, .doc = "The player: 'white' or 'black'.",
     .closure = nullptr},
    {.name = "rules", .get = rules_property, .set = nullptr, .doc = "The rules: 'kelvarn' or 'dark'.",
     .closure = nullptr},
    {.name = "capacity", .get = capacity_property, .set = nullptr,
     .doc = "The most positions held: exact up to it, a sample beyond.", .closure = nullptr},
    {.name = "plies", .get = plies_property, .set = nullptr, .doc = "The plies taken in since the start.",
     .closure = nullptr},
    {.name = "memory_bytes", .get = memory_property, .set = nullptr,
     .doc = "The bytes the belief holds, its stored sets included.", .closure = nullptr},
    {},
};

// as_cfunction is needed only for the functions that take keywords; contains, clone and __reduce__
// already have the plain two-argument signature. The part of each text before the -- line is what
// Python shows as the signature, so it must be kept in step with the parser formats. The empty
// entry ends the table.
PyMethodDef belief_methods[] = {
    {.ml_name = "from_fen", .ml_meth = as_cfunction(from_fen), .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_fen($type, fen=None, *, player, rules='kelvarn', capacity=100000, seed=0)\n--\n\n"
               "A belief for a game starting at the FEN text (the start position when None)."},
    {.ml_name = "update", .ml_meth = as_cfunction(update), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "update($self, batch, i)\n--\n\nTakes in the last ply of game i of the batch."},
    {.ml_name = "observe", .ml_meth = as_cfunction(observe), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "observe($self, observation, mask)\n--\n\n"
               "Takes in the player's turn from its own observation and legal mask alone.\n\n"
               "Call it at each of the player's turns, with the player to move: observation is the game's row of\n"
               "GameBatch.observe(view=\"own\"), (64, 106) float32 or uint8; mask is its row of legal_mask(),\n"
               "(4352,) bool.  It reads the player's pieces in its last three frames (its move, and its view before\n"
               "and after the opponent's reply) and the moves offered, never the game.  Under the kelvarn rules a\n"
               "promotion is compared as the mask shows it, by pawn rather than by square, so the belief may hold\n"
               "more positions than update() would.  Refused (nothing changed) with ValueError for an observation\n"
               "or mask that does not fit the player's turn."},
    {.ml_name = "sample", .ml_meth = as_cfunction(sample), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "sample($self, k, seed=0)\n--\n\nk distinct held positions as FEN texts."},
    {.ml_name = "sample_batch", .ml_meth = as_cfunction(sample_batch), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "sample_batch($self, k, seed=0)\n--\n\nk distinct held positions as a GameBatch."},
    {.ml_name = "contains", .ml_meth = contains_method, .ml_flags = METH_O,
     .ml_doc = "contains($self, fen, /)\n--\n\nWhether the position of the FEN text is held."},
    {.ml_name = "holds", .ml_meth = as_cfunction(holds_method), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "holds($self, batch, i)\n--\n\nWhether the position game i of the batch stands in is held."},
    {.ml_name = "clone", .ml_meth = clone, .ml_flags = METH_NOARGS,
     .ml_doc = "clone($self)\n--\n\nAn independent copy that goes on exactly as this belief would."},
    {.ml_name = "__reduce__", .ml_meth = reduce, .ml_flags = METH_NOARGS, .ml_doc = "__reduce__($self)\n--\n\n"},
    {},
};

// The length slot also decides truth: a belief holding no positions counts as false in Python. The
// entry with slot 0 ends the list.
PyType_Slot belief_slots[] = {
    {.slot = Py_tp_doc,
     .pfunc = const_cast<char*>("Belief(batch, i, player, *, capacity=100000, seed=0)\n--\n\nThe positions one player "
                                "of game i can be in, given what it has seen: exact up to capacity, then a sample.")},
    {.slot = Py_tp_new, .pfunc = reinterpret_cast<void*>(belief_new)},
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(belief_dealloc)},
    {.slot = Py_tp_methods, .pfunc = belief_methods},
    {.slot = Py_tp_getset, .pfunc = belief_getset},
    {.slot = Py_sq_length, .pfunc = reinterpret_cast<void*>(belief_length)},
    {.slot = 0, .pfunc = nullptr},
};

// Without the base-type flag the class can't be subclassed, so each instance has exactly the size
// of BeliefObject, and the immutable flag keeps Python code from replacing its methods.
PyType_Spec belief_spec = {
    .name = "kelvarn_batch.Belief",
    .basicsize = static_cast<int>(sizeof(BeliefObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = belief_slots,
};

// Created once for the process, like GameBatch.
PyObject* belief_type() { return class_once<belief_spec>(); }

// A table of its own because this is a function of the module, not a method of the class. It has
// to be there for pickles to load.
PyMethodDef belief_functions[] = {
    {.ml_name = "_restore_belief", .ml_meth = restore_belief, .ml_flags = METH_O,
     .ml_doc = "_restore_belief(data, /)\n--\n\nA Belief from the bytes its pickling wrote."},
    {},
};

}  // namespace

// Returns 0, or -1 with an exception set, as a module's execution step expects. The module must
// already have its __all__ list, since the name is appended to it at the end.
int add_belief_class(PyObject* module) {
  PyObject* type = belief_type();
  // PyModule_AddObjectRef takes a reference of its own, so the borrowed type needs no release on
  // either path.
  if (!type || PyModule_AddObjectRef(module, "Belief", type) < 0) return -1;
  if (PyModule_AddFunctions(module, belief_functions) < 0) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) return -1;
  Ref name(PyUnicode_FromString("Belief"));
  if (!name) return -1;
  return PyList_Append(all.get(), name.get());
}

}  // namespace kelvarn
