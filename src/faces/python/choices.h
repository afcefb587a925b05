// Keywords that name one of a few choices (rules="dark", view="own", player="white"), read alike everywhere:
// TypeError for anything but a str, ValueError naming the choices for another one.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "python/python.h"
#include "rules/movegen.h"

namespace kelvarn {

// Reads `value` as one of `choices` (name, value) into `out`; a null value (the keyword not given) leaves `out`
// as the caller set it.  `keyword` names the argument in the messages.
template <typename Value>
bool read_choice(PyObject* value, const char* keyword, std::initializer_list<std::pair<const char*, Value>> choices,
                 Value& out) {
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", keyword, Py_TYPE(value)->tp_name);
    return false;
  }
  for (const auto& [name, choice] : choices) {
    if (PyUnicode_CompareWithASCIIString(value, name) == 0) {
      out = choice;
      return true;
    }
  }
  std::string names;
  std::size_t at = 0;
  for (const auto& choice : choices) {
    names += at == 0 ? "" : at + 1 == choices.size() ? " or " : ", ";
    names += std::string("\"") + choice.first + "\"";
    ++at;
  }
  PyErr_Format(PyExc_ValueError, "%s must be %s", keyword, names.c_str());
  return false;
}

// rules="kelvarn" (SelfPlayGame's rules) or "dark" (the standard fog-of-war rules).
inline bool read_rules(PyObject* value, Rules& rules) {
  return read_choice(value, "rules", {{"kelvarn", Rules::Kelvarn}, {"dark", Rules::Dark}}, rules);
}

}  // namespace kelvarn
