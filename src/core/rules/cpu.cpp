#include "rules/cpu.h"

namespace kelvarn {
namespace {

bool detect_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The C runtime may not have set up its processor data yet when libraries' constructors run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// A constant for the life of the process, set before anything can call the core.
const bool Avx2 = detect_avx2();

}  // namespace

bool has_avx2() { return Avx2; }

}  // namespace kelvarn
