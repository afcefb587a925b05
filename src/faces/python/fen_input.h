// FEN text from Python, read as SelfPlayGame's constructor reads it; both faces read FEN this way.
#pragma once

#include <optional>
#include <string_view>

#include "python/errors.h"
#include "python/python.h"
#include "rules/fen.h"

namespace kelvarn {

// Reads a str as FEN text with every acceptance rule; false with ValueError "Invalid FEN string" otherwise.  A
// text that cannot be UTF-8 (lone surrogates) cannot be FEN either.
inline bool parse_fen_object(PyObject* text, Position& position) {
  constexpr const char* InvalidFenMessage = "Invalid FEN string";
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(text, &size);
  if (!chars) return replace_error(PyExc_ValueError, InvalidFenMessage);
  const std::optional<Position> parsed = position_from_fen(std::string_view(chars, static_cast<std::size_t>(size)));
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, InvalidFenMessage);
    return false;
  }
  position = *parsed;
  return true;
}

}  // namespace kelvarn
