#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

namespace korvel::http {
namespace {

std::size_t workerPoolProcessThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Threads end on their own, with nothing to wait on but their disappearance.
template <typename Condition>
bool workerPoolEventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

WorkerPool::Limits workerPoolLimits(std::size_t maxThreads, std::chrono::milliseconds idleExit) {
  WorkerPool::Limits limits;
  limits.maxThreads = maxThreads;
  limits.idleExit = idleExit;
  return limits;
}

TEST(WorkerPool, KeepsNoThreadWithNothingToDo) {
  const std::size_t before = workerPoolProcessThreads();
  WorkerPool pool(8);
  EXPECT_EQ(workerPoolProcessThreads(), before);
  EXPECT_EQ(pool.threads(), 0U);
}

// Blocked tasks hold their threads; a quick task posted beside them still runs, and the pool
// never goes over its cap however much is queued.
TEST(WorkerPool, SlowTasksDoNotHoldUpOthersUpToTheCap) {
  WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    pool.post([&started, released] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();
  std::promise<void> quick;
  pool.post([&quick] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) {
    pool.post([&ran, released] {
      released.wait();
      ++ran;
    });
  }
  EXPECT_EQ(pool.threads(), 4U);
  release.set_value();
  pool.join();
  EXPECT_EQ(ran.load(), 20);
}

TEST(WorkerPool, IdleThreadsEndAfterABurst) {
  const std::size_t before = workerPoolProcessThreads();
  WorkerPool pool(workerPoolLimits(6, std::chrono::milliseconds(50)));
  for (int round = 0; round < 2; ++round) {
    std::latch together(6);
    for (int i = 0; i < 6; ++i) pool.post([&together] { together.arrive_and_wait(); });
    // All six ran at once, so six threads were made.
    ASSERT_TRUE(workerPoolEventually([&] { return pool.threads() == 0; })) << "round " << round;
    EXPECT_TRUE(workerPoolEventually([&] { return workerPoolProcessThreads() == before; })) << "round " << round;
  }
  std::promise<void> after;
  pool.post([&after] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The clean-up runs once the pool has been idle after work, not while it has none to do.
TEST(WorkerPool, RunsTheIdleCleanUpAfterWork) {
  std::promise<void> cleaned;
  std::atomic<int> cleanUps = 0;
  WorkerPool::Limits limits = workerPoolLimits(2, std::chrono::seconds(30));
  limits.trimAfter = std::chrono::milliseconds(10);
  limits.whenIdle = [&] {
    if (cleanUps++ == 0) cleaned.set_value();
  };
  WorkerPool pool(std::move(limits));
  std::promise<void> ran;
  pool.post([&ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(cleaned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(cleanUps.load(), 1);
}

}  // namespace
}  // namespace korvel::http
