// The threads that run handlers, so that a slow handler never holds up the I/O of other
// connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::http {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // `trimAfter`: once the pool has been idle this long after doing work, the memory the handlers
  // freed is handed back to the system (0: never).
  explicit WorkerPool(std::size_t threads, std::chrono::milliseconds trimAfter = std::chrono::seconds(1));
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Runs what is queued, then ends the threads.
  void join();

 private:
  void work();
  // Called with the lock held by the one thread that waits out the idle time.
  void trimWhenIdle(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds trimAfter_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> queue_;
  std::size_t busy_ = 0;
  bool trimmer_ = false;  // one idle thread waits with a time limit, the others without
  bool worked_ = false;   // work has run since the last trim
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Caps glibc's malloc arenas. Left alone, every thread that ever met contention on an arena gets
// one of its own (up to 8 per processor), and memory freed in one is never reused by another: a
// minute of load left ~50 MB resident with 64 workers. Call before the threads start.
void limitMallocArenas(std::size_t arenas);

}  // namespace korvel::http
