// The per-game access flag: shared by any number of readers, or held by one writer, never waited for.
//
// Plain C++ (no interpreter), so that it can be tested with real threads under ThreadSanitizer.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvarn {

class AccessFlag {
 public:
  // Fails at once while a writer holds the flag; otherwise joins the readers.
  bool try_share() noexcept {
    std::int32_t state = state_.load(std::memory_order_relaxed);
    do {
      if (state == Exclusive) return false;
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void end_share() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  // Succeeds only when nobody holds the flag at all.
  bool try_exclusive() noexcept {
    std::int32_t free = 0;
    return state_.compare_exchange_strong(free, Exclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void end_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  // 0 free, a positive count of readers, or Exclusive.
  static constexpr std::int32_t Exclusive = -1;
  std::atomic<std::int32_t> state_{0};
};

}  // namespace kelvarn
