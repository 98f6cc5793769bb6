/*
 * Starts and stops child processes for tests, and looks up programs and running command lines. A
 * started child is held as a pid, with a pidfd to wait on. Both running() and stop() reap it
 * through awaitEnd() and then set pid_ to -1, after which no signal is sent. stop() may therefore
 * be called repeatedly, and the destructor relies on that.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/text_files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits for the child to end, at most `limit`; true when it has ended (and is reaped).
bool awaitEnd(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  // With a limit of 0 this makes one waitpid call and returns, which is how running() asks without
  // blocking.
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because it was already
    // reaped, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      // A pidfd becomes readable when its process ends, so poll wakes at once instead of after a
      // fixed sleep. Each wait is capped at one second, then waitpid and the deadline are checked
      // again.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

std::vector<std::string> commandLinesOf(uid_t uid) {
  std::vector<std::string> lines;
  std::error_code ec;
  // With ec given, a /proc that cannot be opened yields an empty list rather than an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // A process may end between the listing and this call; it is then skipped like one of another
    // user.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::string line = readText(entry.path() / "cmdline");
    if (line.empty()) continue;  // a zombie or a kernel thread
    while (line.ends_with('\0')) line.pop_back();
    // The kernel separates arguments with NUL bytes: "sshd\0-D\0" loses its last NUL above and
    // becomes "sshd -D" here.
    std::replace(line.begin(), line.end(), '\0', ' ');
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string findProgram(std::string_view name) {
  std::string_view dirs = system::kCleanPath;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    // Without a colon, substr(0, npos) takes the whole rest, so the last folder is tried too
    // before the loop breaks.
    std::string candidate = fmt::format("{}/{}", dirs.substr(0, colon), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::string(name);
}

Result<std::unique_ptr<SpawnedProcess>> SpawnedProcess::Start(const std::vector<std::string>& argvIn,
                                                              const fs::path& outputFile) {
  if (argvIn.empty()) return internal("nothing to start");
  // argv points into these strings, so args must stay unchanged until the exec. Both are built
  // before the fork because the child must not allocate memory.
  std::vector<std::string> args = argvIn;
  args[0] = findProgram(args[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || devNull < 0) {
    // Saved first, since the close calls below may change errno.
    int err = errno;
    if (out >= 0) ::close(out);
    if (devNull >= 0) ::close(devNull);
    return internal("open: " + errnoText(err));
  }
  // A failed exec shows only as the child ending with status 127: Start() has already succeeded by
  // then, and the caller learns of it from running().
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(out);
  ::close(devNull);
  if (pid < 0) return internal("fork: " + errnoText(forkErr));
  std::unique_ptr<SpawnedProcess> process(new SpawnedProcess());
  process->pid_ = pid;
  // Where the kernel has no pidfd_open this is -1, and awaitEnd() falls back to checking every 10
  // ms.
  process->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return process;
}

SpawnedProcess::~SpawnedProcess() { stop(); }

bool SpawnedProcess::running() {
  if (pid_ <= 0) return false;
  if (awaitEnd(pid_, -1, std::chrono::milliseconds(0))) {
    // The child is reaped, so its number may be given to another process; forgetting it keeps
    // stop() from signalling that one.
    pid_ = -1;
    return false;
  }
  return true;
}

void SpawnedProcess::stop(std::chrono::milliseconds grace) {
  // The check matters beyond skipping work: kill() with -1 would signal every process the test may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!awaitEnd(pid_, pidfd_, grace)) {
      ::kill(pid_, SIGKILL);
      awaitEnd(pid_, pidfd_, std::chrono::seconds(30));
    }
    pid_ = -1;
  }
  // Outside the branch above, because running() clears pid_ but leaves the pidfd open.
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

}  // namespace korvel::testing
