// The server's I/O contexts ("lanes") and the threads that run them. Internal to src/http.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::http {

// Each lane is one io_context, run by at most one thread at a time: its executor serialises a
// connection's work without a strand. The first lane holds the listener and always has a thread.
// The others get one when a connection is handed to them, and it ends once the lane has held no
// connection for the idle time: an idle server keeps one I/O thread, and a burst leaves none
// behind. A lane's connections stay with it for their life.
class IoLanes {
 public:
  // whenEmpty: run by the last thread beyond the first lane's as it ends for want of work; that
  // thread has not exited yet: reapEnded() waits for it.
  IoLanes(std::size_t count, std::chrono::milliseconds idleExit, std::function<void()> whenEmpty);
  ~IoLanes() { stop(); }
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  std::size_t size() const { return lanes_.size(); }
  boost::asio::io_context& context(std::size_t lane) { return *lanes_[lane]->context; }

  // Runs the first lane on a thread of its own, or on the calling thread until stop() or
  // stopFirst(). Only one of them, once.
  void startFirst();
  void runFirst();
  // Makes runFirst() return (its connections are not served any more).
  void stopFirst();

  // The lane for the next connection: the one with the fewest connections, where a lane without
  // a thread counts as kShare connections, since it costs a thread to wake.
  std::size_t pick() const;
  // Counts a connection on the lane and makes sure a thread runs it; false when no thread could be
  // made (the connection is to be refused). Call before starting the connection on the lane.
  bool admit(std::size_t lane);
  // After the connection was started on the lane's context: has the lane's thread run it.
  void started(std::size_t lane);
  // An admitted connection ended.
  void release(std::size_t lane);

  // Stops every lane and waits for the threads (and for runFirst() to return).
  void stop();
  // After stop(): destroys the contexts, and with them what waits in them (connections' frames).
  void destroyContexts();
  // I/O threads that exist now, the first lane's included.
  std::size_t threads() const;
  // Waits for the lane threads that ended to have exited.
  void reapEnded();

  // A lane takes this many connections on the threads it has before another thread is made:
  // the panel's connections are few and mostly idle, and one thread keeps up with many of them;
  // under real load they spread over every lane.
  static constexpr std::size_t kShare = 8;

 private:
  struct Lane {
    std::unique_ptr<boost::asio::io_context> context;
    std::thread thread;  // joined by the next thread made for the lane, or by stop()
    std::condition_variable wake;
    std::size_t connections = 0;
    std::size_t handed = 0;  // connections started on it, ever
    std::size_t seen = 0;    // of those, the ones its thread has run its context for
    bool hasThread = false;
  };

  void serve(Lane& lane);
  // Threads of the lanes beyond the first.
  std::size_t laneThreadsLocked() const;
  void runFirstLoop();

  const std::chrono::milliseconds idleExit_;
  const std::function<void()> whenEmpty_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  mutable std::mutex mutex_;
  std::condition_variable firstDone_;
  bool firstRunning_ = false;  // runFirst() or the first lane's thread is in the context
  bool firstClaimed_ = false;
  bool stopping_ = false;
};

}  // namespace korvel::http
