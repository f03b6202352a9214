#include "ensemble/worker_pool.h"

#include <chrono>

#include "common/interrupt.h"

namespace mivra_ensemble {

WorkerPool::WorkerPool(int threads) {
  for (int k = 1; k < threads; ++k) workers_.emplace_back([this, k] { loop(k); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void WorkerPool::run(const std::function<void(int)>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    pending_ = static_cast<int>(workers_.size());
    failure_ = nullptr;
    stop_parts_ = false;
    ++generation_;
  }
  wake_.notify_all();
  std::exception_ptr own;
  try {
    job(0);
  } catch (...) {
    own = std::current_exception();
    stop_parts_ = true;
  }
  // While the other parts run on, the calling thread still answers an
  // interrupt, by stopping them.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return pending_ == 0; })) {
    if (own) continue;
    lock.unlock();
    try {
      mivra::check_interrupt();
    } catch (...) {
      own = std::current_exception();
      stop_parts_ = true;
    }
    lock.lock();
  }
  job_ = nullptr;
  if (own) std::rethrow_exception(own);
  if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::loop(int part) {
  mivra::thread_stop_flag() = &stop_parts_;
  long seen = 0;
  for (;;) {
    const std::function<void(int)>* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    std::exception_ptr failure;
    try {
      (*job)(part);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      if (--pending_ == 0) done_.notify_all();
    }
  }
}

}  // namespace mivra_ensemble
