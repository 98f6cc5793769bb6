/*
 * Passes a streamed body from a worker to its connection: write() holds the producer until its
 * chunk is taken or abandon() is called, and produce() records the end and wakes a waiting
 * connection.
 */
#include "http/stream_channel.h"

#include <exception>

namespace korvel::http {

void StreamChannel::abandon() {
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex);
    gone = true;
    waiter = takeWaiter();
  }
  producerWake.notify_all();
  // Dropping the waiter without running it ends the coroutine frame it holds.
}

void StreamChannel::produce(StreamProducer& producer) {
  StreamSink sink(*this);
  Result<void> outcome;
  try {
    outcome = producer(sink);
  } catch (const std::exception& e) {
    outcome = internal(e.what());
  } catch (...) {
    outcome = internal("unknown exception");
  }
  // Frees what the producer captured before the end is announced.
  producer = nullptr;
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex);
    finished = true;
    result = std::move(outcome);
    waiter = takeWaiter();
  }
  if (waiter) waiter();
}

bool StreamSink::write(std::string_view data) {
  std::unique_lock lock(channel_.mutex);
  if (channel_.gone) return false;
  if (data.empty()) return true;
  // Only the view is stored; the caller's bytes must stay in place while write() waits.
  channel_.chunk = data;
  channel_.chunkReady = true;
  auto waiter = channel_.takeWaiter();
  if (waiter) {
    lock.unlock();
    waiter();
    lock.lock();
  }
  // If the chunk was already taken while the lock was open, this returns at once.
  channel_.producerWake.wait(lock, [&] { return !channel_.chunkReady || channel_.gone; });
  return !channel_.gone;
}

}  // namespace korvel::http
