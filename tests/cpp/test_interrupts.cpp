// Stopping on an interrupt: the worker pool stops its other parts when the
// calling thread fails or is interrupted, and every long game of the engine
// polls within a block of rows, stops on two threads, and computes the
// same results afterwards. A test hook stands for R's interrupt check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "ensemble/ensemble.h"
#include "ensemble/worker_pool.h"
#include "random_trees.h"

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

TEST(WorkerPool, AFailureOnTheCallingThreadStopsTheWorkers) {
  me::WorkerPool pool(2);
  std::atomic<bool> started{false}, stopped{false};
  EXPECT_THROW(pool.run([&](int part) {
    if (part == 0) {
      while (!started) std::this_thread::yield();
      throw std::runtime_error("the calling thread failed");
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

TEST(WorkerPool, AnInterruptWhileTheCallingThreadWaitsStopsTheWorkers) {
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

namespace {

// The games whose rows go through every tree in one step (one block), with
// polls only within the block.
std::vector<std::pair<const char*, me::EngineOptions>> row_games() {
  me::EngineOptions o;
  o.threads = 2;
  o.block_rows = 1 << 20;  // one block: the engine reports progress only after it
  o.row_loss = true;
  o.pairs = 8;
  std::vector<std::pair<const char*, me::EngineOptions>> out(6, {"", o});
  out[0].first = "whole-model game";
  out[0].second.model_game = true;
  out[1].first = "sampled whole-model game";
  out[1].second.model_game = true;
  out[1].second.method = me::Method::sampled;
  out[2].first = "log-loss, trees in order, exact";
  out[2].second.logit = true;
  out[3].first = "log-loss, trees in order, sampled";
  out[3].second.logit = true;
  out[3].second.method = me::Method::sampled;
  out[4].first = "log-loss, symmetric rule";
  out[4].second.logit = true;
  out[4].second.tree_rule = me::TreeRule::symmetric;
  out[4].second.pairs = 1;
  out[5].first = "log-loss, whole-model game";
  out[5].second.logit = true;
  out[5].second.model_game = true;
  return out;
}

}  // namespace

TEST(Interrupts, EveryRowGameStopsWithinItsBlockOnTwoThreadsAndComputesTheSameAfterwards) {
  std::mt19937 rng(31);
  const int p = 8, n = 300;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = 0.1;
  for (int t = 0; t < 30; ++t) {
    model.trees.push_back(full_tree(rng, 5, p));
    model.scale.push_back(0.2);
  }
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(n) * p), y(n);
  for (double& v : x) v = std::round(normal(rng) * 2) / 2;
  for (double& v : y) v = rng() % 2;  // 0/1, for the log-loss too
  std::vector<int> cols(p);
  for (int j = 0; j < p; ++j) cols[j] = j;

  for (const auto& game : row_games()) {
    SCOPED_TRACE(game.first);
    const me::EngineOptions& o = game.second;
    const me::EngineResult before = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
    std::int64_t reported = 0;  // work reported done before the interrupt
    const me::Progress progress = [&](std::int64_t done, std::int64_t) { reported = done; };
    {
      HookScope hook(1);  // the first check interrupts
      EXPECT_THROW(me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, progress), TestInterrupt);
    }
    EXPECT_EQ(reported, 0);  // within the block
    const me::EngineResult after = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
    EXPECT_EQ(after.prediction, before.prediction);
    EXPECT_EQ(after.row_loss, before.row_loss);
    EXPECT_EQ(after.loss_sum, before.loss_sum);
    EXPECT_EQ(after.mc_var, before.mc_var);
  }
}
