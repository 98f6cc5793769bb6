#include "http/worker_pool.h"

#include <malloc.h>

#include <algorithm>

namespace korvel::http {

WorkerPool::WorkerPool(std::size_t threads, std::chrono::milliseconds trimAfter) : trimAfter_(trimAfter) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wakeup_.notify_one();
}

void WorkerPool::join() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wakeup_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      if (busy_ == 0 && worked_ && !trimmer_ && trimAfter_.count() > 0) {
        trimWhenIdle(lock);
      } else {
        wakeup_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    worked_ = true;
    lock.unlock();
    task();
    task = nullptr;  // what the task held is released outside the lock
    lock.lock();
    --busy_;
  }
}

// Sleeps until work arrives or the idle time has passed; in the latter case gives freed memory
// back. Nothing polls: an idle pool wakes once after a burst, then sleeps until the next post.
void WorkerPool::trimWhenIdle(std::unique_lock<std::mutex>& lock) {
  trimmer_ = true;
  const bool woken = wakeup_.wait_for(lock, trimAfter_, [this] { return !queue_.empty() || stopping_; });
  trimmer_ = false;
  if (woken || busy_ > 0) return;
  worked_ = false;
  lock.unlock();
  ::malloc_trim(0);
  lock.lock();
}

void limitMallocArenas(std::size_t arenas) {
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(arenas, 1, 64)));
}

}  // namespace korvel::http
