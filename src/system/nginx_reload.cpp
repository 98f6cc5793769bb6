#include "system/nginx_reload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "system/files.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/service_manager.h"

// A reload only signals the nginx master, which then works on its own (nginx 1.22): it reads the
// configuration, starts new workers when it accepts it (it keeps the old ones, logging why, when
// it cannot, for example when a listen address is taken, which nginx -t does not try), sleeps a
// moment, and only then asks the old workers to finish. Until an old worker has acted on that, it
// still takes new connections from the shared listening sockets and answers them under the old
// configuration. On the request it closes its listening sockets at once, though it may live on for
// a long while finishing the requests it holds. So a change is in force once new workers exist and
// no old worker holds a listening socket any more.

namespace korvel::system {
namespace {

using NginxReloadClock = std::chrono::steady_clock;
using NginxSocketSet = std::unordered_set<ino_t>;

std::string_view nginxReloadTrimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::vector<std::string_view> nginxReloadFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return fields;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
}

template <typename Number>
std::optional<Number> nginxReloadNumber(std::string_view text, int base = 10) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> nginxReloadRead(const std::string& path) {
  Result<std::optional<std::string>> read = readServiceFile(path);
  return read ? *read : std::nullopt;
}

// The master's process id from its pid file; nothing when there is no running one.
std::optional<pid_t> nginxReloadMaster(const std::string& pidFile) {
  const std::optional<std::string> text = nginxReloadRead(pidFile);
  if (!text) return std::nullopt;
  const std::optional<pid_t> pid = nginxReloadNumber<pid_t>(nginxReloadTrimmed(*text));
  if (!pid || *pid <= 1 || ::kill(*pid, 0) != 0) return std::nullopt;
  return pid;
}

// The processes whose parent is the master: its workers (and cache processes).
std::vector<pid_t> nginxReloadChildren(pid_t master) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::optional<pid_t> pid = nginxReloadNumber<pid_t>(entry->d_name);
    if (!pid) continue;
    const std::optional<std::string> stat = nginxReloadRead(fmt::format("/proc/{}/stat", *pid));
    if (!stat) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string_view> fields = nginxReloadFields(std::string_view(*stat).substr(close + 1));
    if (fields.size() > 1 && nginxReloadNumber<pid_t>(fields[1]) == master) children.push_back(*pid);
  }
  ::closedir(proc);
  return children;
}

// The inodes of the listening sockets in the master's network namespace: TCP in the LISTEN
// state, and Unix stream sockets that accept connections.
Result<void> nginxReloadListening(pid_t master, NginxSocketSet& listening) {
  constexpr std::string_view kTcpListen = "0A";
  constexpr unsigned long kUnixAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  auto scan = [&](std::string_view table, auto&& listens, std::size_t inodeField) -> Result<void> {
    const std::string path = fmt::format("/proc/{}/net/{}", master, table);
    Result<std::optional<std::string>> read = readServiceFile(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};  // no such protocol on this kernel
    std::string_view text = **read;
    text.remove_prefix(std::min(text.find('\n'), text.size()));  // the heading
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n', 1), text.size());
      const std::vector<std::string_view> fields = nginxReloadFields(nginxReloadTrimmed(text.substr(0, end)));
      text.remove_prefix(end);
      if (fields.size() <= inodeField || !listens(fields)) continue;
      if (auto inode = nginxReloadNumber<ino_t>(fields[inodeField])) listening.insert(*inode);
    }
    return {};
  };
  auto tcpListens = [&](const std::vector<std::string_view>& f) { return f[3] == kTcpListen; };
  auto unixListens = [&](const std::vector<std::string_view>& f) {
    return (nginxReloadNumber<unsigned long>(f[3], 16).value_or(0) & kUnixAcceptsConnections) != 0;
  };
  TRY_VOID(scan("tcp", tcpListens, 9));
  TRY_VOID(scan("tcp6", tcpListens, 9));
  return scan("unix", unixListens, 6);
}

// Whether the process holds one of these sockets open. A process that has gone (or become a
// zombie) holds none; one whose descriptors cannot be read counts as holding them.
bool nginxReloadHoldsAny(pid_t pid, const NginxSocketSet& sockets) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return errno != ENOENT && errno != ESRCH;
  bool holds = false;
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with(kSocket) || !link.ends_with(']')) continue;
    const auto inode = nginxReloadNumber<ino_t>(link.substr(kSocket.size(), link.size() - kSocket.size() - 1));
    if (inode && sockets.contains(*inode)) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

// Waits until the master has new workers and none of the workers it had before still listens.
Result<void> nginxReloadAwait(pid_t master, const std::vector<pid_t>& before, std::chrono::milliseconds limit) {
  const auto deadline = NginxReloadClock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  auto wasBefore = [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); };
  // Read once the new workers run: an old worker can only hold sockets that existed by then, and
  // a listening socket stays listening while any process holds it.
  NginxSocketSet listening;
  bool listeningRead = false;
  while (true) {
    if (::kill(master, 0) != 0) return internal("nginx stopped while loading the new configuration");
    const std::vector<pid_t> now = nginxReloadChildren(master);
    const bool fresh = !std::all_of(now.begin(), now.end(), wasBefore);
    if (fresh) {
      if (!listeningRead) {
        Result<void> read = nginxReloadListening(master, listening);
        if (!read) return std::unexpected(Error::wrap("read nginx's listening sockets", read.error()));
        listeningRead = true;
      }
      const bool oldListens = std::any_of(now.begin(), now.end(),
                                          [&](pid_t p) { return wasBefore(p) && nginxReloadHoldsAny(p, listening); });
      if (!oldListens) return {};
    }
    if (NginxReloadClock::now() >= deadline) {
      return internal(fresh ? "nginx's previous workers did not stop taking new connections in time"
                            : "nginx did not load the new configuration (its error log says why)");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

Result<void> nginxReloadRun(const std::vector<std::string>& argv, const NginxSettings& s) {
  if (argv.empty()) return internal("no command configured");
  Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.timeout = s.timeout;
  const ProcessResult result = runProcess(command);
  if (result.ok()) return {};
  std::string said(nginxReloadTrimmed(result.output));
  if (said.empty()) said = result.errorMessage();
  return internal(said);
}

}  // namespace

Result<void> signalNginxReload() {
  const NginxSettings s = nginxSettings();
  const std::optional<pid_t> master = nginxReloadMaster(s.pidFile);
  const std::vector<pid_t> before = master ? nginxReloadChildren(*master) : std::vector<pid_t>();
  TRY_VOID(nginxReloadRun(s.reloadCommand.empty() ? ServiceCommand("nginx", "reload") : s.reloadCommand, s));
  // Without a known master (the service manager may keep it elsewhere) the command's own result
  // is all there is to go by.
  if (!master) return {};
  return nginxReloadAwait(*master, before, s.reloadWait);
}

}  // namespace korvel::system
