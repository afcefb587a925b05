#include "engine/workers.h"

#include <unistd.h>

namespace kelvarn {
namespace {

// How long a thread keeps looking before it sleeps: a step of a small batch comes back within microseconds, and a
// sleeping thread takes tens of them to wake.
constexpr int SpinRounds = 2000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `value` no longer holds `seen` and returns what it holds then: a short spin, then a sleep.
std::uint32_t wait_while(const std::atomic<std::uint32_t>& value, std::uint32_t seen) {
  for (int round = 0; round < SpinRounds; ++round) {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != seen) return now;
    relax();
  }
  for (;;) {
    value.wait(seen, std::memory_order_acquire);
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != seen) return now;
  }
}

}  // namespace

Workers::Workers(unsigned threads) : threads_(threads), owner_(static_cast<long>(getpid())) {
  helpers_.reserve(threads - 1);
  try {
    for (unsigned part = 1; part < threads; ++part) helpers_.emplace_back([this, part] { work(part); });
  } catch (...) {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

Workers::~Workers() {
  if (helpers_.empty()) return;
  stopping_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::thread& helper : helpers_) {
    // In a forked process the helpers do not exist there: their thread objects are only let go.
    if (static_cast<long>(getpid()) == owner_) {
      helper.join();
    } else {
      helper.detach();
    }
  }
}

void Workers::dispatch(Call call, void* context) {
  if (helpers_.empty() || static_cast<long>(getpid()) != owner_) {
    for (unsigned part = 0; part < threads_; ++part) call(context, part);
    return;
  }
  call_ = call;
  context_ = context;
  pending_.store(static_cast<std::uint32_t>(helpers_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  call(context, 0);
  for (std::uint32_t left = pending_.load(std::memory_order_acquire); left != 0;) left = wait_while(pending_, left);
}

void Workers::work(unsigned part) {
  // Every call is a new generation; none has been made before the helpers start.
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_while(generation_, seen);
    if (stopping_.load(std::memory_order_acquire)) return;
    call_(context_, part);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

}  // namespace kelvarn
