// How the games of a batch stand, each array worked out by the engine over the batch's threads with the batch held
// shared; the batch's length, fixed settings, and a SelfPlayGame copy of one game.
#include "batch/state.h"

#include <cstdint>
#include <initializer_list>

#include "batch/arrays.h"
#include "batch/batch.h"
#include "engine/operations.h"
#include "python/choices.h"
#include "python/interpreter.h"
#include "python/ref.h"

namespace kelvarn {
namespace {

// A new array of the given shape and dtype with one value (or row) per game, each worked out by the engine.
template <typename Write>
PyObject* state_array(PyObject* self, std::initializer_list<Py_ssize_t> trailing, const char* dtype, Write&& write) {
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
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

}  // namespace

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
PyObject* can_take_king_property(PyObject* self, void*) {
  return per_game_property<bool, game_can_take_king, WorkCost::Listing>(self, "bool");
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

PyObject* occupied_property(PyObject* self, void*) {
  return state_array(self, {2}, "uint64", [](const BatchGames& state, void* out, Workers& workers) {
    write_occupied(state, out, workers);
  });
}

PyObject* king_squares_property(PyObject* self, void*) {
  return state_array(self, {2}, "int8", [](const BatchGames& state, void* out, Workers& workers) {
    write_king_squares(state, out, workers);
  });
}

// score(*, adjudicate="material"): White's score per game, a game still going adjudicated.
PyObject* score(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"adjudicate", nullptr};
  PyObject* adjudicate = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:score", const_cast<char**>(keywords), &adjudicate)) {
    return nullptr;
  }
  Adjudication adjudication = Adjudication::Material;
  if (!read_choice(adjudicate, "adjudicate", {{"material", Adjudication::Material}, {"draw", Adjudication::Draw}},
                   adjudication)) {
    return nullptr;
  }
  return state_array(self, {}, "float32", [adjudication](const BatchGames& state, void* out, Workers& workers) {
    per_game<float, WorkCost::Listing>(state, out, workers, [adjudication](const BatchGames& g, std::size_t i) {
      return game_score(g, i, adjudication);
    });
  });
}

// ends(max_plies): how each game reads once play stops at max_plies.
PyObject* ends(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"max_plies", nullptr};
  PyObject* limit = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ends", const_cast<char**>(keywords), &limit)) return nullptr;
  if (PyBool_Check(limit) || !PyIndex_Check(limit)) {
    PyErr_Format(PyExc_TypeError, "max_plies must be an int, not %.200s", Py_TYPE(limit)->tp_name);
    return nullptr;
  }
  Ref number(PyNumber_Index(limit));
  if (!number) return nullptr;
  int overflow = 0;
  const long long plies = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (plies == -1 && PyErr_Occurred()) return nullptr;
  if (overflow < 0 || (overflow == 0 && plies < 0)) {
    PyErr_SetString(PyExc_ValueError, "max_plies must be at least 0");
    return nullptr;
  }
  // Beyond the range of long long no game has played that many plies.
  const std::uint64_t max_plies = overflow > 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(plies);
  return state_array(self, {}, "int8", [max_plies](const BatchGames& state, void* out, Workers& workers) {
    per_game<std::int8_t, WorkCost::Listing>(state, out, workers, [max_plies](const BatchGames& g, std::size_t i) {
      return outcome_code(game_end(g, i, max_plies));
    });
  });
}

namespace {

// The facts read per player: `white` chooses whose, `write` fills one `dtype` per game.
using PlayerFact = void (*)(const BatchGames&, Side, void*, Workers&);

PyObject* player_array(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* dtype,
                       PlayerFact write) {
  static const char* const keywords[] = {"white", nullptr};
  int white = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &white)) return nullptr;
  const Side side = white ? White : Black;
  return state_array(self, {}, dtype, [side, write](const BatchGames& state, void* out, Workers& workers) {
    write(state, side, out, workers);
  });
}

}  // namespace

// view_keys(white): the key of each game's position as that player sees it, whoever is to move.
PyObject* view_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return player_array(self, args, kwargs, "p:view_keys", "uint64", write_view_keys);
}

// seen_squares(white): the squares that player sees in each game's position, whoever is to move, as bits.
PyObject* seen_squares(PyObject* self, PyObject* args, PyObject* kwargs) {
  return player_array(self, args, kwargs, "p:seen_squares", "uint64", write_seen_squares);
}

// king_room(white): the squares the king of that colour can reach over squares the other side does not see.
PyObject* king_room(PyObject* self, PyObject* args, PyObject* kwargs) {
  return player_array(self, args, kwargs, "p:king_room", "uint64", write_king_room);
}

// king_exposure(white): the lines and knight's squares from that player's king that reach squares it does not see.
PyObject* king_exposure(PyObject* self, PyObject* args, PyObject* kwargs) {
  return player_array(self, args, kwargs, "p:king_exposure", "int32", write_king_exposure);
}

PyObject* threads_property(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_batch(self).workers->threads());
}

// Fixed when the batch is made, so read without taking access.
PyObject* rules_property(PyObject* self, void*) {
  return PyUnicode_FromString(as_batch(self).state.dark_rules() ? "dark" : "kelvarn");
}

Py_ssize_t batch_length(PyObject* self) {
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return -1;
  return games_of(batch.state);
}

PyObject* game(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"i", nullptr};
  Py_ssize_t i = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:game", const_cast<char**>(keywords), &i)) return nullptr;
  GameBatch& batch = as_batch(self);
  SharedBatchAccess access(batch);
  if (!access) return nullptr;
  if (i < 0 || i >= games_of(batch.state)) {
    PyErr_Format(PyExc_IndexError, "game index %zd is out of range for a batch of %zd games", i,
                 games_of(batch.state));
    return nullptr;
  }
  return make_selfplay_game(Py_TYPE(self), batch.state.games[static_cast<std::size_t>(i)]);
}

}  // namespace kelvarn
