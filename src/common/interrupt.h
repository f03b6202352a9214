// Stopping long loops of the numeric cores on a user interrupt.
//
// The cores call poll_interrupt() inside loops that can run for minutes on
// large trees. The R entry layer installs, once, a hook that throws when the
// user has asked to stop; the exception unwinds the core (its memory is
// released by RAII) and becomes an R interrupt at the .Call boundary. The
// hook runs only on the thread that installed it (R's main thread) and only
// on every 1024th poll, so a poll costs a compare and a branch. Without a
// hook (the C++ unit tests) polling does nothing.
#pragma once

#include <thread>

namespace mivra {

struct InterruptHook {
  void (*check)() = nullptr;
  std::thread::id owner;
  unsigned polls = 0;
};

inline InterruptHook& interrupt_hook() {
  static InterruptHook hook;
  return hook;
}

inline void install_interrupt_check(void (*check)()) {
  InterruptHook& hook = interrupt_hook();
  hook.owner = std::this_thread::get_id();
  hook.check = check;
}

inline void poll_interrupt() {
  InterruptHook& hook = interrupt_hook();
  if (hook.check == nullptr || std::this_thread::get_id() != hook.owner) return;
  if ((++hook.polls & 1023u) == 0) hook.check();
}

}  // namespace mivra
