// The per-game access flag under real threads, meant to be built with -fsanitize=thread (scripts/tsan.sh).
//
// Three kinds of check:
//  - every sequence of calls up to a fixed length, on one thread, against a three-state model of the flag;
//  - handshakes between two threads showing that a conflicting try_* fails while the holder still holds the
//    flag (it never waits for the release) and that readers on different threads share the flag;
//  - many threads taking shared and exclusive access at random on one flag: never a writer beside a reader or a
//    second writer, and the writers' updates to plain (non-atomic) data all arrive.  ThreadSanitizer reports a
//    data race on that data if the flag's acquire/release ordering does not order the holders.
//
// Prints "access_flag: N passed, M failed" and exits non-zero on any failure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "game/access_flag.h"

using kelvarn::AccessFlag;

namespace {

int failures = 0;

// Only the first few failures are printed: one broken rule fails a great many sequences.
void check(bool ok, const std::string& what) {
  if (ok) return;
  if (++failures <= 10) std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

// A hang in a handshake means that a try_* waited for the holder: report it instead of hanging CI.
class Watchdog {
 public:
  explicit Watchdog(const char* name) : name_(name), thread_([this] { watch(); }) {}
  ~Watchdog() {
    done_.store(true, std::memory_order_release);
    thread_.join();
  }

 private:
  void watch() {
    for (int tenth = 0; tenth < 1200; ++tenth) {
      if (done_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "FAILED: %s did not finish within two minutes (a try_* call waited)\n", name_);
    std::_Exit(3);
  }
  const char* name_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void spin_until(const std::atomic<int>& stage, int value) {
  while (stage.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

// ---- every short sequence of calls against the model -------------------------------------------------------

enum Op { Share, EndShare, Exclusive, EndExclusive };
constexpr const char* op_names[] = {"try_share", "end_share", "try_exclusive", "end_exclusive"};

struct Model {
  int readers = 0;
  bool writer = false;
};

// Runs every sequence of `length` calls in which an end_* is made only by a holder of that access, checking each
// try_* result against the model.  Returns the number of sequences run.
long run_sequences(int length) {
  long sequences = 0;
  std::vector<int> ops(static_cast<std::size_t>(length), 0);
  for (;;) {
    AccessFlag flag;
    Model model;
    bool legal = true;
    int step = 0;
    for (; step < length && legal; ++step) {
      switch (ops[static_cast<std::size_t>(step)]) {
        case Share: {
          const bool expected = !model.writer;
          if (flag.try_share() != expected) {
            check(false, "try_share after " + std::to_string(step) + " calls, model readers=" +
                             std::to_string(model.readers) + " writer=" + std::to_string(model.writer));
          }
          if (expected) ++model.readers;
          break;
        }
        case EndShare:
          if (model.readers == 0) {
            legal = false;
            break;
          }
          flag.end_share();
          --model.readers;
          break;
        case Exclusive: {
          const bool expected = !model.writer && model.readers == 0;
          if (flag.try_exclusive() != expected) {
            check(false, "try_exclusive after " + std::to_string(step) + " calls, model readers=" +
                             std::to_string(model.readers) + " writer=" + std::to_string(model.writer));
          }
          if (expected) model.writer = true;
          break;
        }
        case EndExclusive:
          if (!model.writer) {
            legal = false;
            break;
          }
          flag.end_exclusive();
          model.writer = false;
          break;
      }
    }
    if (legal) {
      ++sequences;
      // Releasing everything that is held leaves the flag free: an exclusive holder can come in.
      while (model.readers > 0) {
        flag.end_share();
        --model.readers;
      }
      if (model.writer) flag.end_exclusive();
      check(flag.try_exclusive(), "the flag is free once every holder has released it");
    } else if (step < length) {
      // Skip every sequence with the same illegal prefix.
      for (int k = step; k < length; ++k) ops[static_cast<std::size_t>(k)] = 3;
    }
    int k = length - 1;
    while (k >= 0 && ops[static_cast<std::size_t>(k)] == 3) ops[static_cast<std::size_t>(k--)] = 0;
    if (k < 0) return sequences;
    ++ops[static_cast<std::size_t>(k)];
  }
}

void test_every_short_sequence() {
  long total = 0;
  for (int length = 1; length <= 12; ++length) total += run_sequences(length);
  check(total > 100000, "the sequence check ran " + std::to_string(total) + " sequences");
}

void test_many_readers_then_a_writer() {
  AccessFlag flag;
  constexpr int readers = 10000;
  for (int i = 0; i < readers; ++i) check(flag.try_share(), "reader " + std::to_string(i) + " joins the readers");
  for (int i = 0; i < readers; ++i) {
    check(!flag.try_exclusive(), "a writer is refused while readers remain");
    flag.end_share();
  }
  check(flag.try_exclusive(), "a writer comes in after the last reader");
  check(!flag.try_share(), "a reader is refused while the writer holds the flag");
  check(!flag.try_exclusive(), "a second writer is refused");
  flag.end_exclusive();
  check(flag.try_share(), "a reader comes in after the writer");
  flag.end_share();
}

// ---- handshakes between two threads ------------------------------------------------------------------------

// The holder keeps its access until the other thread has made its attempt and said what it got, so an attempt
// that waited for the release would never return (the watchdog reports it).
void attempt_while_held(bool holder_exclusive, Op attempt, bool expected) {
  AccessFlag flag;
  std::atomic<int> stage{0};
  std::atomic<int> result{-1};
  Watchdog watchdog(op_names[attempt]);
  std::thread holder([&] {
    const bool held = holder_exclusive ? flag.try_exclusive() : flag.try_share();
    check(held, "the holder takes a free flag");
    stage.store(1, std::memory_order_release);
    spin_until(stage, 2);
    if (holder_exclusive) {
      flag.end_exclusive();
    } else {
      flag.end_share();
    }
  });
  std::thread other([&] {
    spin_until(stage, 1);
    const bool got = attempt == Share ? flag.try_share() : flag.try_exclusive();
    result.store(got, std::memory_order_relaxed);
    if (got && attempt == Share) flag.end_share();
    if (got && attempt == Exclusive) flag.end_exclusive();
    stage.store(2, std::memory_order_release);
  });
  holder.join();
  other.join();
  const std::string what = std::string(op_names[attempt]) + " on another thread while it is held " +
                           (holder_exclusive ? "exclusively" : "shared");
  check(result.load() == static_cast<int>(expected), what + (expected ? " succeeds" : " fails"));
  check(flag.try_exclusive(), what + ": the flag is free afterwards");
}

void test_conflicts_fail_at_once() {
  attempt_while_held(true, Share, false);
  attempt_while_held(true, Exclusive, false);
  attempt_while_held(false, Exclusive, false);
  attempt_while_held(false, Share, true);
}

// ---- many threads on one flag ------------------------------------------------------------------------------

// The bookkeeping below is relaxed on purpose: it must not order the threads itself, or it would hide a flag
// whose own acquire/release ordering is wrong.
constexpr std::memory_order relaxed = std::memory_order_relaxed;

struct Shared {
  AccessFlag flag;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> overlap_errors{0};
  std::atomic<int> max_readers_seen{0};
  // Written only under exclusive access, read only under shared access: plain data on purpose.
  std::uint64_t value = 0;
  std::uint64_t value_copy = 0;
};

struct Tally {
  long share_ok = 0, share_refused = 0, exclusive_ok = 0, exclusive_refused = 0, torn_reads = 0;
};

void hammer(Shared& shared, Tally& tally, std::uint64_t seed, int iterations) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < iterations; ++i) {
    const std::uint64_t r = next();
    if (r % 4 == 0) {
      if (!shared.flag.try_exclusive()) {
        ++tally.exclusive_refused;
        continue;
      }
      ++tally.exclusive_ok;
      if (shared.writers_inside.fetch_add(1, relaxed) != 0 || shared.readers_inside.load(relaxed) != 0) {
        shared.overlap_errors.fetch_add(1, relaxed);
      }
      shared.value = shared.value + 1;
      if ((r >> 8) % 8 == 0) std::this_thread::yield();
      shared.value_copy = shared.value;
      shared.writers_inside.fetch_sub(1, relaxed);
      shared.flag.end_exclusive();
    } else {
      if (!shared.flag.try_share()) {
        ++tally.share_refused;
        continue;
      }
      ++tally.share_ok;
      const int inside = shared.readers_inside.fetch_add(1, relaxed) + 1;
      if (shared.writers_inside.load(relaxed) != 0) shared.overlap_errors.fetch_add(1, relaxed);
      int seen = shared.max_readers_seen.load(relaxed);
      while (inside > seen && !shared.max_readers_seen.compare_exchange_weak(seen, inside, relaxed)) {
      }
      const std::uint64_t a = shared.value;
      if ((r >> 8) % 8 == 0) std::this_thread::yield();
      const std::uint64_t b = shared.value_copy;
      if (a != b) ++tally.torn_reads;
      shared.readers_inside.fetch_sub(1, relaxed);
      shared.flag.end_share();
    }
  }
}

void test_threads_hammer_one_flag(int threads, int iterations) {
  Shared shared;
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  {
    Watchdog watchdog("the threaded run");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back(hammer, std::ref(shared), std::ref(tallies[static_cast<std::size_t>(t)]),
                           static_cast<std::uint64_t>(t + 1), iterations);
    }
    for (std::thread& worker : workers) worker.join();
  }
  Tally sum;
  for (const Tally& t : tallies) {
    sum.share_ok += t.share_ok;
    sum.share_refused += t.share_refused;
    sum.exclusive_ok += t.exclusive_ok;
    sum.exclusive_refused += t.exclusive_refused;
    sum.torn_reads += t.torn_reads;
  }
  std::printf("  %d threads x %d calls: shared %ld taken, %ld refused; exclusive %ld taken, %ld refused; "
              "at most %d readers at once\n",
              threads, iterations, sum.share_ok, sum.share_refused, sum.exclusive_ok, sum.exclusive_refused,
              shared.max_readers_seen.load());
  check(shared.overlap_errors.load() == 0,
        std::to_string(shared.overlap_errors.load()) + " times a writer held the flag beside another holder");
  check(sum.torn_reads == 0, std::to_string(sum.torn_reads) + " readers saw a half-finished write");
  check(sum.share_ok + sum.share_refused + sum.exclusive_ok + sum.exclusive_refused ==
            static_cast<long>(threads) * iterations,
        "every call either took the flag or was refused");
  check(shared.value == static_cast<std::uint64_t>(sum.exclusive_ok),
        "each of the " + std::to_string(sum.exclusive_ok) + " writers' updates arrived (value " +
            std::to_string(shared.value) + ")");
  check(sum.exclusive_ok > 0 && sum.share_ok > 0, "both kinds of access were taken");
  check(shared.readers_inside.load() == 0 && shared.writers_inside.load() == 0, "nobody is left inside");
  check(shared.flag.try_exclusive(), "the flag is free after the run");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
  struct Case {
    const char* name;
    void (*run)(int);
  };
  const Case cases[] = {
      {"every call sequence up to 12 calls matches the model", [](int) { test_every_short_sequence(); }},
      {"ten thousand readers, then a writer", [](int) { test_many_readers_then_a_writer(); }},
      {"conflicting try_* on another thread fails while the flag is held", [](int) { test_conflicts_fail_at_once(); }},
      {"2 threads hammer one flag", [](int n) { test_threads_hammer_one_flag(2, n); }},
      {"8 threads hammer one flag", [](int n) { test_threads_hammer_one_flag(8, n); }},
  };
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    const int before = failures;
    std::printf("%s\n", c.name);
    std::fflush(stdout);
    c.run(iterations);
    if (failures == before) {
      ++passed;
    } else {
      ++failed;
      std::printf("  FAILED\n");
    }
  }
  std::printf("access_flag: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
