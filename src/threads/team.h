// A team of threads that runs the iterations of a loop side by side: the
// conditions and drift nodes of a computation (distribution/passage.h) and
// the likelihood's groups (fit/objective.cpp).
//
// The team's threads are made once, the first time they are needed, and
// wait between loops. They wait by spinning only briefly, and yielding the
// CPU while they do, then sleep: a fit evaluates its objective thousands
// of times a second, so a wait that spun for long would take the CPUs of
// other processes on a loaded machine, and the spinning threads would then
// keep the ones with work from running.
#ifndef QUORVEL_THREADS_TEAM_H
#define QUORVEL_THREADS_TEAM_H

#include <cstddef>

namespace quorvel {

// The most threads a loop is spread over.
constexpr int kMaxThreads = 64;

using TaskBody = void (*)(void* context, std::size_t task, int thread);

// Calls body(context, i, thread) once for every i in [0, count), on up to
// `threads` threads numbered 0 .. threads - 1 (the caller is thread 0),
// and returns when every call has returned. The iterations are taken in
// turn by whichever thread is free, so a body may write only what belongs
// to its own i or to its thread's number. A body must not throw, nor call
// R. On one thread, or where no thread could be made, the caller runs
// every iteration in order.
void run_tasks(int threads, std::size_t count, TaskBody body, void* context) noexcept;

// The same for a function object f(i, thread).
template <class F>
void run_tasks(int threads, std::size_t count, F& f) noexcept {
  run_tasks(threads, count,
            [](void* context, std::size_t task, int thread) {
              (*static_cast<F*>(context))(task, thread);
            },
            &f);
}

// Notes the process that loaded the package: a forked child inherits the
// record of the team but not its threads, so only this process uses them.
void note_team_process() noexcept;

// Whether this process may use the team's threads.
bool team_usable() noexcept;

// Ends the team's threads and waits for them, before the library is
// unloaded.
void stop_team() noexcept;

}  // namespace quorvel

#endif
