#include "common/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fd_io.h"

namespace korvel::log {
namespace {

std::string withNewline(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// Request log lines are many and small. Serving threads only append them here and one writer
// thread puts out whatever has gathered, so under load a write carries many lines and no serving
// thread waits for the output. Lines written directly go out after what has gathered, so the
// order on standard output stays the order of the calls.
class StdoutBatch {
 public:
  // Never destroyed: the writer thread and the exit handler may still use it while the process
  // ends.
  static StdoutBatch& instance() {
    static auto* batch = new StdoutBatch();
    return *batch;
  }

  void append(std::string_view text) {
    std::unique_lock lock(mutex_);
    // A stalled output (a full pipe) must not make the backlog grow without bound.
    drained_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    const bool wasEmpty = pending_.empty();
    pending_ += withNewline(text);
    if (!writerStarted_ && !startWriter()) {
      writeOut(lock, {});  // no thread to be had: the line goes out now rather than never
      return;
    }
    if (wasEmpty) ready_.notify_one();
  }

  // Writes what has gathered, then the text (may be empty), before returning.
  void writeNow(std::string_view text) {
    std::unique_lock lock(mutex_);
    writeOut(lock, text);
  }

 private:
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;
  static constexpr std::chrono::milliseconds kGatherTime{2};
  static constexpr std::chrono::seconds kIdleExit{10};

  // Takes what has gathered and writes it and the text; releases the lock before writing.
  void writeOut(std::unique_lock<std::mutex>& lock, std::string_view text) {
    std::string out = std::exchange(pending_, {});
    drained_.notify_all();
    out += text;
    const std::lock_guard writing(writeMutex_);  // taken before mutex_ is released: keeps order
    lock.unlock();
    (void)writeAll(STDOUT_FILENO, out);  // a log that cannot be written has nowhere to say so
  }

  bool startWriter() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    writerStarted_ = true;
    if (!exitHookSet_) std::atexit([] { instance().writeNow({}); });
    exitHookSet_ = true;
    return true;
  }

  // Ends once no line came for kIdleExit; the next line starts a writer again.
  void run() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, kIdleExit, [&] { return !pending_.empty(); })) {
          writerStarted_ = false;
          return;
        }
        writeOut(lock, {});
      }
      // Lets lines gather: appending to a batch that is still filling needs no wake-up.
      std::this_thread::sleep_for(kGatherTime);
    }
  }

  std::mutex mutex_;
  std::mutex writeMutex_;  // held while writing, so batches leave in the order they were taken
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  bool writerStarted_ = false;
  bool exitHookSet_ = false;
};

}  // namespace

std::string localTimestamp() {
  // localtime_r takes a process-wide lock on every call; every request log line needs the time,
  // so each thread converts a given second only once.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    const std::size_t length = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    cached.assign(buf, length);
    cachedSecond = now;
  }
  return cached;
}

void line(std::string_view text) {
  std::string out = localTimestamp();
  out += ' ';
  out += text;
  if (out.back() != '\n') out += '\n';
  (void)writeAll(STDERR_FILENO, out);
}

void fatal(std::string_view text) {
  StdoutBatch::instance().writeNow({});
  line(text);
  std::_Exit(1);
}

void stdoutLine(std::string_view text) { StdoutBatch::instance().writeNow(withNewline(text)); }

void requestLine(std::string_view text) { StdoutBatch::instance().append(text); }

}  // namespace korvel::log
