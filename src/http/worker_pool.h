// The threads that run handlers, so that a slow handler never holds up the I/O of other
// connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::http {

// Threads are made as work arrives, up to `maxThreads`, and a thread that found nothing to do
// for `idleExit` ends: an idle server keeps no worker, and a burst leaves none behind. Work goes
// to the thread that went idle last, so under light load a few threads stay warm and the rest
// run out their idle time.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Limits {
    std::size_t maxThreads = 64;
    std::chrono::milliseconds idleExit = std::chrono::seconds(10);
    // Once the pool has been idle this long after doing work, the memory the handlers freed is
    // handed back to the system (0: never).
    std::chrono::milliseconds trimAfter = std::chrono::seconds(1);
    // Run just before that trim, on the idle thread: drops what only the load needed (caches,
    // pooled connections), so that the trim can hand it back too.
    std::function<void()> whenIdle;
    // Run by the last thread as it ends for want of work, leaving the pool without any. That
    // thread has not exited yet: reapEnded() waits for it.
    std::function<void()> whenEmpty;
  };

  explicit WorkerPool(Limits limits);
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Runs what is queued, then ends the threads. Tasks posted afterwards never run.
  void join();
  // Threads that exist now, busy or idle.
  std::size_t threads() const;
  // Waits for the thread that ended last to have exited, so that what it held (its cache of
  // freed blocks among them) is back with the allocator.
  void reapEnded();

 private:
  // One idle thread, waiting for a task to be handed to it.
  struct Waiter {
    std::condition_variable wakeup;
    bool woken = false;
  };

  void work();
  void spawnLocked();
  // Waits until handed work or stopped (true), or until the idle time ran out (false).
  bool waitIdle(std::unique_lock<std::mutex>& lock);
  void trimLocked(std::unique_lock<std::mutex>& lock);
  void wakeOneLocked();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Task> queue_;
  std::vector<Waiter*> idle_;  // most recently idle last
  std::map<std::thread::id, std::thread> threads_;
  std::thread ended_;  // the last thread that ended on its own, joined by the next one or by join()
  std::size_t busy_ = 0;
  bool trimmer_ = false;  // one idle thread waits out the time before a trim
  bool worked_ = false;   // work has run since the last trim
  bool stopping_ = false;
};

}  // namespace korvel::http
