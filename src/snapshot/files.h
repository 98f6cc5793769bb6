// Putting a snapshot's file-system entries back on disk. The contents are fetched from the
// repository ahead of the writer (up to 16 at once, small ones read whole into memory) and handed
// to it in path order; the writer puts every file in place by writing a temporary file next to it
// and renaming it over the target once the content has been read whole and checked, so a live file
// is never truncated and a failed blob leaves it as it was. Folders on the way are opened one
// element at a time without following links, so nothing is ever written through a link.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/stream.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"

namespace korvel::snapshot {

// Blobs fetched at the same time, slots in order ahead of the writer, opened nodes waiting for it.
inline constexpr std::size_t kPrefetchFetchers = 16;
inline constexpr std::size_t kPrefetchSlots = 32;
inline constexpr std::size_t kPrefetchReady = 8;
// Contents up to this size are read into memory ahead of the writer; larger ones are streamed.
inline constexpr std::int64_t kPrefetchMemoryLimit = std::int64_t{1} << 20;

// One node on its way to the writer: for a file, its content in memory or its open blob stream,
// or the error of opening or reading the blob.
struct OpenedNode {
  Node node{};
  bool inMemory = false;
  std::string content{};
  std::unique_ptr<ByteReader> stream{};
  std::optional<Error> error{};
};

// A queue of fixed capacity between tasks. close() lets the taker drain what is queued;
// cancel() drops it and wakes everyone.
template <typename T>
class SnapshotBoundedQueue {
 public:
  explicit SnapshotBoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue was closed or cancelled (the item is dropped). The waiting side is woken
  // after the lock is let go, so it does not wake only to wait for the lock.
  bool push(T item) {
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }
  // Nothing once the queue is closed and empty, or cancelled. A pusher waiting on a full queue is
  // woken once it has drained to half, and then pushes half a queue without waiting again: one
  // wake-up for many items instead of one each.
  std::optional<T> pop() {
    std::optional<T> item;
    bool roomForPusher = false;
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      roomForPusher = items_.size() == capacity_ / 2;
    }
    if (roomForPusher) notFull_.notify_all();
    return item;
  }
  // pop for several takers when an item can require that nothing after it be taken before its
  // taker is done with it: when holdsShut(item) is true the queue stays shut to every taker until
  // reopen().
  template <typename Pred>
  std::optional<T> popHolding(Pred holdsShut) {
    std::optional<T> item;
    bool roomForPusher = false;
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return (!items_.empty() && !shut_) || (closed_ && items_.empty()); });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      shut_ = holdsShut(*item);
      roomForPusher = items_.size() == capacity_ / 2;
    }
    if (roomForPusher) notFull_.notify_all();
    return item;
  }
  void reopen() {
    {
      const std::lock_guard lock(mu_);
      shut_ = false;
    }
    notEmpty_.notify_all();
  }
  void close() {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  void cancel() {
    std::deque<T> dropped;
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool shut_ = false;
};

// prefetchBlobs: the nodes come out of next() in the list's order whatever order their fetches
// finish in. Destroying it stops the tasks and closes every stream not handed out.
class SnapshotPrefetch {
 public:
  SnapshotPrefetch(Repo& repo, std::vector<Node> nodes);
  SnapshotPrefetch(const SnapshotPrefetch&) = delete;
  SnapshotPrefetch& operator=(const SnapshotPrefetch&) = delete;
  ~SnapshotPrefetch();

  // The next opened node, nothing after the last. Several writers may take nodes at once; one
  // that takes a link gets nothing more until it calls linkDone(), so the nodes below a link never
  // get ahead of it.
  std::optional<OpenedNode> next();
  void linkDone();
  // Ends the work early: queued nodes are dropped with their streams.
  void stop();

 private:
  struct Slot {
    bool ready = false;
    OpenedNode value;
  };
  struct Job {
    std::shared_ptr<Slot> slot;
    std::size_t index = 0;
  };
  void produce();
  void fetch();
  void order();
  void fill(const std::shared_ptr<Slot>& slot, OpenedNode value);

  Repo& repo_;
  std::vector<Node> nodes_;
  SnapshotBoundedQueue<std::shared_ptr<Slot>> slots_{kPrefetchSlots};
  SnapshotBoundedQueue<Job> jobs_{kPrefetchFetchers};
  SnapshotBoundedQueue<OpenedNode> ready_{kPrefetchReady};
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  const Slot* awaited_ = nullptr;  // the slot the orderer waits for; only its filling wakes it
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Reads a blob whole into memory; the read checks the content against the id and size.
Result<std::string> readSnapshotBlob(Repo& repo, const std::string& blob, std::int64_t size);

// The writer: takes every node from the feed and puts it below the destination folder (created
// with its parents, mode 0750) with the current file-system identity, on several threads that
// carry that identity. Problems with single nodes are added to problems in path order; the
// result fails only when the destination cannot be made or opened.
Result<void> writeSnapshotNodes(SnapshotPrefetch& feed, const std::string& destination,
                                std::vector<std::string>& problems);

}  // namespace korvel::snapshot
