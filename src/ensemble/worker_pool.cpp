#include "ensemble/worker_pool.h"

#include <chrono>
#include <exception>

#include "common/fail.h"
#include "common/interrupt.h"

namespace mivra_ensemble {

WorkerPool::WorkerPool(int threads, const std::function<void(int)>& before_start) {
  int k = 1;
  try {
    // Reserved first, so that adding a started thread cannot fail.
    workers_.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
    for (; k < threads; ++k) {
      if (before_start) before_start(k);
      workers_.emplace_back([this, k] { loop(k); });
    }
  } catch (const std::exception& e) {
    // The threads that did start are stopped and joined here: the
    // destructor does not run for a pool whose construction failed, and a
    // joinable thread destroyed unjoined would end the process.
    stop();
    throw mivra::ResourceError(mivra::strfmt(
        "Could not start worker thread %d of %d: %s. The system may be short of threads or memory; try "
        "fewer threads.",
        k + 1, threads, e.what()));
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& w : workers_) {
    if (w.joinable()) w.join();
  }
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
