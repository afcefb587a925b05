#include "engine/workers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace kelvarn {
namespace {

// How long a worker keeps looking for the next call before it sleeps.  A training loop's calls come in bursts
// (sampling, then the step), some microseconds of Python apart, while a sleeping thread takes tens of
// microseconds or more to wake; but every microsecond a worker spins is taken from other work when the processors
// are shared, and counts against the worker's own share of them, which it then lacks when the next call comes.  So
// it spins for a short while only (on a Zen 5 under Linux 7.3, GameBatch(1024, threads=4) on four cores that four
// spinning processes share: 200 us without the short slices below gave x1.0-1.3 over threads=1 in three runs,
// 20 us with them x0.96-2.7, median x1.7, in five).  A call
// never waits for a worker to wake: the caller works from the start, and a worker that wakes late finds the
// chunks taken.
constexpr std::chrono::microseconds SpinTime{20};
// How long the caller spins for the chunks still in hand before it sleeps until they are done: a chunk is some
// microseconds of work, unless its worker was taken off its processor, and then the caller's processor is better
// left to it.
constexpr std::chrono::microseconds CallerSpinTime{20};
// The time slice a worker asks the kernel for.  Linux's EEVDF scheduler (6.12 and later) lets a task that asks
// for a shorter slice than the others' take the processor from them when it wakes, and takes it back sooner: a
// worker woken for a call then starts on it at once instead of waiting out a busy processor's slice, and leaves
// that processor to its other work between calls.  Its share of the processor stays what it was.  Kernels that
// do not know the setting ignore it, and a refusal is ignored too.
constexpr std::uint64_t WorkerSliceNanoseconds = 100'000;

void ask_for_short_slices() {
#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  // struct sched_attr of <linux/sched/types.h>, which not every C library declares.
  struct Attributes {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attributes{};
  // The thread's policy and nice value (inherited from the thread that started it) stay as they are; only the
  // normal and batch policies have slices.
  constexpr std::uint32_t Normal = 0, Batch = 3;
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
  if (attributes.policy != Normal && attributes.policy != Batch) return;
  attributes.size = sizeof attributes;
  attributes.runtime = WorkerSliceNanoseconds;
  static_cast<void>(syscall(SYS_sched_setattr, 0, &attributes, 0));
#endif
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `value` no longer holds `seen` and returns what it holds then: a spin of up to `spin`, then a sleep.
template <typename Value>
Value wait_while(const std::atomic<Value>& value, Value seen, std::chrono::microseconds spin) {
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (unsigned round = 1;; ++round) {
    const Value now = value.load(std::memory_order_acquire);
    if (now != seen) return now;
    relax();
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  for (;;) {
    value.wait(seen, std::memory_order_acquire);
    const Value now = value.load(std::memory_order_acquire);
    if (now != seen) return now;
  }
}

// The states of the background call.
constexpr std::uint32_t AsyncIdle = 0, AsyncGiven = 1, AsyncDone = 2, AsyncStop = 3;

}  // namespace

Workers::Workers(unsigned threads)
    : threads_(threads), ranges_(std::make_unique<Range[]>(threads)), owner_(static_cast<long>(getpid())) {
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
  wait_async();
  if (runner_.joinable()) {
    if (!forked()) {
      async_state_.store(AsyncStop, std::memory_order_release);
      async_state_.notify_all();
      runner_.join();
    } else {
      runner_.detach();
    }
  }
  if (helpers_.empty()) return;
  stopping_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::thread& helper : helpers_) {
    // In a forked process the helpers do not exist: their thread objects are only let go.
    if (!forked()) {
      helper.join();
    } else {
      helper.detach();
    }
  }
}

bool Workers::forked() const { return static_cast<long>(getpid()) != owner_; }

void Workers::dispatch(Call call, void* context) {
  if (helpers_.empty() || forked()) {
    call(context, 0);
    return;
  }
  call_ = call;
  context_ = context;
  const std::uint32_t number = ++calls_;
  offer_.store(std::uint64_t{number} << 32, std::memory_order_release);
  generation_.store(number, std::memory_order_release);
  generation_.notify_all();
  call(context, 0);
  // Every chunk has been taken: no worker joins from here on, and those in it finish the chunks they hold.
  std::uint64_t offer = offer_.fetch_or(OfferClosed, std::memory_order_acq_rel) | OfferClosed;
  while ((offer & Joined) != 0) offer = wait_while(offer_, offer, CallerSpinTime);
}

void Workers::work(unsigned thread) {
  ask_for_short_slices();
  // Every call is a new generation; none has been made before the helpers start.
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_while(generation_, seen, SpinTime);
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
    call_(context_, thread);
    // The last worker out of a closed call wakes the caller, should it sleep.
    const std::uint64_t before = offer_.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & OfferClosed) != 0 && (before & Joined) == 1) offer_.notify_one();
  }
}

void Workers::start_async(std::function<void()> work) {
  if (forked()) {
    work();
    async_state_.store(AsyncDone, std::memory_order_release);
    async_pending_ = true;
    return;
  }
  if (!runner_.joinable()) runner_ = std::thread([this] { run_async(); });
  async_work_ = std::move(work);
  async_state_.store(AsyncGiven, std::memory_order_release);
  async_state_.notify_one();
  async_pending_ = true;
}

void Workers::wait_async() {
  if (!async_pending_) return;
  // In a process forked while the work ran there is no thread to finish it: the games stand as they were copied.
  if (!forked() || async_state_.load(std::memory_order_acquire) == AsyncDone) {
    std::uint32_t state = async_state_.load(std::memory_order_acquire);
    while (state != AsyncDone) state = wait_while(async_state_, state, CallerSpinTime);
  }
  async_state_.store(AsyncIdle, std::memory_order_relaxed);
  async_work_ = nullptr;
  async_pending_ = false;
}

void Workers::run_async() {
  for (;;) {
    std::uint32_t state = async_state_.load(std::memory_order_acquire);
    while (state != AsyncGiven && state != AsyncStop) {
      async_state_.wait(state, std::memory_order_acquire);
      state = async_state_.load(std::memory_order_acquire);
    }
    if (state == AsyncStop) return;
    async_work_();
    async_state_.store(AsyncDone, std::memory_order_release);
    async_state_.notify_all();
  }
}

}  // namespace kelvarn
