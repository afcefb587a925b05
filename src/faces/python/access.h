// Holding an object's access flag for the length of a call, as both faces do: readers share it, a call that
// changes the object holds it alone, and a call that cannot take it fails at once with RuntimeError.  Nothing
// waits.
#pragma once

#include "game/access_flag.h"
#include "python/python.h"

namespace kelvarn {

template <bool (AccessFlag::*Take)(), void (AccessFlag::*Release)(), const char* Conflict>
class Access {
 public:
  // `holder` is any object with an AccessFlag member `access` (a game, a batch).
  template <typename Holder>
  explicit Access(Holder& holder) : flag_(holder.access), held_((flag_.*Take)()) {
    if (!held_) PyErr_SetString(PyExc_RuntimeError, Conflict);
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  ~Access() {
    if (held_) (flag_.*Release)();
  }
  explicit operator bool() const { return held_; }

 private:
  AccessFlag& flag_;
  const bool held_;
};

// `BeingChanged` is the message for a reader that meets a writer, `InUse` for a writer that meets anyone.
template <const char* BeingChanged>
using SharedAccessOf = Access<&AccessFlag::try_share, &AccessFlag::end_share, BeingChanged>;
template <const char* InUse>
using ExclusiveAccessOf = Access<&AccessFlag::try_exclusive, &AccessFlag::end_exclusive, InUse>;

}  // namespace kelvarn
