// The worker threads a batch owns: started once, stopped when the batch goes, and given every call's work split
// into one part per thread, the calling thread taking part 0.  With one thread there are no workers and the caller
// does all the work.
//
// The split never changes a result: each part covers whole games, and games never read each other's state.
#pragma once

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

  // Starts threads - 1 worker threads (std::system_error escapes when the system refuses one, after the ones
  // started are stopped again).  Precondition: 1 <= threads <= MaxThreads.
  explicit Workers(unsigned threads);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  unsigned threads() const { return threads_; }

  // Calls task(part) for every part in [0, threads()), part 0 on the calling thread, and returns when all have
  // returned.  The task must not throw.  In a process forked from the one that started the workers, which has
  // none of them, the caller runs every part itself.
  template <typename Task>
  void run(Task&& task) {
    using Bare = std::remove_reference_t<Task>;
    dispatch([](void* context, unsigned part) { (*static_cast<Bare*>(context))(part); }, &task);
  }

  // Calls body(begin, end) for the games of each part: n games split into threads() runs of consecutive games.
  template <typename Body>
  void for_ranges(std::size_t n, Body&& body) {
    const std::size_t parts = threads_ < n ? threads_ : (n == 0 ? 1 : n);
    if (parts == 1) {
      body(std::size_t{0}, n);
      return;
    }
    run([&](unsigned part) {
      if (part >= parts) return;
      body(n * part / parts, n * (part + 1) / parts);
    });
  }

 private:
  using Call = void (*)(void*, unsigned);
  void dispatch(Call call, void* context);
  void work(unsigned part);

  unsigned threads_;
  std::vector<std::thread> helpers_;
  Call call_ = nullptr;
  void* context_ = nullptr;
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<bool> stopping_{false};
  long owner_ = 0;  // the process that started the helpers
};

}  // namespace kelvarn
