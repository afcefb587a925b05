#include "engine/workers.h"

#include <unistd.h>

#include <chrono>

namespace kelvarn {
namespace {

// How long a worker keeps looking for the next call before it sleeps: the next call of a training loop comes
// within a millisecond or so, and a thread that sleeps takes tens to hundreds of microseconds to wake (most on a
// virtual machine, whose idle processors halt), which is more than the work of a call is worth.
constexpr std::chrono::microseconds SpinTime{2000};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `value` no longer holds `seen` and returns what it holds then: a spin, then a sleep.
std::uint32_t wait_while(const std::atomic<std::uint32_t>& value, std::uint32_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + SpinTime;
  for (unsigned round = 1;; ++round) {
    const std::uint32_t now = value.load(std::memory_order_acquire);
    if (now != seen) return now;
    relax();
    if (round % 256 == 0 && std::chrono::steady_clock::now() >= deadline) break;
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
    for (unsigned part = 1; part < threads; ++part) helpers_.emplace_back([this] { work(); });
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
    // In a forked process the helpers do not exist: their thread objects are only let go.
    if (static_cast<long>(getpid()) == owner_) {
      helper.join();
    } else {
      helper.detach();
    }
  }
}

void Workers::dispatch(Call call, void* context) {
  if (helpers_.empty() || static_cast<long>(getpid()) != owner_) {
    call(context);
    return;
  }
  call_ = call;
  context_ = context;
  const std::uint32_t number = ++calls_;
  offer_.store(std::uint64_t{number} << 32, std::memory_order_release);
  generation_.store(number, std::memory_order_release);
  generation_.notify_all();
  call(context);
  // Every run has been taken: no worker joins from here on, and those in it finish the runs they hold.
  std::uint64_t offer = offer_.fetch_or(OfferClosed, std::memory_order_acq_rel) | OfferClosed;
  for (unsigned round = 1; (offer & Joined) != 0; ++round) {
    if (round % 1024 == 0) {
      std::this_thread::yield();
    } else {
      relax();
    }
    offer = offer_.load(std::memory_order_acquire);
  }
}

void Workers::work() {
  // Every call is a new generation; none has been made before the helpers start.
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_while(generation_, seen);
    if (stopping_.load(std::memory_order_acquire)) return;
    // Joins the call it was woken for if that is still open; a later call wakes it again.
    std::uint64_t offer = offer_.load(std::memory_order_acquire);
    bool joined = false;
    while ((offer >> 32) == seen && (offer & OfferClosed) == 0) {
      if (offer_.compare_exchange_weak(offer, offer + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;
    call_(context_);
    offer_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace kelvarn
