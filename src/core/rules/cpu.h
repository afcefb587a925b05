// What the processor offers beyond the baseline the core is built for, asked once when the library loads: the few
// loops that run at every step have forms for 256-bit vectors, picked here at run time, so that one build runs on
// every x86-64 machine.
#pragma once

namespace kelvarn {

// Whether the processor has AVX2 (always false off x86-64 or away from GCC and Clang).
bool has_avx2();

}  // namespace kelvarn
