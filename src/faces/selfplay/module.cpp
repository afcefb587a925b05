// The module `kelvarn` and its one class, SelfPlayGame: argument binding, the access rules and the type itself.
//
// Every method follows the same order: bind the arguments, take access to the game (exclusive for apply, shared
// for everything else), run, and release the access on the way out, whatever happened.
#include "selfplay/actions.h"
#include "selfplay/c_api.h"
#include "selfplay/game.h"
#include "python/python.h"
#include "python/access.h"
#include "python/exports.h"
#include "python/module_once.h"
#include "python/names.h"
#include "python/selfplay_api.h"
#include "python/methods.h"
#include "python/ref.h"
#include "selfplay/encode.h"
#include "selfplay/play.h"

namespace kelvarn {
namespace {

// ---- Access -------------------------------------------------------------------------------------------------

constexpr char BeingChanged[] = "SelfPlayGame is being changed by apply() in another call";
constexpr char InUse[] = "SelfPlayGame is in use by another call";

using SharedAccess = SharedAccessOf<BeingChanged>;
using ExclusiveAccess = ExclusiveAccessOf<InUse>;

// ---- Argument binding ---------------------------------------------------------------------------------------

// Binds the one required parameter of a method called with the fast calling convention, positionally or by
// keyword, with the interpreter's own wording for argument errors.  Returns a borrowed reference.
PyObject* bind_one(const char* method, const char* parameter, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  const Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs + nkeywords > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most 1 %sargument (%zd given)", method, nargs == 0 ? "keyword " : "",
                 nargs + nkeywords);
    return nullptr;
  }
  if (nargs == 1) return args[0];
  if (nkeywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), parameter) == 0) {
    return args[0];
  }
  PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", method, parameter);
  return nullptr;
}

// ---- Reads: properties and methods without parameters ------------------------------------------------------

template <PyObject* (*Read)(const GameRecord&)>
PyObject* read(PyObject* self) {
  Game& game = as_game(self);
  SharedAccess access(game);
  if (!access) return nullptr;
  return Read(game.record);
}

template <PyObject* (*Read)(const GameRecord&)>
PyObject* property(PyObject* self, void*) {
  return read<Read>(self);
}

template <PyObject* (*Read)(const GameRecord&)>
PyObject* reader(PyObject* self, PyObject*) {
  return read<Read>(self);
}

// ---- Methods ------------------------------------------------------------------------------------------------

PyObject* clone_method(PyObject* self, PyObject*) {
  Game& game = as_game(self);
  SharedAccess access(game);
  if (!access) return nullptr;
  return clone_game(Py_TYPE(self), game.record);
}

// The methods with one parameter: bind it, take access of the given kind, run.
template <typename Access, auto Run, const char* Method, const char* Parameter>
PyObject* one_argument_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argument = bind_one(Method, Parameter, args, nargs, kwnames);
  if (!argument) return nullptr;
  Game& game = as_game(self);
  Access access(game);
  if (!access) return nullptr;
  return Run(game.record, argument);
}

constexpr char ApplyName[] = "apply", TerminalValueName[] = "terminal_value", ActionIndexName[] = "action_index";
constexpr char ActionParameter[] = "action", PlayerIsWhiteParameter[] = "player_is_white";

constexpr auto apply_method = one_argument_method<ExclusiveAccess, apply, ApplyName, ActionParameter>;
constexpr auto terminal_value_method =
    one_argument_method<SharedAccess, terminal_value, TerminalValueName, PlayerIsWhiteParameter>;
constexpr auto action_index_method =
    one_argument_method<SharedAccess, action_index, ActionIndexName, ActionParameter>;

// ---- The class ----------------------------------------------------------------------------------------------

PyGetSetDef game_getset[] = {
    {.name = "turn", .get = property<game_turn>, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "board", .get = property<board_view>, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {},
};

PyMethodDef game_methods[] = {
    {.ml_name = "castle_eligible", .ml_meth = reader<castle_eligible>, .ml_flags = METH_NOARGS,
     .ml_doc = "castle_eligible($self)\n--\n\n"},
    {.ml_name = "clone", .ml_meth = clone_method, .ml_flags = METH_NOARGS, .ml_doc = "clone($self)\n--\n\n"},
    {.ml_name = "current_player", .ml_meth = reader<game_turn>, .ml_flags = METH_NOARGS,
     .ml_doc = "current_player($self)\n--\n\n"},
    {.ml_name = "legal_actions", .ml_meth = reader<legal_actions>, .ml_flags = METH_NOARGS,
     .ml_doc = "legal_actions($self)\n--\n\n"},
    {.ml_name = "apply", .ml_meth = as_cfunction(apply_method), .ml_flags = METH_FASTCALL | METH_KEYWORDS,
     .ml_doc = "apply($self, action)\n--\n\n"},
    {.ml_name = "is_terminal", .ml_meth = reader<is_terminal>, .ml_flags = METH_NOARGS,
     .ml_doc = "is_terminal($self)\n--\n\n"},
    {.ml_name = "terminal_value", .ml_meth = as_cfunction(terminal_value_method),
     .ml_flags = METH_FASTCALL | METH_KEYWORDS, .ml_doc = "terminal_value($self, player_is_white)\n--\n\n"},
    {.ml_name = "encode", .ml_meth = reader<encode>, .ml_flags = METH_NOARGS, .ml_doc = "encode($self)\n--\n\n"},
    {.ml_name = "action_index", .ml_meth = as_cfunction(action_index_method),
     .ml_flags = METH_FASTCALL | METH_KEYWORDS, .ml_doc = "action_index($self, action)\n--\n\n"},
    {},
};

PyType_Slot game_slots[] = {
    {.slot = Py_tp_doc, .pfunc = const_cast<char*>("SelfPlayGame(board=None, history_tensors=None)\n--\n\n")},
    {.slot = Py_tp_new, .pfunc = reinterpret_cast<void*>(game_new)},
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(game_dealloc)},
    {.slot = Py_tp_methods, .pfunc = game_methods},
    {.slot = Py_tp_getset, .pfunc = game_getset},
    {.slot = 0, .pfunc = nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.  No Py_TPFLAGS_HAVE_GC: a game holds no Python
// references, so the cycle collector never needs to see it.  Without a dict or weakref offset, instances take
// no attributes and no weak references.
// The class is not tied to the module that creates it: like the interpreter's own classes it reports "builtins".
PyType_Spec game_spec = {
    .name = "builtins.SelfPlayGame",
    .basicsize = static_cast<int>(sizeof(Game)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = game_slots,
};

// Calling the class goes straight to construction, without an argument tuple.
void set_vectorcall(PyObject* type) { reinterpret_cast<PyTypeObject*>(type)->tp_vectorcall = game_vectorcall; }

// The class is shared by every import in the process: the module's only global state.  It belongs to the first
// kelvarn module object, whose state another extension finds from it (python/selfplay_api.h).
PyObject* game_type(PyObject* module = nullptr) { return module_class_once<game_spec, set_vectorcall>(module); }

}  // namespace

PyTypeObject* game_class() { return reinterpret_cast<PyTypeObject*>(game_type()); }

namespace {

// ---- The module ---------------------------------------------------------------------------------------------

int kelvarn_exec(PyObject* module) {
  // One class object serves the whole process, so it must never be reached from a second interpreter.
  if (!only_in_main_interpreter(SelfPlayModuleName)) return -1;
  // What other extensions (kelvarn_batch) read and make games through: in the state, not in the namespace.
  set_c_api(module);
  PyObject* type = game_type(module);
  if (!type) return -1;
  Exports exports(module);
  return exports && exports.object("SelfPlayGame", type) ? 0 : -1;
}

PyModuleDef kelvarn_module = module_definition(
    SelfPlayModuleName,
    "Fog-of-war chess for reinforcement-learning self-play: a game in which each side sees only what its "
    "own pieces reach, and which ends when a king is captured.",
    nullptr, ModuleSlots<kelvarn_exec>, sizeof(SelfPlayModuleState));

}  // namespace
}  // namespace kelvarn

PyMODINIT_FUNC PyInit_kelvarn() { return PyModuleDef_Init(&kelvarn::kelvarn_module); }
