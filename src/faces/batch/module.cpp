// The module `kelvarn_batch`: its class GameBatch (the batch engine of the core, src/core/engine, as Python sees it:
// n games stepped together by integer moves and observed straight into the caller's buffers), its functions and
// constants, and its start-up.  What each method does lives with its concern: construction.cpp, state.cpp,
// outputs.cpp, play.cpp, bytes.cpp and selfplay_bridge.cpp for the class, codes.cpp and facts.cpp for the module's
// functions, belief.cpp for the class Belief.
#include <array>
#include <new>
#include <string>

#include "actions/action_space.h"
#include "batch/batch.h"
#include "batch/belief_class.h"
#include "batch/bytes.h"
#include "batch/codes.h"
#include "batch/construction.h"
#include "batch/facts.h"
#include "batch/outputs.h"
#include "batch/play.h"
#include "batch/state.h"
#include "engine/operations.h"
#include "python/exports.h"
#include "python/methods.h"
#include "python/module_once.h"
#include "python/names.h"
#include "python/ref.h"
#include "rules/outcome.h"

namespace kelvarn {
namespace {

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
    {.name = "occupied", .get = occupied_property, .set = nullptr,
     .doc = "The squares White's pieces and Black's stand on per game, (n, 2) uint64: bit s set for square s.",
     .closure = nullptr},
    {.name = "king_squares", .get = king_squares_property, .set = nullptr,
     .doc = "The square of White's king and of Black's per game, (n, 2) int8 (a1 = 0 .. h8 = 63; -1 once taken).",
     .closure = nullptr},
    {.name = "can_take_king", .get = can_take_king_property, .set = nullptr,
     .doc = "True where the side to move has a move under the batch's rules that takes the opposing king (bool).",
     .closure = nullptr},
    {.name = "threads", .get = threads_property, .set = nullptr,
     .doc = "The number of threads the batch's native work is split over.", .closure = nullptr},
    {.name = "rules", .get = rules_property, .set = nullptr,
     .doc = "The rules the games are played by: 'kelvarn' or 'dark'.", .closure = nullptr},
    {},
};

// The methods of GameBatch as Python finds them. Functions that take keywords have a third
// parameter and go through as_cfunction; `recv` and `__reduce__` take no arguments and fit the
// slot directly. METH_CLASS makes from_fens, from_games and concatenate receive the type in place
// of a batch, while `repeat` receives the batch it copies from. In each text the line before "--"
// is the signature that inspect shows, and CPython strips it from the docstring, so it must be
// kept in step with the parser of the function. The empty entry ends the table.
PyMethodDef batch_methods[] = {
    {.ml_name = "from_fens", .ml_meth = as_cfunction(from_fens), .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_fens($type, texts, *, threads=1, rules='kelvarn')\n--\n\nOne game per FEN text."},
    {.ml_name = "from_games", .ml_meth = as_cfunction(from_games),
     .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "from_games($type, games, *, threads=1, rules='kelvarn')\n--\n\n"
               "One game per SelfPlayGame, position and history copied."},
    {.ml_name = "concatenate", .ml_meth = as_cfunction(concatenate),
     .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     .ml_doc = "concatenate($type, batches, *, threads=1)\n--\n\nThe games of several batches of the same rules, "
               "one after another, each as it stands."},
    {.ml_name = "repeat", .ml_meth = as_cfunction(repeat), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "repeat($self, counts, *, threads=1)\n--\n\nA new batch of counts[i] copies of game i, in order, each "
               "as it stands."},
    {.ml_name = "view_keys", .ml_meth = as_cfunction(view_keys), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "view_keys($self, white)\n--\n\nThe key of each game's position as the player of that colour sees "
               "it, whoever is to move (uint64); frame_keys gives the same key for a frame of that player's input."},
    {.ml_name = "seen_squares", .ml_meth = as_cfunction(seen_squares), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "seen_squares($self, white)\n--\n\nThe squares the player of that colour sees in each game's "
               "position, whoever is to move: bit s set for square s (a1 = 0), uint64."},
    {.ml_name = "king_room", .ml_meth = as_cfunction(king_room), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "king_room($self, white)\n--\n\nThe squares the king of that colour can reach in each game by king "
               "steps over squares the other side does not see, its own square included (0 once it is taken): bit "
               "s set for square s (a1 = 0), uint64."},
    {.ml_name = "king_exposure", .ml_meth = as_cfunction(king_exposure), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "king_exposure($self, white)\n--\n\nHow open the king of that colour is in each game to what its "
               "player does not see: the lines from it (of eight) that meet a square the player does not see before "
               "any piece it sees, plus the knight's squares around it the player does not see (int32; 0 once it is "
               "taken)."},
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
     .ml_doc = "step($self, codes, *, observe=None, legal_mask=None, legal_moves=None, view='game', reset=None, "
               "max_plies=None)\n--\n\n"
               "Plays one move code per game; returns the status of each, and with reset= (statuses, ends, values): "
               "the games that ended restarted before the outputs were written."},
    {.ml_name = "step_index", .ml_meth = as_cfunction(step_index), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step_index($self, indices, *, observe=None, legal_mask=None, legal_moves=None, view='game', "
               "reset=None, max_plies=None)\n--\n\n"
               "Plays one legal move per game, chosen by action index; returns as step does."},
    {.ml_name = "send", .ml_meth = as_cfunction(send), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "send($self, indices, *, observe=None, legal_mask=None, legal_moves=None, view='game', reset=None, "
               "max_plies=None)\n--\n\n"
               "step_index run in the background: returns at once, the batch and the buffers held until recv()."},
    {.ml_name = "recv", .ml_meth = recv, .ml_flags = METH_NOARGS,
     .ml_doc = "recv($self, /)\n--\n\nWaits for the step send() began and returns what step_index would have."},
    {.ml_name = "reset", .ml_meth = as_cfunction(reset), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "reset($self, mask=None)\n--\n\nRestarts the selected games from their start records."},
    {.ml_name = "action_indices", .ml_meth = as_cfunction(action_indices), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "action_indices($self, codes)\n--\n\nThe action index of each move code for its game's side to move."},
    {.ml_name = "sample", .ml_meth = as_cfunction(sample_legal), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "sample($self, logits, *, seed, temperature=1.0, greedy=False)\n--\n\n"
               "(indices, log_probs): one legal action index per game drawn from its masked softmax."},
    {.ml_name = "step_sample", .ml_meth = as_cfunction(step_sample), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "step_sample($self, logits, *, seed, temperature=1.0, greedy=False, observe=None, legal_mask=None, "
               "legal_moves=None, view='game', reset=None, max_plies=None)\n--\n\n"
               "sample(), then step_index() with the indices drawn, in one call: (indices, log_probs, statuses), and "
               "with reset= (indices, log_probs, statuses, ends, values)."},
    {.ml_name = "score", .ml_meth = as_cfunction(score), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "score($self, *, adjudicate='material')\n--\n\nWhite's score per game (float32): 1 won, 0.5 drawn, 0 "
               "lost; a game still going is adjudicated by material, or as a draw."},
    {.ml_name = "ends", .ml_meth = as_cfunction(ends), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "ends($self, max_plies)\n--\n\nHow each game reads once play stops at max_plies (int8): its outcome, "
               "or PLY_LIMIT for a game still going with max_plies plies or more."},
    {.ml_name = "__reduce__", .ml_meth = reduce, .ml_flags = METH_NOARGS, .ml_doc = "__reduce__($self)\n--\n\n"},
    {},
};

// There is no Py_tp_init: the arguments of GameBatch(...) are handled by batch_new alone, and
// object's own __init__ lets them pass because the type defines __new__. Py_sq_length gives
// len(batch), and with no bool slot the truth value follows it too, so a batch of length 0 would
// be false. No item slot is set, so batch[i] does not work; `game(i)` is the way to one game. The
// type keeps pointers to the method and property tables, which therefore need static storage.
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
PyObject* batch_type(PyObject* module) { return module_class_once<batch_spec>(module); }

namespace {

// ---- Module functions ---------------------------------------------------------------------------------------

PyMethodDef module_functions[] = {
    {.ml_name = "code_from_uci", .ml_meth = code_from_uci, .ml_flags = METH_O,
     .ml_doc = "code_from_uci(text, /)\n--\n\nThe move code of UCI text, read as SelfPlayGame.apply reads it."},
    {.ml_name = "code_to_uci", .ml_meth = code_to_uci, .ml_flags = METH_O,
     .ml_doc = "code_to_uci(code, /)\n--\n\nThe UCI text of a move code."},
    {.ml_name = "code_from_move", .ml_meth = code_from_move, .ml_flags = METH_O,
     .ml_doc = "code_from_move(move, /)\n--\n\nThe move code of a python-chess Move."},
    {.ml_name = "code_to_move", .ml_meth = code_to_move, .ml_flags = METH_O,
     .ml_doc = "code_to_move(code, /)\n--\n\nThe python-chess Move of a move code."},
    {.ml_name = "rows_of", .ml_meth = as_cfunction(rows_of), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "rows_of(squares, white)\n--\n\nThe input row of each square (a1 = 0 .. h8 = 63) in the view of a "
               "mover of that colour, int64; it turns rows back into squares too."},
    {.ml_name = "index_squares", .ml_meth = squares_of_indices, .ml_flags = METH_O,
     .ml_doc = "index_squares(indices, /)\n--\n\n(origins, targets, promotions), int64: the from- and to-rows of "
               "each action index (target -1 for a promotion) and its place in PROMOTIONS (-1 for none)."},
    {.ml_name = "move_gains", .ml_meth = as_cfunction(move_gains), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "move_gains(observations, out=None)\n--\n\nWhat each action index wins as the newest frame of each "
               "(64, 106) own-view input shows the board, (k, 4352) int32."},
    {.ml_name = "frame_keys", .ml_meth = as_cfunction(frame_keys), .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "frame_keys(observations, frame=7)\n--\n\nThe key of frame `frame` of each own-view input, (k,) "
               "uint64: GameBatch.view_keys's key of the position that frame shows."},
    {.ml_name = "_restore", .ml_meth = restore, .ml_flags = METH_VARARGS,
     .ml_doc = "_restore(data, threads=1, /)\n--\n\nA GameBatch from the bytes its pickling wrote."},
    {},
};

// ---- The module ---------------------------------------------------------------------------------------------

Ref status_messages() {
  // Builds STATUS_MESSAGES, where position equals status code, so that a caller can index it with
  // a status returned by `step`. This relies on the codes running from 0 to StatusCount - 1
  // without gaps.
  Ref messages(PyTuple_New(StatusCount));
  if (!messages) return Ref();
  for (int code = 0; code < StatusCount; ++code) {
    PyObject* message = PyUnicode_FromString(status_message(static_cast<std::int8_t>(code)));
    // The tuple is dropped half filled. Its remaining slots are still null, which tuple
    // deallocation accepts, and the exception from the failed string stays pending.
    if (!message) return Ref();
    // PyTuple_SET_ITEM takes over the reference and neither checks bounds nor releases an earlier
    // item, so it suits only a new tuple that nobody else has seen, with each slot filled once.
    PyTuple_SET_ITEM(messages.get(), code, message);
  }
  return messages;
}

// A name and value to publish as a module integer. The name is passed on as a C string, so it must
// end in a null character, as literals do.
struct IntConstant {
  const char* name;
  long value;
};
// Each value comes from outcome_code, so the order of the rows does not matter, unlike in
// OUTCOME_NAMES, where the position is the code. These are the numbers found in
// `GameBatch.outcome` and returned by `ends`; PLY_LIMIT is listed for `ends`, which gives it to a
// game still going at the ply limit.
constexpr IntConstant OutcomeConstants[] = {
    {"ONGOING", outcome_code(Outcome::Ongoing)},
    {"KING_CAPTURED", outcome_code(Outcome::KingCaptured)},
    {"CHECKMATE", outcome_code(Outcome::Checkmate)},
    {"STALEMATE", outcome_code(Outcome::Stalemate)},
    {"REPETITION", outcome_code(Outcome::Repetition)},
    {"NO_MOVE", outcome_code(Outcome::NoMove)},
    {"FIFTY_MOVES", outcome_code(Outcome::FiftyMoves)},
    {"PLY_LIMIT", outcome_code(Outcome::PlyLimit)},
};
// An outcome added to the core without a row here stops the build. Only the number of rows is
// compared, so a row repeated in place of another would go unnoticed.
static_assert(std::size(OutcomeConstants) == OutcomeCount);

// Makes a tuple of Python ints from a braced list: {InputRows, InputColumns} becomes (64, 106),
// the INPUT_SHAPE of one game. An empty Ref comes back, with the exception set, when the tuple or
// an item cannot be made.
Ref int_tuple(std::initializer_list<long> values) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return Ref();
  // An initializer_list is walked without an index, so the slot is counted separately; `at++`
  // moves on only after an item was made.
  Py_ssize_t at = 0;
  for (const long value : values) {
    PyObject* item = PyLong_FromLong(value);
    if (!item) return Ref();
    PyTuple_SET_ITEM(tuple.get(), at++, item);
  }
  return tuple;
}

// Fills a newly created module; the import machinery calls it through the module's slots.
// Returning 0 completes the import, and -1 makes it fail with the pending exception. The order
// matters at the start: the interpreter check, then the module state, then everything that takes
// the module. A step that fails ends the work at once, and what was added before it is left to go
// with the module.
int kelvarn_batch_exec(PyObject* module) {
  // Comes first because the class is made once per process, and Python objects must not be shared
  // between interpreters.
  if (!only_in_main_interpreter(BatchModuleName)) return -1;
  // PyModule_GetState gives raw memory of the size set in the module definition, with no
  // constructor run, so the state is constructed in place. The type must be the one whose sizeof
  // is given there.
  new (PyModule_GetState(module)) BatchModuleState();
  Exports exports(module);
  const auto& values = PieceValues;
  // The chain runs from left to right and stops at the first failure, so no later Python call is
  // made with an exception pending. `!exports` covers an Exports that could not be set up. The
  // tuples are built in the argument itself, so a builder that fails passes its empty Ref straight
  // to exports.object. PIECE_VALUES lists its six values one by one because int_tuple takes a
  // braced list, so a change in the number of values has to be repeated here.
  if (!exports || !exports.object("GameBatch", batch_type(module)) || !exports.integer("ACTIONS", ActionCount) ||
      !exports.integer("MAX_LEGAL_MOVES", static_cast<long>(MaxLegalMoves)) ||
      !exports.object("INPUT_SHAPE", int_tuple({InputRows, InputColumns})) ||
      !exports.object("PIECE_VALUES", int_tuple({values[0], values[1], values[2], values[3], values[4], values[5]})) ||
      !exports.object("STATUS_MESSAGES", status_messages())) {
    return -1;
  }
  // These functions are in the module already, through module_functions; this only lists them as
  // public names. A function added to that table needs a line here or in add_facts to be listed as
  // well. `_restore` is in neither, being meant for unpickling and not for callers.
  for (const char* name : {"code_from_uci", "code_to_uci", "code_from_move", "code_to_move"}) {
    if (!exports.name(name)) return -1;
  }
  for (const StatusName& status : StatusNames) {
    // The std::string provides the terminating null character for the C string parameter. It is a
    // temporary that lives until the end of the full expression, so the pointer holds during the
    // call but must not be kept after it.
    if (!exports.integer(std::string(status.name).c_str(), status.code)) return -1;
  }
  for (const IntConstant& constant : OutcomeConstants) {
    if (!exports.integer(constant.name, constant.value)) return -1;
  }
  // add_facts answers with a bool and leaves its exception set, which is turned here into the -1
  // the import machinery expects.
  if (!add_facts(exports)) return -1;
  // Returns an int in the form this function needs, so its result is passed on as it is. It is
  // given the module and not `exports`, so it does its own adding.
  return add_belief_class(module);
}

// CPython keeps a pointer to this definition for as long as the module lives, so it must have
// static storage. The last argument reserves memory for one BatchModuleState per module object,
// the memory kelvarn_batch_exec constructs the state in; changing the state's type means changing
// both places.
PyModuleDef kelvarn_batch_module = module_definition(
    BatchModuleName,
    "Fog-of-war chess in batches for reinforcement learning: many games stepped per call by integer moves, "
    "observed into float32 or uint8 buffers, with the rules of kelvarn.SelfPlayGame.",
    module_functions, ModuleSlots<kelvarn_batch_exec>, sizeof(BatchModuleState));

}  // namespace

}  // namespace kelvarn

// The import system looks this function up by name, so what follows PyInit_ must be the module's
// name, and it stands outside the namespace with the C linkage that PyMODINIT_FUNC gives. It
// returns the definition and not a finished module: Python creates the module from it and then
// runs kelvarn_batch_exec, so no module object exists yet at this point.
PyMODINIT_FUNC PyInit_kelvarn_batch() { return PyModuleDef_Init(&kelvarn::kelvarn_batch_module); }

