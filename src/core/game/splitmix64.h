// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number generators", 2014): a 64-bit state that
// advances by a fixed odd step, each word the state run through a finaliser that makes every bit of the result
// depend on every bit of the state.  Used for the Zobrist keys, the batch's move sampling and the belief's choices;
// their outputs for a seed are part of the interface, so this is the one definition.
#pragma once

#include <cstdint>

namespace kelvarn::splitmix64 {

inline constexpr std::uint64_t Step = 0x9E3779B97F4A7C15ULL;

// The finaliser alone: also a good 64-bit hash mix.
constexpr std::uint64_t finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The word a generator whose state is `state` gives next, without advancing it.
constexpr std::uint64_t word_after(std::uint64_t state) { return finalise(state + Step); }

// The generator's next word: the state advances by one step.
constexpr std::uint64_t next(std::uint64_t& state) {
  state += Step;
  return finalise(state);
}

}  // namespace kelvarn::splitmix64
