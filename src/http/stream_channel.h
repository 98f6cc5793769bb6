// The meeting point of a streamed answer's producer (a worker thread) and its connection (its I/O
// thread): one chunk at a time, so a slow client slows the producer instead of filling memory.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "http/message.h"

namespace korvel::http {

struct StreamChannel {
  std::mutex mutex;
  std::condition_variable producerWake;
  std::string_view chunk;
  bool chunkReady = false;
  bool finished = false;
  bool gone = false;
  Result<void> result;
  std::move_only_function<void()> resumeConnection;

  // Wakes the connection if it waits; call with the lock held, run the result without it.
  std::move_only_function<void()> takeWaiter() { return std::exchange(resumeConnection, nullptr); }
  // The connection will take no more chunks: releases a producer blocked in write().
  void abandon();
  // Runs the producer on the calling (worker) thread and records how it ended.
  void produce(StreamProducer& producer);
};

class StreamSink final : public ChunkSink {
 public:
  explicit StreamSink(StreamChannel& channel) : channel_(channel) {}
  bool write(std::string_view data) override;

 private:
  StreamChannel& channel_;
};

}  // namespace korvel::http
