#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/file_descriptor.h"

extern char** environ;

namespace korvel::system {
namespace {

using ProcessClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kPipeSize = std::size_t{1} << 20;
constexpr ProcessClock::time_point kNever = ProcessClock::time_point::max();

// Where in the child a start failed; sent to the parent with errno over the CLOEXEC pipe.
enum class ChildStage : int { Session = 1, Stdio, Descriptors, Groups, Gid, Uid, WorkDir, Exec };

struct ChildReport {
  int stage;
  int err;
};

const char* stageText(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::Session:
      return "setsid";
    case ChildStage::Stdio:
      return "set up standard descriptors";
    case ChildStage::Descriptors:
      return "close inherited descriptors";
    case ChildStage::Groups:
      return "setgroups";
    case ChildStage::Gid:
      return "setresgid";
    case ChildStage::Uid:
      return "setresuid";
    case ChildStage::WorkDir:
      return "chdir";
    case ChildStage::Exec:
      return "exec";
  }
  return "start";
}

// Everything the child needs, prepared before it starts: the child runs in the parent's memory
// until execve, so it makes system calls only (no allocation, no locks, nothing written that the
// parent reads).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int reportFd = -1;
  int maxFd = 0;
  bool switchIdentity = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  std::size_t groupCount = 0;
};

// The child's functions run on their own stack in the parent's memory: a sanitizer's bookkeeping
// there (poisoned stack red zones) would stay behind in the parent, so they carry none.
[[noreturn, gnu::no_sanitize_address]] void childFail(const ChildPlan& plan, ChildStage stage) {
  const ChildReport report{static_cast<int>(stage), errno};
  // A short write to a pipe of this size is atomic; nothing more can be done if it fails.
  [[maybe_unused]] const ssize_t written = ::write(plan.reportFd, &report, sizeof report);
  ::_exit(127);
}

[[noreturn, gnu::no_sanitize_address]] void childMain(const ChildPlan& plan) {
  // A session of its own: no controlling terminal of the panel's for the program to read from
  // or signal, and a process group (the session leader's pgid is its pid) that a time limit kills
  // as a whole.
  if (::setsid() < 0) childFail(plan, ChildStage::Session);

  // Handlers and ignored signals of the panel must not reach the program (an ignored SIGPIPE
  // would survive exec); the parent blocked every signal before the start, so none runs meanwhile.
  // The raw call: glibc's wrapper refuses its two internal signals, which an ignored disposition
  // inherited from the panel's own parent would otherwise carry into the program. All zero is
  // SIG_DFL without flags or mask in the kernel's layout on every architecture.
  const std::array<std::uint64_t, 4> defaultAction{};
  for (int sig = 1; sig < NSIG; ++sig) {
    ::syscall(SYS_rt_sigaction, sig, defaultAction.data(), nullptr, sizeof(std::uint64_t));
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(plan.stdinFd, STDIN_FILENO) < 0 || ::dup2(plan.stdoutFd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderrFd, STDERR_FILENO) < 0) {
    childFail(plan, ChildStage::Stdio);
  }

  // Marking instead of closing keeps the report pipe usable until exec closes it.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.maxFd; ++fd) {
      if (fd != plan.reportFd) ::close(fd);
    }
  }

  if (plan.switchIdentity) {
    // The raw calls: only this one-thread child changes, and glibc keeps no state about it.
    if (::syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0) childFail(plan, ChildStage::Groups);
    if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) childFail(plan, ChildStage::Gid);
    if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) childFail(plan, ChildStage::Uid);
  }

  // After the switch, so the folder is entered with the rights of the user who runs there.
  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) childFail(plan, ChildStage::WorkDir);

  ::execve(plan.path, plan.argv, plan.envp);
  childFail(plan, ChildStage::Exec);
}

[[gnu::no_sanitize_address]] int childEntry(void* plan) { childMain(*static_cast<const ChildPlan*>(plan)); }

// The child's own stack, with a guard page below it; released once the child has execed or ended.
class ChildStack {
 public:
  static constexpr std::size_t kSize = std::size_t{64} << 10;
  static constexpr std::size_t kGuard = 4096;

  ChildStack() {
    void* mapped =
        ::mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    if (::mprotect(mapped, kGuard, PROT_NONE) != 0) {
      ::munmap(mapped, kSize + kGuard);
      return;
    }
    base_ = static_cast<char*>(mapped);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize + kGuard);
  }
  // The top of the stack (it grows down); null when it could not be made.
  void* top() const { return base_ == nullptr ? nullptr : base_ + kGuard + kSize; }

 private:
  char* base_ = nullptr;
};

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view entryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string homeOfCurrentUser() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::vector<std::string> buildEnvironment(const Command& command) {
  std::vector<std::string> env;
  if (command.inheritEnvironment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  } else {
    env.push_back(fmt::format("PATH={}", kCleanPath));
    env.emplace_back("LANG=C");
    if (command.identity) {
      env.push_back("HOME=" + command.identity->home);
      env.push_back("USER=" + command.identity->name);
      env.push_back("LOGNAME=" + command.identity->name);
    } else {
      env.push_back("HOME=" + homeOfCurrentUser());
    }
  }
  for (const std::string& extra : command.env) {
    const std::string_view name = entryName(extra);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return entryName(e) == name; });
    if (same != env.end()) {
      *same = extra;
    } else {
      env.push_back(extra);
    }
  }
  return env;
}

Result<void> checkCommand(const Command& command) {
  if (command.program.empty()) return badInput("no program to run");
  if (hasNul(command.program) || hasNul(command.workDir)) {
    return badInput(fmt::format("{}: program or folder holds a NUL byte", command.program));
  }
  for (const std::string& arg : command.args) {
    if (hasNul(arg)) return badInput(fmt::format("{}: an argument holds a NUL byte", command.program));
  }
  for (const std::string& entry : command.env) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || hasNul(entry)) {
      return badInput(fmt::format("{}: malformed environment entry (want NAME=value)", command.program));
    }
  }
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

Result<std::string> resolveProgram(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = kCleanPath;
  for (const std::string& entry : env) {
    if (entryName(entry) == "PATH") path = std::string_view(entry).substr(5);
  }
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // Relative entries would make the lookup depend on the working directory: skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = fmt::format("{}/{}", dir, program);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return internal(fmt::format("{}: executable file not found in PATH", program));
}

std::vector<char*> pointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Descriptors 0-2 are about to be overwritten in the child; ours must lie above them.
int aboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Opens a pipe whose both ends lie above the standard descriptors; false with errno on failure.
bool makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return false;
  readEnd.reset(aboveStdio(fds[0]));
  writeEnd.reset(aboveStdio(fds[1]));
  // A larger pipe lets a program that writes much run on instead of waking us every 64 KiB
  // (the kernel may refuse past its per-user limit; the default size then stays).
  if (readEnd) (void)::fcntl(readEnd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return readEnd && writeEnd;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Collects output up to the cap and notes when it drops some.
struct CappedText {
  std::string* text;
  std::size_t cap;
  bool* truncated;

  void add(std::string_view chunk) const {
    const std::size_t room = cap > text->size() ? cap - text->size() : 0;
    if (chunk.size() > room) *truncated = true;
    text->append(chunk.substr(0, std::min(room, chunk.size())));
  }
};

// SIGPIPE from writing to a program that stopped reading must not end the panel: it is blocked
// on this thread while the run lasts, and one that arrived meanwhile is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    ::sigpending(&pending);
    wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
    const sigset_t pipeOnly = pipeSet();
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    sigset_t pending;
    ::sigpending(&pending);
    if (!wasPending_ && ::sigismember(&pending, SIGPIPE) == 1) {
      const sigset_t pipeOnly = pipeSet();
      const timespec zero{};
      ::sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  static sigset_t pipeSet() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGPIPE);
    return set;
  }

  sigset_t previous_{};
  bool wasPending_ = false;
};

ProcessResult failedResult(Error error) {
  ProcessResult result;
  result.status = std::unexpected(std::move(error));
  return result;
}

// The descriptors between the panel and the program.
struct Streams {
  FileDescriptor childIn;   // a pipe or /dev/null
  FileDescriptor childOut;  // standard output, and standard error unless childErr is open
  FileDescriptor childErr;
  FileDescriptor input;  // the panel's ends; input stays closed with /dev/null
  FileDescriptor output;
  FileDescriptor errors;
};

// A program that writes a lot fills the default 64 KiB pipe in no time and then waits for every
// read: a larger pipe lets it run ahead, and both sides switch far less often. Best effort: an
// unprivileged process may be held below the size asked for, which only costs speed.
void widenPipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

Result<Streams> openStreams(bool feedInput, bool split) {
  Streams s;
  if (feedInput) {
    if (!makePipe(s.childIn, s.input)) return failErrno("pipe");
    setNonBlocking(s.input.get());
  } else {
    s.childIn.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!s.childIn) return failErrno("open /dev/null");
  }
  if (!makePipe(s.output, s.childOut)) return failErrno("pipe");
  setNonBlocking(s.output.get());
  widenPipe(s.output.get());
  if (split) {
    if (!makePipe(s.errors, s.childErr)) return failErrno("pipe");
    setNonBlocking(s.errors.get());
  }
  return s;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int descriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 20));
}

// Starts the program with the child's ends of streams, which are closed here
// afterwards. Returns the pid once exec has succeeded; a failure in the child comes back
// through a CLOEXEC pipe as the step and its errno.
Result<pid_t> startChild(const Command& command, const std::string& path, std::vector<std::string>& envTexts,
                         Streams& streams) {
  std::vector<std::string> argvTexts;
  argvTexts.reserve(command.args.size() + 1);
  argvTexts.push_back(command.program);
  argvTexts.insert(argvTexts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointerArray(argvTexts);
  std::vector<char*> envp = pointerArray(envTexts);

  FileDescriptor reportRead;
  FileDescriptor reportWrite;
  if (!makePipe(reportRead, reportWrite)) return failErrno("pipe");

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workDir = command.workDir.empty() ? nullptr : command.workDir.c_str();
  plan.stdinFd = streams.childIn.get();
  plan.stdoutFd = streams.childOut.get();
  plan.stderrFd = streams.childErr ? streams.childErr.get() : streams.childOut.get();
  plan.reportFd = reportWrite.get();
  plan.maxFd = descriptorLimit();
  if (const std::optional<Identity>& id = command.identity; id.has_value()) {
    plan.switchIdentity = true;
    plan.uid = id->uid;
    plan.gid = id->gid;
    plan.groups = id->groups.data();
    plan.groupCount = id->groups.size();
  }

  // The child shares this process's memory until its exec (as posix_spawn does): this thread
  // waits meanwhile, no page table is copied, and the panel's other threads meet no copy-on-write
  // faults afterwards. Every signal stays blocked from here until the child has reset its
  // dispositions, so no handler of the panel ever runs in the child.
  const ChildStack stack;
  if (stack.top() == nullptr) return failErrno("start");
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  constexpr int kCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pid_t pid = ::clone(childEntry, stack.top(), kCloneFlags | (command.ownPidNamespace ? CLONE_NEWPID : 0), &plan);
  int forkErr = errno;
  if (pid < 0 && command.ownPidNamespace && (forkErr == EPERM || forkErr == EINVAL)) {
    pid = ::clone(childEntry, stack.top(), kCloneFlags, &plan);
    forkErr = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failErrno("clone", forkErr);

  // No setpgid from here: it would make the child a group leader before its setsid, which then
  // fails. The group exists before startChild returns, since exec (which closes the report
  // pipe) follows setsid.
  streams.childIn.reset();
  streams.childOut.reset();
  streams.childErr.reset();
  reportWrite.reset();

  ChildReport report{};
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) return pid;

  reap(pid);
  if (report.stage == static_cast<int>(ChildStage::WorkDir)) {
    return failErrno("chdir", command.workDir, report.err);
  }
  if (report.stage == static_cast<int>(ChildStage::Exec)) {
    return failErrno("exec", path, report.err);
  }
  return failErrno(stageText(report.stage), report.err);
}

// Watches one started program: feeds its input, hands its output to the sinks, enforces the
// time limit, and reaps it. Sinks and feeder run on the calling thread.
class Run {
 public:
  Run(const Command& command, pid_t pid, Streams& streams, const StdoutSink& onOut, const StdoutSink& onErr,
      const StdinFeeder* feeder, ProcessResult& result)
      : command_(command),
        pid_(pid),
        exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        input_(std::move(streams.input)),
        output_(std::move(streams.output)),
        errors_(std::move(streams.errors)),
        onOut_(onOut),
        onErr_(onErr),
        feeder_(feeder),
        result_(result) {
    if (command.timeout.count() > 0) deadline_ = ProcessClock::now() + command.timeout;
    if (feeder_ == nullptr) chunk_ = command.stdinData;
  }

  // Returns once the program has ended and its output pipes closed (or the drain time passed).
  void supervise() {
    // Left uninitialised: only what a read filled is handed on, and untouched pages cost nothing.
    const auto storage = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const std::span<char> buffer(storage.get(), kReadChunk);
    while (step(buffer)) {
    }
    finish();
  }

 private:
  bool step(std::span<char> buffer);
  bool leaderExited() const;
  void applyDeadlines(ProcessClock::time_point now);
  void refillInput();
  void closeInput();
  int pollTimeout(ProcessClock::time_point now) const;
  void writeInput();
  void readFrom(FileDescriptor& fd, const StdoutSink& sink, std::span<char> buffer);
  void abort(Error error);
  void signalGroup(int sig) const { ::kill(-pid_, sig); }
  void finish();

  const Command& command_;
  pid_t pid_;
  FileDescriptor exitFd_;  // pidfd: readable once the program has exited
  FileDescriptor input_;
  FileDescriptor output_;
  FileDescriptor errors_;
  const StdoutSink& onOut_;
  const StdoutSink& onErr_;
  const StdinFeeder* feeder_;
  ProcessResult& result_;
  std::string chunk_;  // input not yet written
  std::size_t chunkOffset_ = 0;
  bool exited_ = false;
  bool timedOut_ = false;
  bool killed_ = false;
  bool aborted_ = false;
  ProcessClock::time_point deadline_ = kNever;
  ProcessClock::time_point killAt_ = kNever;
  ProcessClock::time_point drainUntil_ = kNever;
};

bool Run::leaderExited() const {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: while it is not reaped its pid cannot be reused, so
  // signalling the group by that number reaches nobody else.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void Run::applyDeadlines(ProcessClock::time_point now) {
  if (!timedOut_ && now >= deadline_) {
    timedOut_ = true;
    signalGroup(SIGTERM);
    killAt_ = now + command_.killGrace;
  }
  if (!killed_ && now >= killAt_) {
    signalGroup(SIGKILL);
    killed_ = true;
  }
}

void Run::closeInput() {
  input_.reset();
  chunk_.clear();
  chunkOffset_ = 0;
}

void Run::refillInput() {
  if (!input_ || chunkOffset_ < chunk_.size()) return;
  if (feeder_ == nullptr || aborted_) {
    closeInput();
    return;
  }
  Result<std::string> next = (*feeder_)();
  if (!next) {
    closeInput();
    abort(next.error());
  } else if (next->empty()) {
    closeInput();
  } else {
    chunk_ = std::move(*next);
    chunkOffset_ = 0;
  }
}

int Run::pollTimeout(ProcessClock::time_point now) const {
  ProcessClock::time_point wake = drainUntil_;
  if (!timedOut_) wake = std::min(wake, deadline_);
  if (!killed_) wake = std::min(wake, killAt_);
  int timeoutMs = -1;
  if (wake != kNever) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
  // Without a process descriptor the exit is noticed by looking now and then.
  if (!exitFd_ && !exited_ && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
  // A caller that may cancel is asked at least this often.
  if (command_.cancelled && !aborted_ && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
  return timeoutMs;
}

void Run::writeInput() {
  const std::string_view rest = std::string_view(chunk_).substr(chunkOffset_);
  const ssize_t n = ::write(input_.get(), rest.data(), rest.size());
  if (n > 0) {
    chunkOffset_ += static_cast<std::size_t>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    closeInput();  // EPIPE: the program wants no more input, which is its own business
  }
}

void Run::readFrom(FileDescriptor& fd, const StdoutSink& sink, std::span<char> buffer) {
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    if (aborted_) return;  // drained and dropped so the program is not stuck writing
    Result<void> taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!taken) abort(taken.error());
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    fd.reset();
  }
}

void Run::abort(Error error) {
  if (!aborted_) {
    aborted_ = true;
    result_.status = std::unexpected(std::move(error));
  }
  if (!killed_) {
    signalGroup(SIGKILL);
    killed_ = true;
  }
}

bool Run::step(std::span<char> buffer) {
  const ProcessClock::time_point now = ProcessClock::now();
  applyDeadlines(now);
  if (!aborted_ && command_.cancelled && command_.cancelled()) {
    abort(Error(ErrorKind::Internal, fmt::format("{}: cancelled", command_.program)));
  }
  if (!exited_ && leaderExited()) {
    exited_ = true;
    drainUntil_ = now + command_.exitDrain;
    closeInput();  // nobody reads the rest any more
    if (command_.killLeftovers && !killed_) {
      // What the pipes already hold stays readable after its writers are gone.
      signalGroup(SIGKILL);
      killed_ = true;
    }
  }
  if (exited_ && ((!output_ && !errors_) || now >= drainUntil_)) return false;
  refillInput();

  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  auto watch = [&](const FileDescriptor& fd, short events) -> int {
    if (!fd) return -1;
    fds.at(count) = pollfd{fd.get(), events, 0};
    return static_cast<int>(count++);
  };
  const int inSlot = watch(input_, POLLOUT);
  const int outSlot = watch(output_, POLLIN);
  const int errSlot = watch(errors_, POLLIN);
  if (!exited_) watch(exitFd_, POLLIN);

  if (::poll(fds.data(), count, pollTimeout(now)) < 0) {
    if (errno == EINTR) return true;
    const int err = errno;
    abort(errnoError(fmt::format("{}: poll", command_.program), err));
    return false;
  }
  auto ready = [&](int slot) { return slot >= 0 && fds.at(static_cast<std::size_t>(slot)).revents != 0; };
  if (ready(inSlot)) writeInput();
  if (ready(outSlot)) readFrom(output_, onOut_, buffer);
  if (ready(errSlot)) readFrom(errors_, onErr_, buffer);
  return true;
}

void Run::finish() {
  input_.reset();
  output_.reset();
  errors_.reset();
  // A timed-out or aborted run leaves nothing behind. The leader is not reaped yet and still
  // holds the group's id, so this reaches only its own group.
  if ((timedOut_ || aborted_ || command_.killLeftovers) && !killed_) signalGroup(SIGKILL);
  const int status = reap(pid_);
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.termSignal = WTERMSIG(status);
  result_.timedOut = timedOut_;

  if (!result_.status) return;
  const std::string& name = command_.program;
  if (timedOut_) {
    result_.status = internal(fmt::format("{}: timed out after {}", name, durationText(command_.timeout)));
  } else if (result_.termSignal != 0) {
    const char* description = ::sigdescr_np(result_.termSignal);
    result_.status = internal(fmt::format("{}: terminated by signal {} ({})", name, result_.termSignal,
                                          description != nullptr ? description : "unknown"));
  } else if (result_.exitCode != 0) {
    result_.status = internal(fmt::format("{}: exit status {}", name, result_.exitCode));
  }
}

ProcessResult execute(const Command& command, const StdoutSink* streamOut, const StdinFeeder* feeder) {
  if (Result<void> valid = checkCommand(command); !valid) return failedResult(valid.error());
  std::vector<std::string> envTexts = buildEnvironment(command);
  Result<std::string> path = resolveProgram(command.program, envTexts);
  if (!path) return failedResult(path.error());

  const bool hasFeeder = feeder != nullptr && static_cast<bool>(*feeder);
  const bool split = command.separateStdout || streamOut != nullptr;
  auto startFailed = [&](const Error& cause) {
    return failedResult(
        Error(ErrorKind::Internal, fmt::format("{}: start failed: {}", command.program, cause.message())));
  };
  Result<Streams> streams = openStreams(hasFeeder || !command.stdinData.empty(), split);
  if (!streams) return startFailed(streams.error());

  SigpipeGuard sigpipeGuard;
  Result<pid_t> pid = startChild(command, *path, envTexts, *streams);
  if (!pid) return startFailed(pid.error());

  ProcessResult result;
  const CappedText combined{&result.output, command.outputCap, &result.truncated};
  const CappedText separate{&result.stdoutText, command.outputCap, &result.truncated};
  const StdoutSink captureErr = [&](std::string_view chunk) -> Result<void> {
    combined.add(chunk);
    return {};
  };
  const StdoutSink captureOut = [&](std::string_view chunk) -> Result<void> {
    (split ? separate : combined).add(chunk);
    return {};
  };
  Run run(command, *pid, *streams, streamOut != nullptr ? *streamOut : captureOut, captureErr,
          hasFeeder ? feeder : nullptr, result);
  run.supervise();
  return result;
}

}  // namespace

ProcessResult runProcess(const Command& command) { return execute(command, nullptr, nullptr); }

ProcessResult runStreaming(const Command& command, const StdoutSink& onStdout, const StdinFeeder& feedStdin) {
  return execute(command, &onStdout, &feedStdin);
}

}  // namespace korvel::system
