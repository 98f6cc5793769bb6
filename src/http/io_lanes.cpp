// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined; they are not, and the warning would otherwise be an error. Before any
// include: the warning is placed in the library headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "http/io_lanes.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace korvel::http {

namespace asio = boost::asio;

namespace {

// Runs the context until it runs out of work or is stopped. A handler that throws is logged and
// the context goes on: one connection's failure must not end the others'.
void runIoContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::printf("Warning: I/O thread: {}", e.what());
    }
  }
}

void nameIoThread() { ::pthread_setname_np(::pthread_self(), "http-io"); }

}  // namespace

IoLanes::IoLanes(std::size_t count, std::chrono::milliseconds idleExit, std::function<void()> whenEmpty)
    : idleExit_(idleExit), whenEmpty_(std::move(whenEmpty)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->context = std::make_unique<asio::io_context>(1);
    lanes_.push_back(std::move(lane));
  }
  lanes_.front()->hasThread = true;  // startFirst() or runFirst() gives it one for good
}

void IoLanes::startFirst() {
  std::lock_guard lock(mutex_);
  if (firstClaimed_ || stopping_) return;
  firstClaimed_ = true;
  firstRunning_ = true;
  lanes_.front()->thread = std::thread([this] {
    nameIoThread();
    runFirstLoop();
  });
}

void IoLanes::runFirst() {
  {
    std::lock_guard lock(mutex_);
    if (firstClaimed_ || stopping_) return;
    firstClaimed_ = true;
    firstRunning_ = true;
  }
  runFirstLoop();
}

// The listener keeps the first lane busy; the guard keeps its thread there even when it is not.
void IoLanes::runFirstLoop() {
  asio::io_context& context = *lanes_.front()->context;
  {
    auto guard = asio::make_work_guard(context);
    runIoContext(context);
  }
  std::lock_guard lock(mutex_);
  firstRunning_ = false;
  firstDone_.notify_all();
}

void IoLanes::stopFirst() { lanes_.front()->context->stop(); }

std::size_t IoLanes::pick() const {
  std::lock_guard lock(mutex_);
  std::size_t best = 0;
  std::size_t bestLoad = SIZE_MAX;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const Lane& lane = *lanes_[i];
    const std::size_t load = lane.connections + (lane.hasThread ? 0 : kShare);
    if (load < bestLoad) {
      best = i;
      bestLoad = load;
    }
  }
  return best;
}

bool IoLanes::admit(std::size_t index) {
  std::lock_guard lock(mutex_);
  Lane& lane = *lanes_[index];
  if (!lane.hasThread) {
    if (stopping_) return false;
    // The lane's previous thread has left the lane already; it only has to return.
    if (lane.thread.joinable()) lane.thread.join();
    try {
      lane.thread = std::thread([this, &lane] { serve(lane); });
    } catch (const std::system_error& e) {
      log::printf("Warning: http: cannot start an I/O thread: {}", e.what());
      return false;
    }
    lane.hasThread = true;
  }
  ++lane.connections;
  return true;
}

void IoLanes::started(std::size_t index) {
  std::lock_guard lock(mutex_);
  Lane& lane = *lanes_[index];
  ++lane.handed;
  lane.wake.notify_one();
}

void IoLanes::release(std::size_t index) {
  std::lock_guard lock(mutex_);
  --lanes_[index]->connections;
}

// A lane's thread: runs the context while connections are started on it (run() returns once the
// lane's connections are all gone), then waits for the next one, and ends when none came for the
// idle time.
void IoLanes::serve(Lane& lane) {
  nameIoThread();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) {
      lane.hasThread = false;
      return;
    }
    if (lane.handed != lane.seen) {
      lane.seen = lane.handed;
      // Under the lock: stop() then either sees this thread about to run, or stops the context
      // after this restart, never between the two.
      lane.context->restart();
      lock.unlock();
      runIoContext(*lane.context);
      lock.lock();
      continue;
    }
    const bool woken = lane.wake.wait_for(lock, idleExit_, [&] { return stopping_ || lane.handed != lane.seen; });
    if (!woken && lane.connections == 0) break;
  }
  lane.hasThread = false;
  const bool last = laneThreadsLocked() == 0;
  lock.unlock();
  if (last && whenEmpty_) whenEmpty_();
}

void IoLanes::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      for (auto& lane : lanes_) lane->wake.notify_one();
    }
    // From here no thread is made, so these are all there are.
    for (auto& lane : lanes_) {
      if (lane->context) lane->context->stop();
      if (lane->thread.joinable()) threads.push_back(std::move(lane->thread));
    }
    firstDone_.wait(lock, [&] { return !firstRunning_; });
  }
  for (auto& thread : threads) thread.join();
}

void IoLanes::destroyContexts() {
  stop();
  // Not under the lock: what the contexts hold may release its connection on the way out.
  for (auto& lane : lanes_) lane->context.reset();
}

void IoLanes::reapEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& lane : lanes_) {
      if (!lane->hasThread && lane->thread.joinable()) ended.push_back(std::move(lane->thread));
    }
  }
  for (auto& thread : ended) thread.join();
}

std::size_t IoLanes::threads() const {
  std::lock_guard lock(mutex_);
  return (firstRunning_ ? 1 : 0) + laneThreadsLocked();
}

std::size_t IoLanes::laneThreadsLocked() const {
  std::size_t count = 0;
  for (std::size_t i = 1; i < lanes_.size(); ++i) count += lanes_[i]->hasThread ? 1 : 0;
  return count;
}

}  // namespace korvel::http
