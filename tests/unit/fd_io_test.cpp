/*
 * Drives writeAll through real pipes, once against a reader that keeps interrupting it and once
 * with no reader left, and checks the text that fileError builds. In the first test a thread
 * writes while the main thread drains the pipe and signals it; the atomic flag stops the signals
 * once the write has returned, and closing the write end lets the drain finish.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>

namespace korvel {
namespace {

void ignoreSignal(int /*sig*/) {}

// Reads the pipe to its end; after every read the writer is interrupted by a signal whose handler
// does not restart system calls, so its writes come back short or with EINTR.
std::string drainInterrupting(int fd, pthread_t writer, const std::atomic<bool>& writing) {
  std::string received;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    if (writing) ::pthread_kill(writer, SIGUSR1);
  }
  return received;
}

TEST(WriteAll, EveryByteArrivesInOrderDespiteInterruptedAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  // 4 MiB is far more than a pipe holds by default, so the writer has to block and can be
  // interrupted midway.
  std::string bytes(std::size_t{4} << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096: a lost or repeated 4096-byte
  // chunk shifts it by 80 and shows up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);

  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  std::atomic<bool> writing{true};
  Result<void> written;
  std::thread writer([&] {
    written = writeAll(fds[1], bytes);
    writing = false;
    ::close(fds[1]);
  });
  // The join comes after the drain, so the thread handle stays valid for every signal sent.
  const std::string received = drainInterrupting(fds[0], writer.native_handle(), writing);
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, AFailureSaysTheReasonForTheCallerToWrap) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  ::close(fds[0]);
  // With SIGPIPE blocked, writing to a pipe without a reader returns EPIPE instead of killing the
  // test process.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  Result<void> written = writeAll(fds[1], "lost");
  ::close(fds[1]);
  // The pending SIGPIPE must be taken before the old mask returns, or it would be delivered then.
  // The zero timeout keeps this from waiting if none is pending.
  const timespec zero{};
  ::sigtimedwait(&pipeOnly, nullptr, &zero);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(written.error().message(), "Broken pipe");
  EXPECT_EQ(Error::wrap("write /data/key", written.error()).message(), "write /data/key: Broken pipe");
  EXPECT_TRUE(writeAll(-1, "").has_value()) << "nothing to write touches no descriptor";
}

TEST(FileError, NamesTheOperationThePathAndTheReason) {
  const auto error = fileError("open", "/data/secret.key", ENOENT);
  EXPECT_EQ(error.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(error.error().message(), "open /data/secret.key: No such file or directory");
}

}  // namespace
}  // namespace korvel
