// The worker threads a batch owns: started once, stopped when the batch goes, and given every call's work in runs
// of games, the calling thread working too.  With one thread there are no workers and the caller does all the work.
//
// The split never changes a result: each run covers whole games, and games never read each other's state.  A call
// waits only for the workers that joined it while work was left: on a machine whose processors other work shares,
// a worker that is kept waiting for its turn does not hold the call up unless it was already in it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvarn {

class Workers {
 public:
  // The most threads a batch may ask for.
  static constexpr unsigned MaxThreads = 256;
  // Games are handed out in runs of at least MinRun, about RunsPerThread runs for each thread; runs of 64 games or
  // more are a multiple of 64 long, so that arrays of a byte or a few per game are not written by two threads in
  // one cache line (but at the ends of runs).
  static constexpr std::size_t MinRun = 8;
  static constexpr std::size_t RunsPerThread = 2;
  // For work of a few instructions a game: runs of this many, so that a call splits only where it pays.
  static constexpr std::size_t SmallWork = 4096;

  // Starts threads - 1 worker threads (std::system_error escapes when the system refuses one, after the ones
  // started are stopped again).  Precondition: 1 <= threads <= MaxThreads.
  explicit Workers(unsigned threads);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  unsigned threads() const { return threads_; }

  // Calls body(begin, end) for runs of consecutive games that together cover [0, n) once, shared out among the
  // calling thread and the workers as they come for more, and returns when every run is done.  The body must not
  // throw.  Runs are at least `min_run` games long (MinRun, or SmallWork for little work a game), and a call of
  // fewer than two runs stays on the calling thread.  In a process forked from the one that started the workers,
  // which has none of them, the caller does every run itself.
  template <typename Body>
  void for_ranges(std::size_t n, Body&& body, std::size_t min_run = MinRun) {
    if (threads_ == 1 || n < 2 * min_run) {
      body(std::size_t{0}, n);
      return;
    }
    const std::size_t share = n / (std::size_t{threads_} * RunsPerThread);
    const std::size_t run_length = std::max(min_run, share >= 64 ? (share + 63) / 64 * 64 : share);
    std::atomic<std::size_t> next{0};
    auto runs = [&] {
      for (;;) {
        const std::size_t begin = next.fetch_add(run_length, std::memory_order_relaxed);
        if (begin >= n) return;
        body(begin, std::min(n, begin + run_length));
      }
    };
    using Runs = decltype(runs);
    dispatch([](void* context) { (*static_cast<Runs*>(context))(); }, &runs);
  }

 private:
  using Call = void (*)(void*);
  // Offers call(context) to the workers, makes it on this thread, then closes the offer and waits for the workers
  // that took it up.
  void dispatch(Call call, void* context);
  void work();

  // The offer of a call: its number in the high half, and in the low half the workers in it, with OfferClosed
  // once no worker may join it any more.
  static constexpr std::uint64_t OfferClosed = std::uint64_t{1} << 31;
  static constexpr std::uint64_t Joined = OfferClosed - 1;

  unsigned threads_;
  std::vector<std::thread> helpers_;
  Call call_ = nullptr;
  void* context_ = nullptr;
  std::uint32_t calls_ = 0;                    // calls offered so far; written by the caller only
  std::atomic<std::uint32_t> generation_{0};   // the newest call offered, what sleeping workers wait on
  std::atomic<std::uint64_t> offer_{OfferClosed};
  std::atomic<bool> stopping_{false};
  long owner_ = 0;  // the process that started the helpers
};

}  // namespace kelvarn
