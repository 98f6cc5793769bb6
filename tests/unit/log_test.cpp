// Standard output of the process: request log lines gathered in batches, lines written at once,
// and the order between them.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

// Sends this process's standard output into a file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : dir_("korvel-log-"), path_(dir_.path() / "stdout.out") {
    // Text already buffered belongs to the old output, so it is flushed before the descriptor is
    // switched to the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // May be called early by a test and again by the destructor: the -1 left in saved_ turns the
  // second call into a no-op. The flush comes first, while the descriptor still leads to the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Members are initialised in the order they are declared, and path_ is built from dir_, so dir_
  // has to stay above it.
  testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(StdoutLines, ADirectLineFollowsEveryRequestLineQueuedBeforeIt) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  CapturedStdout captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        log::requestLine("req " + std::to_string(t) + " " + std::to_string(i));
        if (i % 100 == 99) log::stdoutLine("mark " + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log::stdoutLine("end");
  // Standard output is put back before the checks, so that failure messages are not written into
  // the file.
  captured.restore();

  const std::vector<std::string> lines = captured.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end");
  // Holds the index expected next from each thread. Lines of different threads may mix freely, and
  // only the order within one thread is checked. A line "mark 3 99" needs 100 request lines of
  // thread 3 above it.
  std::vector<int> nextRequest(kThreads, 0);
  int requests = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string kind;
    int thread = 0;
    int index = 0;
    fields >> kind >> thread >> index;
    if (kind == "req") {
      ASSERT_EQ(index, nextRequest[thread]) << "thread " << thread << " lost or reordered a line";
      ++nextRequest[thread];
      ++requests;
    } else if (kind == "mark") {
      // The thread queued request lines up to `index` before writing this one.
      ASSERT_EQ(nextRequest[thread], index + 1) << line;
    }
  }
  EXPECT_EQ(requests, kThreads * kLines);
}

TEST(StdoutLines, QueuedLinesAreWrittenWhenTheProcessExits) {
  CapturedStdout captured;
  const pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 1000; ++i) log::requestLine("line " + std::to_string(i));
    // std::exit runs the exit handlers and destroys static objects, giving queued lines a last
    // chance to be written. It doesn't destroy locals, so the child leaves the parent's temporary
    // folder alone.
    std::exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  captured.restore();
  // A child killed by a signal would fail here, before its lines are counted.
  ASSERT_TRUE(WIFEXITED(status));
  const std::vector<std::string> lines = captured.lines();
  ASSERT_EQ(lines.size(), 1000U);
  EXPECT_EQ(lines.back(), "line 999");
}

}  // namespace
}  // namespace korvel
