// Stopping on an interrupt: the worker pool stops its other parts when the
// calling thread fails or is interrupted. A test hook stands for R's
// interrupt check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "ensemble/worker_pool.h"

namespace me = mivra_ensemble;

namespace {

struct TestInterrupt : std::runtime_error {
  TestInterrupt() : std::runtime_error("interrupted") {}
};

// The hook throws from its throw_at-th run on (0: never).
std::atomic<int> hook_runs{0};
int throw_at = 0;
void test_hook() {
  if (++hook_runs >= throw_at && throw_at > 0) throw TestInterrupt();
}

// Installs the test hook on this thread for one scope.
struct HookScope {
  explicit HookScope(int at) {
    hook_runs = 0;
    throw_at = at;
    mivra::install_interrupt_check(&test_hook);
  }
  ~HookScope() { mivra::install_interrupt_check(nullptr); }
};

// Polls, with a short pause, until stopped or `limit` polls have passed;
// true when stopped.
bool poll_until_stopped(int limit) {
  try {
    for (int k = 0; k < limit; ++k) {
      mivra::poll_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const mivra::StopRequested&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(WorkerPool, AFailureOfTheCallingThreadsPartStopsTheOthers) {
  me::WorkerPool pool(2);
  std::atomic<bool> started{false}, stopped{false};
  EXPECT_THROW(pool.run([&](int part) {
    if (part == 0) {
      while (!started) std::this_thread::yield();
      throw std::runtime_error("part 0 failed");
    }
    started = true;
    stopped = poll_until_stopped(20000);  // 20 s when never stopped
  }), std::runtime_error);
  EXPECT_TRUE(stopped.load());
  // The next job runs to its end.
  std::atomic<int> polled_through{0};
  pool.run([&](int) { polled_through += poll_until_stopped(5) ? 0 : 1; });
  EXPECT_EQ(polled_through.load(), 2);
}

TEST(WorkerPool, AnInterruptWhileTheCallingThreadWaitsStopsTheOthers) {
  me::WorkerPool pool(2);
  std::atomic<bool> stopped{false};
  {
    HookScope hook(1);
    EXPECT_THROW(pool.run([&](int part) {
      if (part == 1) stopped = poll_until_stopped(20000);
    }), TestInterrupt);
  }
  EXPECT_TRUE(stopped.load());
  EXPECT_GE(hook_runs.load(), 1);
}
