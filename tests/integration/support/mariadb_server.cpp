/*
 * Runs a private mariadbd for tests inside a new folder under /tmp and sends it SQL through the
 * mysql client. Start creates the folder, installs the system tables, forks the server and waits
 * until it answers a query; a failure on the way destroys the object, which stops the server and
 * removes the folder. The process is tracked by pid_ and, where the kernel gives one, pidfd_; both
 * are -1 once stop has run. All traffic goes over a Unix socket in the folder, so servers running
 * side by side don't meet on a port.
 */
#include "integration/support/mariadb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "system/process.h"

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Full path of a program on the clean search path (mariadbd lives in /usr/sbin, which the test's
// own PATH may lack).
std::string findProgram(std::string_view name) {
  std::string_view dirs = system::kCleanPath;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    // On the last folder colon is npos and substr takes the whole rest.
    std::string candidate = fmt::format("{}/{}", dirs.substr(0, colon), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Nothing found: the bare name goes to execv, which doesn't search a path.
  return std::string(name);
}

// A file that can't be opened gives an empty string, so a server that died before it logged
// anything still gets an error message.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only when something accepts on the socket; a missing file or one without a listener gives
// false.
bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Waits until the process behind pidfd ends or the time is up; true when it has ended. Without a
// pidfd it checks every few milliseconds.
bool awaitExit(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  // Fixed once, so a poll broken off by a signal goes on with the time that is left and not with
  // the full limit.
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // A negative timeout would make poll wait forever, so time already used up becomes 0.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      // A pidfd turns readable when the process ends but doesn't reap it, so the caller still has
      // to call waitpid. The waitpid branch below does reap.
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
      continue;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    // Checked after waitpid, so even a limit of zero looks at the process once.
    if (left.count() <= 0) return false;
    ::usleep(10'000);
  }
}

// Quotes a value for an option file. Backslashes and quotes get a backslash in front, so a"b
// becomes "a\"b", and a line break is written as \n because a real one would end the setting.
std::string optionValue(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start() { return Start(Options{}); }

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start(Options options) {
  std::unique_ptr<MariaDBServer> server(new MariaDBServer());
  server->options_ = options;
  std::string pattern = "/tmp/korvel-mariadb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return internal("mkdtemp: " + errnoText(errno));
  // mkdtemp has put the real name into pattern. From here on the destructor removes the folder on
  // every early return.
  server->dir_ = pattern;
  std::filesystem::create_directories(server->dir_ / "run");
  // A private scratch folder: parallel servers sharing /tmp clash over their temporary tables.
  std::filesystem::create_directories(server->dir_ / "tmp");
  TRY_VOID(server->install());
  TRY_VOID(server->launch());
  if (auto ready = server->awaitReady(); !ready) {
    // Read now, because the folder with the log goes away when server is destroyed on return.
    const std::string log = server->errorLog();
    server->stop();
    return internal(fmt::format("{}\nerror log:\n{}", ready.error().message(), log));
  }
  return server;
}

// The server must have ended before its files are removed. The error code overload keeps a failed
// removal from throwing out of the destructor, and dir_ is empty when mkdtemp failed.
MariaDBServer::~MariaDBServer() {
  stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string MariaDBServer::socketPath() const { return (dir_ / "run" / "mysqld.sock").string(); }

std::vector<std::string> MariaDBServer::clientArgs() const { return {"--socket=" + socketPath()}; }

std::string MariaDBServer::errorLog() const { return readFile(dir_ / "err.log"); }

Result<void> MariaDBServer::install() {
  system::Command command;
  command.program = "mariadb-install-db";
  // Socket authentication lets the system user root in as the database root without a password,
  // which rootSQL relies on. The --no-defaults option keeps the machine's own configuration out.
  command.args = {"--no-defaults",  "--datadir=" + (dir_ / "data").string(),    "--user=root",
                  "--skip-test-db", "--auth-root-authentication-method=socket", "--tmpdir=" + (dir_ / "tmp").string()};
  command.timeout = std::chrono::minutes(3);
  const system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) return internal(fmt::format("mariadb-install-db: {}\n{}", result.errorMessage(), result.output));
  return {};
}

Result<void> MariaDBServer::launch() {
  // Looked up before the fork, because building strings allocates memory, which the child must not
  // do.
  const std::string program = findProgram("mariadbd");
  std::vector<std::string> args = {program,
                                   "--no-defaults",
                                   "--datadir=" + (dir_ / "data").string(),
                                   "--socket=" + socketPath(),
                                   "--pid-file=" + (dir_ / "run" / "mysqld.pid").string(),
                                   "--user=root",
                                   "--skip-networking",
                                   "--log-error=" + (dir_ / "err.log").string(),
                                   "--innodb-buffer-pool-size=64M",
                                   "--tmpdir=" + (dir_ / "tmp").string()};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers lead into args, which must stay unchanged until execv has run.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string outPath = (dir_ / "mariadbd.out").string();
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || devNull < 0) return internal("open: " + errnoText(errno));

  // The child gets its own process group, so a Ctrl-C in the terminal doesn't reach it directly.
  // It closes every descriptor from 3 up, and exits with 127 when execv fails.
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
  // Saved before the close calls, which may overwrite errno.
  const int forkErr = errno;
  ::close(out);
  ::close(devNull);
  if (pid < 0) return internal("fork: " + errnoText(forkErr));
  pid_ = pid;
  // Gives -1 on a kernel without pidfd_open; awaitExit then polls with waitpid instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return {};
}

Result<void> MariaDBServer::awaitReady() {
  const auto deadline = Clock::now() + options_.startTimeout;
  const std::string socket = socketPath();
  while (Clock::now() < deadline) {
    // The cheap connect comes first, so no mysql client is started while nobody listens. The query
    // then proves that the server really works.
    if (socketAnswers(socket) && rootSQL("SELECT 1;")) return {};
    // Wakes early when the server dies; otherwise looks again shortly.
    if (awaitExit(pid_, pidfd_, std::chrono::milliseconds(20))) {
      int status = 0;
      // Only the pidfd way leaves the process to be reaped here. The status is the raw wait value:
      // an exit code of 1 shows as 256.
      if (pidfd_ >= 0) ::waitpid(pid_, &status, 0);
      // The number may now go to another process, so stop must not send it a signal.
      pid_ = -1;
      return internal(fmt::format("mariadbd ended during start-up (status {})", status));
    }
  }
  return internal("mariadbd did not answer on its socket in time");
}

// Can be called again: the second call finds both fields at -1 and does nothing.
void MariaDBServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!awaitExit(pid_, pidfd_, options_.stopTimeout)) ::kill(pid_, SIGKILL);
    int status = 0;
    // Repeats only after an interruption. If awaitExit has reaped the process already, waitpid
    // fails with ECHILD and the loop ends.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Outside the block above, because awaitReady can clear pid_ while the pidfd is still open.
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

Result<std::string> MariaDBServer::runClient(std::vector<std::string> args, std::string_view sql) const {
  system::Command command;
  command.program = "mysql";
  command.args = std::move(args);
  // Added after the caller's arguments, since mysql accepts --no-defaults and --defaults-file only
  // as the first option.
  command.args.emplace_back("--batch");
  command.args.emplace_back("--skip-column-names");
  command.stdinData = std::string(sql) + "\n";
  // Keeps warnings on stderr out of the rows that are returned.
  command.separateStdout = true;
  command.timeout = std::chrono::minutes(1);
  system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) return internal(fmt::format("{}: {}", result.errorMessage(), result.output));
  return std::move(result.stdoutText);
}

Result<std::string> MariaDBServer::rootSQL(std::string_view sql) const {
  return runClient({"--no-defaults", "--socket=" + socketPath(), "--user=root"}, sql);
}

Result<std::string> MariaDBServer::loginSQL(std::string_view user, std::string_view password,
                                            std::string_view sql) const {
  // The counter gives each call its own file name, and O_EXCL below refuses a file that exists
  // already.
  const std::filesystem::path file = dir_ / fmt::format("login-{}.cnf", ++optionFiles_);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return internal("create option file: " + errnoText(errno));
  // The password travels in a file with mode 0600, because command arguments show up in the
  // process list.
  const std::string text = fmt::format("[client]\nuser={}\npassword={}\n", user, optionValue(password));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return internal("write option file failed");
  // With --defaults-file the client reads this option file alone. It is needed only while the
  // client runs and is deleted whether or not the SQL succeeded.
  auto result = runClient({"--defaults-file=" + file.string(), "--socket=" + socketPath()}, sql);
  ::unlink(file.c_str());
  return result;
}

}  // namespace korvel::testing
