// Moves from Python, read as SelfPlayGame.apply reads them: UCI text, or any object with a `uci` method or text
// attribute (a python-chess Move).  Both faces read moves this way.
#pragma once

#include <optional>
#include <string_view>

#include "python/errors.h"
#include "python/interned.h"
#include "python/python.h"
#include "python/ref.h"
#include "rules/move.h"

namespace kelvarn {
namespace move_input {

constexpr const char* ActionTypeMessage = "action must be a python-chess Move or UCI string";

// Move text read from a Python action; `owner` keeps the text alive when it came from a `uci` call.
struct ActionText {
  Ref owner;
  std::string_view text;
};

inline bool utf8_of(PyObject* text, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(text, &size);
  if (!chars) return false;
  out = std::string_view(chars, static_cast<std::size_t>(size));
  return true;
}

inline bool refuse_action_type() { return replace_error(PyExc_ValueError, ActionTypeMessage); }

constexpr char UciName[] = "uci";

// The result of calling `uci`.  The interpreter's own conversion error passes through: a TypeError for anything
// but a str, the encoding error for a str with no UTF-8 form.
inline bool keep_text(Ref text, ActionText& out) {
  if (!text || !utf8_of(text.get(), out.text)) return false;
  out.owner = std::move(text);
  return true;
}

// The attribute `name` from the class's own dictionary (not its bases'), as a new reference, or null.
inline PyObject* own_class_attribute(PyTypeObject* type, PyObject* name) {
  // From 3.12 on the interpreter's own static classes keep their dictionary elsewhere: tp_dict is null for them.
#if PY_VERSION_HEX >= 0x030C0000
  Ref dict(PyType_GetDict(type));
#else
  Ref dict = Ref::borrow(type->tp_dict);
#endif
  if (!dict) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(dict.get(), name, &value) < 0) discard_error();
  return value;
#else
  PyObject* value = PyDict_GetItemWithError(dict.get(), name);  // borrowed, safe with the GIL held
  if (!value) discard_error();
  return Py_XNewRef(value);
#endif
}

// When `uci` is a plain function defined by the action's class (as on a python-chess Move), calls it on the
// action directly, which is what looking it up on the action and calling the bound method would do, without the
// lookup through the class hierarchy or the bound method.  That holds when the class uses the interpreter's
// generic attribute lookup, has an ordinary metaclass and gives its instances no dictionary that could hold another
// `uci`: the class's own dictionary then comes first, and a function there is not a data descriptor.  Returns the
// call's result, or null: with an exception set when the call (or a lookup that passes it through) raised, without
// one when the shortcut does not apply.
inline PyObject* call_class_function(PyObject* action, PyObject* name) {
  PyTypeObject* type = Py_TYPE(action);
  if (!name || type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
      !Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type)) {
    return nullptr;
  }
  Ref function(own_class_attribute(type, name));
  if (!function || !PyFunction_Check(function.get())) return nullptr;
  PyObject* const arguments[] = {action};
  return PyObject_Vectorcall(function.get(), arguments, 1, nullptr);
}

// A str is the text itself.  A str with no UTF-8 form (lone surrogates) is treated like any other object and
// asked for its `uci`.
inline bool uci_from_py(PyObject* action, ActionText& out) {
  if (PyUnicode_Check(action)) {
    if (utf8_of(action, out.text)) return true;
    if (!discard_error()) return false;
  }
  PyObject* const name = interned<UciName>();
  if (PyObject* text = call_class_function(action, name)) return keep_text(Ref(text), out);
  if (PyErr_Occurred()) return false;
  Ref uci(name ? PyObject_GetAttr(action, name) : PyObject_GetAttrString(action, "uci"));
  if (!uci) return refuse_action_type();
  if (PyCallable_Check(uci.get())) {
    return keep_text(Ref(PyObject_CallNoArgs(uci.get())), out);
  }
  if (!PyUnicode_Check(uci.get()) || !utf8_of(uci.get(), out.text)) return refuse_action_type();
  out.owner = std::move(uci);
  return true;
}

}  // namespace move_input

// The action as a board move.  Nothing is checked against a game.  Raises (ValueError "action must be a
// python-chess Move or UCI string", "Invalid UCI move", or whatever the action's `uci` raises) and returns nothing
// on failure.
inline std::optional<BoardMove> board_move_from_py(PyObject* action) {
  using namespace move_input;
  ActionText text;
  if (!uci_from_py(action, text)) return std::nullopt;
  const std::optional<BoardMove> move = parse_move_text(text.text);
  if (!move) PyErr_SetString(PyExc_ValueError, "Invalid UCI move");
  return move;
}

}  // namespace kelvarn
