// The names of the two extension modules, as they are imported and as their definitions give them.
#pragma once

namespace kelvarn {

inline constexpr char SelfPlayModuleName[] = "kelvarn";
inline constexpr char BatchModuleName[] = "kelvarn_batch";

}  // namespace kelvarn
