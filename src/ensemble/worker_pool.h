// A fixed set of worker threads that run one job at a time, split into
// numbered parts. The calling thread runs part 0 itself and returns when
// every part is done. Workers never call back into R. When a thread cannot
// be started, the constructor joins those that were and throws
// mivra::ResourceError.
//
// When part 0 fails, or the user interrupts the calling thread while it
// waits for the others, the pool raises the stop flag that its workers'
// mivra::poll_interrupt() watches (common/interrupt.h): the other parts
// stop at their next poll, and run() passes part 0's exception on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivra_ensemble {

class WorkerPool {
 public:
  // before_start(k), when given, is called before worker k (1-based among
  // the parts) is started; a failure it throws counts as a failure to start
  // that thread (the tests use it to stand for the system's refusal).
  explicit WorkerPool(int threads, const std::function<void(int)>& before_start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs job(part) for part = 0 .. size() - 1; rethrows the first failure.
  void run(const std::function<void(int)>& job);

 private:
  void loop(int part);
  // Wakes the workers to leave and joins them.
  void stop();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  long generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::atomic<bool> stop_parts_{false};  // the running job's other parts should stop
  std::exception_ptr failure_;
};

}  // namespace mivra_ensemble
