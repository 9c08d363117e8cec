#include "threads/team.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// A waiting thread checks this often, yielding the CPU between checks,
// before it sleeps: about a millisecond on an idle machine, longer than
// the gaps between the loops of a fit's evaluations, so that a fit's
// threads are seldom put to sleep and woken, while a loaded machine's
// other processes get the CPU at every check.
constexpr int kChecksBeforeSleep = 2000;

// A loop is announced as one word: its number times 256 plus the number
// of the team's threads that may join it (at most kMaxThreads - 1).
constexpr std::uint64_t kJoiningBits = 256;

// Its iterations are taken from another word: the loop's number (its low
// 32 bits), the iteration count and the next iteration (16 bits each). A
// thread takes an iteration only by changing that word from its own loop,
// so one that comes late, after its loop ended, takes nothing of the next.
constexpr std::uint64_t kMaxCount = 0xffff;

std::uint64_t claim_word(std::uint64_t loop, std::uint64_t count) {
  return (loop & 0xffffffffu) << 32 | count << 16;
}

struct Team {
  std::mutex lock;
  std::condition_variable wake;      // the threads wait for a loop
  std::condition_variable finished;  // the caller waits for the last iteration
  std::atomic<std::uint64_t> announced{0};
  std::atomic<std::uint64_t> claims{0};
  std::atomic<std::uint64_t> done{0};  // iterations of the loop that returned
  std::atomic<bool> stopping{false};
  // The loop's body, written before it is announced and read only by a
  // thread that took one of its iterations, while the loop runs.
  TaskBody body = nullptr;
  void* context = nullptr;
  int started = 0;
  std::thread threads[kMaxThreads - 1];
};

// Made on first use; stop_team() ends its threads and frees it. A forked
// child leaves its copy alone, since the threads are not in the child.
Team* team = nullptr;

#if !defined(_WIN32)
pid_t team_process = 0;
#endif

// Takes iterations of loop `loop` until none is left; the taker of the
// last one to return wakes the caller.
void take_iterations(Team* t, std::uint64_t loop, int thread) {
  std::uint64_t word = t->claims.load(std::memory_order_acquire);
  for (;;) {
    if (word >> 32 != (loop & 0xffffffffu)) return;
    const std::uint64_t count = word >> 16 & kMaxCount;
    const std::uint64_t i = word & kMaxCount;
    if (i >= count) return;
    if (!t->claims.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      continue;
    }
    t->body(t->context, static_cast<std::size_t>(i), thread);
    if (t->done.fetch_add(1, std::memory_order_acq_rel) + 1 == count && thread != 0) {
      std::lock_guard<std::mutex> hold(t->lock);
      t->finished.notify_one();
    }
    word = t->claims.load(std::memory_order_acquire);
  }
}

// The announced word once it differs from `seen`.
std::uint64_t next_loop(Team* t, std::uint64_t seen) {
  for (int check = 0; check < kChecksBeforeSleep; ++check) {
    const std::uint64_t word = t->announced.load(std::memory_order_acquire);
    if (word != seen) return word;
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> hold(t->lock);
  t->wake.wait(hold, [&] { return t->announced.load(std::memory_order_acquire) != seen; });
  return t->announced.load(std::memory_order_acquire);
}

void serve(Team* t, int index) {
  std::uint64_t seen = t->announced.load(std::memory_order_acquire);
  for (;;) {
    try {
      seen = next_loop(t, seen);
    } catch (...) {
      std::this_thread::yield();  // a lock that failed: wait again
      continue;
    }
    if (t->stopping.load(std::memory_order_acquire)) return;
    if (index < static_cast<int>(seen % kJoiningBits)) {
      take_iterations(t, seen / kJoiningBits, index + 1);
    }
  }
}

// The team, with `helpers` threads besides the caller where the system
// makes them (as many as it does otherwise); null where the team itself
// cannot be made.
Team* team_of(int helpers) {
  if (team == nullptr) team = new (std::nothrow) Team;
  if (team == nullptr) return nullptr;
  while (team->started < helpers) {
    try {
      team->threads[team->started] = std::thread(serve, team, team->started);
    } catch (...) {
      break;
    }
    ++team->started;
  }
  return team;
}

void run_here(std::size_t count, TaskBody body, void* context) {
  for (std::size_t i = 0; i < count; ++i) body(context, i, 0);
}

bool loop_done(const Team* t, std::uint64_t count) {
  return t->done.load(std::memory_order_acquire) == count;
}

}  // namespace

void note_team_process() noexcept {
#if !defined(_WIN32)
  team_process = getpid();
#endif
}

bool team_usable() noexcept {
#if !defined(_WIN32)
  return team_process != 0 && getpid() == team_process;
#else
  return true;
#endif
}

void run_tasks(int threads, std::size_t count, TaskBody body, void* context) noexcept {
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (static_cast<std::size_t>(threads) > count) threads = static_cast<int>(count);
  if (threads < 2 || count > kMaxCount || !team_usable()) return run_here(count, body, context);
  Team* const t = team_of(threads - 1);
  const int helpers = t == nullptr ? 0 : std::min(t->started, threads - 1);
  if (helpers == 0) return run_here(count, body, context);
  const std::uint64_t loop = t->announced.load(std::memory_order_relaxed) / kJoiningBits + 1;
  t->body = body;
  t->context = context;
  t->done.store(0, std::memory_order_relaxed);
  t->claims.store(claim_word(loop, count), std::memory_order_release);
  try {
    std::lock_guard<std::mutex> hold(t->lock);
    t->announced.store(loop * kJoiningBits + static_cast<std::uint64_t>(helpers),
                       std::memory_order_release);
  } catch (...) {
    // Not announced: the caller takes every iteration itself.
  }
  t->wake.notify_all();
  take_iterations(t, loop, 0);
  for (int check = 0; check < kChecksBeforeSleep; ++check) {
    if (loop_done(t, count)) return;
    std::this_thread::yield();
  }
  // Iterations other threads took must be waited for: a lock that fails
  // is tried again rather than left behind.
  for (;;) {
    try {
      std::unique_lock<std::mutex> hold(t->lock);
      t->finished.wait(hold, [&] { return loop_done(t, count); });
      return;
    } catch (...) {
      std::this_thread::yield();
    }
  }
}

void stop_team() noexcept {
  if (team == nullptr || !team_usable()) return;
  Team* const t = team;
  try {
    std::lock_guard<std::mutex> hold(t->lock);
    t->stopping.store(true, std::memory_order_release);
    t->announced.store(t->announced.load(std::memory_order_relaxed) + kJoiningBits,
                       std::memory_order_release);
  } catch (...) {
    return;  // the threads keep waiting, and the team is kept
  }
  t->wake.notify_all();
  bool joined = true;
  for (int i = 0; i < t->started; ++i) {
    try {
      t->threads[i].join();
    } catch (...) {
      joined = false;
    }
  }
  team = nullptr;
  if (joined) delete t;  // a thread that could not be joined keeps it
}

}  // namespace quorvel
