// The worker threads a batch owns: started once, stopped when the batch goes, and given every call's work in small
// chunks of games from a shared counter, the calling thread working too.  With one thread there are no workers and
// the caller does all the work.
//
// The split never changes a result: each chunk covers whole games, and games never read each other's state.  On a
// machine whose processors other work shares, a worker may be kept waiting for its turn, or be taken off its
// processor in the middle of a call.  So no worker is given a share of a call up front: each takes one chunk of a
// few microseconds' work at a time, a worker that comes late finds the chunks taken by those that came (the caller
// always among them) and leaves again, and a call waits only for the chunks in hand.  The chunks shrink as the
// call's games run out (guided), so that those in hand at the end are the shortest.  Workers that find nothing to
// do spin for a short while, then sleep, so that they leave the processors to other work between calls; they ask
// the kernel for short time slices, so that one woken for a call gets a busy processor at once.
//
// A call can also be run in the background (start_async): a thread of its own then plays the caller's part, and
// the caller goes on until it waits for the call (wait_async).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvarn {

class Workers {
 public:
  // The most threads a batch may ask for.
  static constexpr unsigned MaxThreads = 256;
  // Games are handed out in chunks of MinRun to MaxRun games, each 1 / GuidedShare of the games of a range not
  // yet taken: a chunk of a step is some microseconds of work, so that the chunks in hand when the games run out
  // are soon done, while taking a chunk (a compare-and-swap on a shared line) stays a small part of it.
  static constexpr std::size_t MinRun = 8;
  static constexpr std::size_t MaxRun = 64;
  static constexpr std::size_t GuidedShare = 2;
  // For work of a few instructions a game: chunks of this many, so that a call splits only where it pays.
  static constexpr std::size_t SmallWork = 4096;

  // Starts threads - 1 worker threads (std::system_error escapes when the system refuses one, after the ones
  // started are stopped again).  Precondition: 1 <= threads <= MaxThreads.
  explicit Workers(unsigned threads);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Waits for a call running in the background, then stops every thread.
  ~Workers();

  unsigned threads() const { return threads_; }

  // Calls body(begin, end) for chunks of consecutive games that together cover [0, n) once, taken by the calling
  // thread and the workers as they come for more, and returns when every chunk is done.  The body must not throw.
  // Chunks are at least `min_run` games long (MinRun, or SmallWork for little work a game), and a call of fewer
  // than two chunks stays on the calling thread.  So does a call made while another holds the workers (two
  // readers of a batch at once, say), and in a process forked from the one that started the workers, which has
  // none of them, the caller does every chunk itself.
  //
  // Each thread has a home range of the games, the same at every call, so that a game's state stays in the cache
  // of the processor that stepped it last: a thread takes chunks from its own range first, then from the others'
  // in turn, which a thread that came late or was taken off its processor leaves to the rest.
  template <typename Body>
  void for_ranges(std::size_t n, Body&& body, std::size_t min_run = MinRun) {
    if (threads_ == 1 || n < 2 * min_run || !claim()) {
      body(std::size_t{0}, n);
      return;
    }
    const std::size_t most = std::max(min_run, MaxRun);
    const std::size_t parts = std::min<std::size_t>(threads_, n / min_run);
    for (std::size_t part = 0; part < parts; ++part) {
      ranges_[part].next.store(n * part / parts, std::memory_order_relaxed);
      ranges_[part].end = n * (part + 1) / parts;
    }
    auto chunks = [&](unsigned thread) {
      for (std::size_t k = 0; k < parts; ++k) {
        Range& range = ranges_[(thread + k) % parts];
        std::size_t begin = range.next.load(std::memory_order_relaxed);
        while (begin < range.end) {
          // Guided: a share of what is left, so that the last chunks, which the call waits for, are the shortest.
          const std::size_t length = std::clamp((range.end - begin) / GuidedShare, min_run, most);
          const std::size_t end = std::min(range.end, begin + length);
          if (!range.next.compare_exchange_weak(begin, end, std::memory_order_relaxed)) continue;
          body(begin, end);
          begin = range.next.load(std::memory_order_relaxed);
        }
      }
    };
    using Chunks = decltype(chunks);
    dispatch([](void* context, unsigned thread) { (*static_cast<Chunks*>(context))(thread); }, &chunks);
    release();
  }

  // Runs `work` in the background on a thread of its own, which plays the caller's part in the calls work makes
  // (so it has as many threads as a call made here), and returns at once.  The thread is started on the first such
  // call (std::system_error escapes when the system refuses it, nothing started).  `work` must not throw.  Until
  // wait_async returns, nothing else may be asked of these workers.  In a forked process work is done here.
  void start_async(std::function<void()> work);
  // Waits until the work start_async began is done (at once when none was begun).
  void wait_async();
  // Whether start_async began work that wait_async has not waited for.
  bool async_pending() const { return async_pending_; }

 private:
  // A call's part for thread `thread` (0 the caller, 1 .. threads - 1 the workers).
  using Call = void (*)(void* context, unsigned thread);
  // Offers call(context, worker) to the workers, makes call(context, 0) on this thread, then closes the offer and
  // waits for the workers that took it up.
  void dispatch(Call call, void* context);
  // Takes the workers for a call, unless another call has them; release() gives them back.
  bool claim() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }
  void work(unsigned thread);
  void run_async();
  bool forked() const;

  // The offer of a call: its number in the high half, and in the low half the workers in it, with OfferClosed
  // once no worker may join it any more.
  static constexpr std::uint64_t OfferClosed = std::uint64_t{1} << 31;
  static constexpr std::uint64_t Joined = OfferClosed - 1;

  // A thread's home range of a call's games, on a cache line of its own: the next game not yet taken, and the end.
  struct alignas(64) Range {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };

  unsigned threads_;
  std::unique_ptr<Range[]> ranges_;  // one per thread, set up by each call
  std::atomic<bool> busy_{false};    // whether a call holds the workers
  std::vector<std::thread> helpers_;
  Call call_ = nullptr;
  void* context_ = nullptr;
  std::uint32_t calls_ = 0;                    // calls offered so far; written by the caller only
  std::atomic<std::uint32_t> generation_{0};   // the newest call offered, what sleeping workers wait on
  std::atomic<std::uint64_t> offer_{OfferClosed};
  std::atomic<bool> stopping_{false};
  long owner_ = 0;  // the process that started the helpers

  // The background call: its thread, the work, and 0 (none), 1 (work given) or 2 (done) in async_state_.
  std::thread runner_;
  std::function<void()> async_work_;
  std::atomic<std::uint32_t> async_state_{0};
  bool async_pending_ = false;  // read and written by the owner of the workers only
};

}  // namespace kelvarn
