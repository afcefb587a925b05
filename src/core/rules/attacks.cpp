#include "rules/attacks.h"

#include "rules/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kelvarn {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The lanes, in the order of slide_all's steps: north-east (9) and north-west (7) for the diagonal sliders, north
// (8) and east (1) for the straight ones, shifted up; then the same lanes shifted down: south-west, south-east,
// south and west.  A lane's arrival mask keeps a step from wrapping around the board's edge.
constexpr SquareSet All = ~SquareSet{0};

// Each lane's squares moved by its step, n times over: up the board (toward h8) or down it.
template <bool Up>
__attribute__((target("avx2"))) inline __m256i shift(__m256i lanes, __m256i n) {
  if constexpr (Up) {
    return _mm256_sllv_epi64(lanes, n);
  } else {
    return _mm256_srlv_epi64(lanes, n);
  }
}

// Where each lane's sliders reach through empty squares, one direction a lane (Kogge-Stone fills of 1, 2, 4).
template <bool Up>
__attribute__((target("avx2"))) inline __m256i fill(__m256i sliders, __m256i empty, __m256i arrival) {
  const __m256i one = _mm256_set_epi64x(1, 8, 7, 9), two = _mm256_set_epi64x(2, 16, 14, 18),
                four = _mm256_set_epi64x(4, 32, 28, 36);
  __m256i through = _mm256_and_si256(empty, arrival);
  sliders = _mm256_or_si256(sliders, _mm256_and_si256(through, shift<Up>(sliders, one)));
  through = _mm256_and_si256(through, shift<Up>(through, one));
  sliders = _mm256_or_si256(sliders, _mm256_and_si256(through, shift<Up>(sliders, two)));
  through = _mm256_and_si256(through, shift<Up>(through, two));
  sliders = _mm256_or_si256(sliders, _mm256_and_si256(through, shift<Up>(sliders, four)));
  return _mm256_and_si256(shift<Up>(sliders, one), arrival);
}

__attribute__((target("avx2"))) SquareSet slider_attacks_avx2(SquareSet diagonal, SquareSet straight,
                                                             SquareSet occupied) {
  const auto lane = [](SquareSet set) { return static_cast<long long>(set); };
  const __m256i sliders = _mm256_set_epi64x(lane(straight), lane(straight), lane(diagonal), lane(diagonal));
  const __m256i empty = _mm256_set1_epi64x(lane(~occupied));
  const __m256i up =
      fill<true>(sliders, empty, _mm256_set_epi64x(lane(~FileA), lane(All), lane(~FileH), lane(~FileA)));
  const __m256i down =
      fill<false>(sliders, empty, _mm256_set_epi64x(lane(~FileH), lane(All), lane(~FileA), lane(~FileH)));
  const __m256i both = _mm256_or_si256(up, down);
  __m128i half = _mm_or_si128(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  half = _mm_or_si128(half, _mm_unpackhi_epi64(half, half));
  return static_cast<SquareSet>(_mm_cvtsi128_si64(half));
}
#endif

// Kept out of line, so that the dispatch below stays two jumps.
[[gnu::noinline]] SquareSet slider_attacks_portable(SquareSet diagonal, SquareSet straight, SquareSet occupied) {
  return diagonal_attacks_all(diagonal, occupied) | straight_attacks_all(straight, occupied);
}

}  // namespace

SquareSet slider_attacks_all(SquareSet diagonal, SquareSet straight, SquareSet occupied) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return slider_attacks_avx2(diagonal, straight, occupied);
#endif
  return slider_attacks_portable(diagonal, straight, occupied);
}

}  // namespace kelvarn
