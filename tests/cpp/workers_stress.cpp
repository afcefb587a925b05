// The batch's worker threads under real threads, meant to be built with -fsanitize=thread (scripts/tsan.sh).
//
// Each call writes plain (non-atomic) data, one slot per game, and the caller reads all of it when the call returns:
// ThreadSanitizer reports a data race there if the hand-over of a call to the workers and back does not order
// their writes before the caller's reads.  Checked:
//  - every game is done exactly once, for many game counts and chunk lengths, with 1 to 9 threads;
//  - calls made at once from several threads on one set of workers (readers of one batch do that): one call has
//    the workers, the others run alone, and each still does every game exactly once;
//  - a call run in the background, and calls in a row with pauses long enough for the workers to sleep.
//
// Prints "workers: N calls, M failed" and exits non-zero on any failure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/workers.h"

using kelvarn::Workers;

namespace {

std::atomic<int> failures{0};
std::atomic<long> calls{0};

void check(bool ok, const char* what, std::size_t n) {
  if (ok) return;
  if (failures.fetch_add(1) < 10) std::fprintf(stderr, "FAILED: %s (n = %zu)\n", what, n);
}

// One call over n games: each game's slot counts how often it was done, and holds a value the caller checks.
void one_call(Workers& workers, std::size_t n, std::size_t min_run, std::uint32_t salt) {
  std::vector<std::uint32_t> done(n, 0), value(n, 0);
  workers.for_ranges(
      n,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          ++done[i];
          value[i] = static_cast<std::uint32_t>(i) * 2654435761u ^ salt;
        }
      },
      min_run);
  bool once = true, right = true;
  for (std::size_t i = 0; i < n; ++i) {
    once = once && done[i] == 1;
    right = right && value[i] == (static_cast<std::uint32_t>(i) * 2654435761u ^ salt);
  }
  check(once, "every game done exactly once", n);
  check(right, "every game's value seen by the caller", n);
  calls.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  for (unsigned threads = 1; threads <= 9; threads += 2) {
    Workers workers(threads);
    for (int round = 0; round < rounds; ++round) {
      for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                  std::size_t{97}, std::size_t{1024}, std::size_t{3001}}) {
        one_call(workers, n, round % 2 == 0 ? Workers::MinRun : 3, static_cast<std::uint32_t>(round));
      }
    }
    // Readers at once: four threads call on the same workers.
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
      readers.emplace_back([&workers, rounds, reader] {
        for (int round = 0; round < rounds; ++round) {
          one_call(workers, 200 + static_cast<std::size_t>(reader), Workers::MinRun, static_cast<std::uint32_t>(reader));
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    // In the background, and after pauses in which the workers fall asleep.
    for (int round = 0; round < 20; ++round) {
      workers.start_async([&workers, round] { one_call(workers, 777, Workers::MinRun, static_cast<std::uint32_t>(round)); });
      workers.wait_async();
      std::this_thread::sleep_for(std::chrono::microseconds(round % 4 == 0 ? 500 : 0));
      one_call(workers, 500, Workers::MinRun, static_cast<std::uint32_t>(round));
    }
  }
  std::printf("workers: %ld calls, %d failed\n", calls.load(), failures.load());
  return failures.load() == 0 ? 0 : 1;
}
