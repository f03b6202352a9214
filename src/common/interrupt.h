// Stopping long loops of the numeric cores on a user interrupt.
//
// The cores call poll_interrupt() inside loops that can run for minutes on
// large trees. The R entry layer installs, once, a hook that throws when the
// user has asked to stop; the exception unwinds the core (its memory is
// released by RAII) and becomes an R interrupt at the .Call boundary. The
// hook runs only on the thread that installed it (R's main thread), once
// the polls have counted about a million steps of work: a poll costs an
// addition and a branch. Each poll counts 1024 steps unless it says how
// many steps of work (about a nanosecond each) came since the last one,
// as loops over whole rows do. Without a hook (the C++ unit tests) polling
// does nothing on that thread.
//
// Other threads never run the hook. The engine's worker threads (see
// ensemble/worker_pool.h) each watch a stop flag instead, which their pool
// raises once the calling thread has been interrupted (or has failed):
// their polls then throw StopRequested, which unwinds their part of the
// job, and the pool passes the calling thread's exception on.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

namespace mivra {

struct InterruptHook {
  void (*check)() = nullptr;
  std::thread::id owner;
  std::uint64_t steps = 0;  // counted since the hook last ran
};

// Steps of work between two runs of the hook.
constexpr std::uint64_t kStepsPerCheck = std::uint64_t(1) << 20;

inline InterruptHook& interrupt_hook() {
  static InterruptHook hook;
  return hook;
}

inline void install_interrupt_check(void (*check)()) {
  InterruptHook& hook = interrupt_hook();
  hook.owner = std::this_thread::get_id();
  hook.check = check;
  hook.steps = 0;
}

// Thrown by a poll on a worker thread whose stop flag is up.
class StopRequested : public std::exception {
 public:
  const char* what() const noexcept override { return "The computation was stopped."; }
};

// The stop flag this thread watches: set by the pool that runs it, null on
// other threads.
inline const std::atomic<bool>*& thread_stop_flag() {
  thread_local const std::atomic<bool>* flag = nullptr;
  return flag;
}

// Runs the hook now, on its own thread (the pool's calling thread uses it
// while it waits for the other threads); elsewhere does nothing.
inline void check_interrupt() {
  InterruptHook& hook = interrupt_hook();
  if (hook.check == nullptr || std::this_thread::get_id() != hook.owner) return;
  hook.steps = 0;
  hook.check();
}

inline void poll_interrupt(std::uint64_t steps = 1024) {
  InterruptHook& hook = interrupt_hook();
  if (hook.check != nullptr && std::this_thread::get_id() == hook.owner) {
    hook.steps += steps;
    if (hook.steps >= kStepsPerCheck) {
      hook.steps = 0;
      hook.check();
    }
    return;
  }
  const std::atomic<bool>* stop = thread_stop_flag();
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw StopRequested();
}

}  // namespace mivra
