// Unsigned integers as little-endian bytes: how the game record, the batch, the dark rules' record and the belief
// write themselves out and read themselves back.  A file that uses them says `using little_endian::put;` (and
// `take`) where it writes its own fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarn::little_endian {

// Appends `value`, lowest byte first.
template <typename Unsigned>
void put(std::string& out, Unsigned value) {
  char bytes[sizeof value];
  for (std::size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof bytes);
}

// Reads a value put wrote from the front of `bytes` and drops it from there; false, with `bytes`
// unchanged, when too few bytes are left.
template <typename Unsigned>
bool take(std::string_view& bytes, Unsigned& value) {
  if (bytes.size() < sizeof value) return false;
  Unsigned read = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    read = static_cast<Unsigned>(read | static_cast<Unsigned>(static_cast<unsigned char>(bytes[i])) << (8 * i));
  }
  value = read;
  bytes.remove_prefix(sizeof value);
  return true;
}

}  // namespace kelvarn::little_endian
