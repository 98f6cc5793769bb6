#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/memory.h"

namespace korvel::http {

namespace {

WorkerPool::Limits workerPoolLimits(WorkerPool::Limits limits) {
  limits.maxThreads = std::max<std::size_t>(limits.maxThreads, 1);
  return limits;
}

}  // namespace

WorkerPool::WorkerPool(Limits limits) : limits_(workerPoolLimits(std::move(limits))) {}

WorkerPool::WorkerPool(std::size_t maxThreads)
    : WorkerPool([maxThreads] {
        Limits limits;
        limits.maxThreads = maxThreads;
        return limits;
      }()) {}

void WorkerPool::post(Task task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (!idle_.empty()) {
    wakeOneLocked();
  } else if (!stopping_ && threads_.size() < limits_.maxThreads) {
    spawnLocked();
  }
  // Otherwise every thread is busy: the task waits for the first one done.
}

void WorkerPool::join() {
  std::map<std::thread::id, std::thread> threads;
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    while (!idle_.empty()) wakeOneLocked();
    // From here no thread is made and none ends on its own, so these are all there are.
    threads.swap(threads_);
    ended = std::move(ended_);
  }
  for (auto& [id, thread] : threads) thread.join();
  if (ended.joinable()) ended.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::spawnLocked() {
  try {
    std::thread thread([this] { work(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error& e) {
    // The task stays queued for a thread that exists or the next one made.
    log::printf("Warning: http: cannot start a worker thread ({} running): {}", threads_.size(), e.what());
  }
}

void WorkerPool::wakeOneLocked() {
  Waiter* waiter = idle_.back();
  idle_.pop_back();
  waiter->woken = true;
  waiter->wakeup.notify_one();
}

void WorkerPool::work() {
  ::pthread_setname_np(::pthread_self(), "http-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      worked_ = true;
      lock.unlock();
      task();
      task = nullptr;  // what the task held is released outside the lock
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_) return;  // join() holds this thread
    if (!waitIdle(lock) && queue_.empty() && !stopping_) break;
  }
  // Ended for want of work: this thread hands itself to the next one that ends (or to join()),
  // and joins the one before, so at most one ended thread is ever left unjoined.
  auto self = threads_.extract(std::this_thread::get_id());
  std::thread previous;
  if (!self.empty()) {
    previous = std::move(ended_);
    ended_ = std::move(self.mapped());
  }
  const bool last = threads_.empty();
  lock.unlock();
  if (previous.joinable()) previous.join();
  if (last && limits_.whenEmpty) limits_.whenEmpty();
}

void WorkerPool::reapEnded() {
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::move(ended_);
  }
  if (ended.joinable()) ended.join();
}

// One idle thread at a time (the trimmer) first waits out the trim delay, then gives freed memory
// back. Nothing polls: an idle pool wakes once after a burst, then once per thread as each ends.
bool WorkerPool::waitIdle(std::unique_lock<std::mutex>& lock) {
  Waiter me;
  idle_.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + limits_.idleExit;
  const auto handed = [&me] { return me.woken; };
  while (!me.woken) {
    if (limits_.trimAfter.count() > 0 && worked_ && busy_ == 0 && !trimmer_) {
      trimmer_ = true;
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + limits_.trimAfter);
      const bool woken = me.wakeup.wait_until(lock, until, handed);
      trimmer_ = false;
      if (!woken && busy_ == 0 && worked_) trimLocked(lock);
      continue;
    }
    if (!me.wakeup.wait_until(lock, deadline, handed)) {
      std::erase(idle_, &me);
      return false;
    }
  }
  return true;
}

void WorkerPool::trimLocked(std::unique_lock<std::mutex>& lock) {
  worked_ = false;
  lock.unlock();
  if (limits_.whenIdle) {
    try {
      limits_.whenIdle();
    } catch (const std::exception& e) {
      log::printf("Warning: http: idle clean-up failed: {}", e.what());
    }
  }
  memory::releaseFree();
  lock.lock();
}

}  // namespace korvel::http
