#include "system/linux_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "system/crontab.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/linux_user_tree.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_settings.h"
#include "system/site_folders.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

using namespace std::chrono_literals;

constexpr mode_t kAccountHomeMode = 0750;
constexpr mode_t kHomeBaseMode = 0755;
// The ids useradd gives ordinary users and groups (Debian's UID_MIN/GID_MIN to UID_MAX): a
// group outside them belongs to the system and is never removed here.
constexpr gid_t kFirstAccountGid = 1000;
constexpr gid_t kLastAccountGid = 60000;
// useradd, userdel, groupdel and usermod lock the user database; a second tool at work holds the
// lock for a moment, so a refusal that names the lock is tried again.
constexpr int kUserToolAttempts = 50;
constexpr auto kUserToolRetryPause = 100ms;
constexpr auto kUserToolTimeout = 60s;
// Rounds of SIGKILL to every process of a user that is being removed; a process that forks in
// the meantime gets its child killed in the next round.
constexpr int kKillRounds = 20;
constexpr auto kKillAwait = 2s;

ServiceSettings<LinuxUserSettings>& linuxUserSettingsHolder() {
  static ServiceSettings<LinuxUserSettings> holder;
  return holder;
}

// --- The host's user database ---

struct HostUserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
};

// getpwnam_r and friends want a buffer the caller sizes; ERANGE asks for a larger one.
template <typename Lookup>
int withGrowingBuffer(const Lookup& lookup) {
  std::vector<char> buffer(4096);
  int rc = 0;
  while ((rc = lookup(buffer)) == ERANGE && buffer.size() < (std::size_t{1} << 20)) buffer.resize(buffer.size() * 2);
  return rc;
}

Result<std::optional<HostUserEntry>> hostUserNamed(const std::string& name) {
  std::optional<HostUserEntry> entry;
  const int rc = withGrowingBuffer([&](std::vector<char>& buffer) {
    passwd record{};
    passwd* found = nullptr;
    const int r = ::getpwnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (r == 0 && found != nullptr) entry = HostUserEntry{record.pw_uid, record.pw_gid};
    return r;
  });
  if (rc != 0) return failErrno("look up user", QuotedText(name), rc);
  return entry;
}

Result<std::optional<gid_t>> hostGroupNamed(const std::string& name) {
  std::optional<gid_t> gid;
  const int rc = withGrowingBuffer([&](std::vector<char>& buffer) {
    group record{};
    group* found = nullptr;
    const int r = ::getgrnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (r == 0 && found != nullptr) gid = record.gr_gid;
    return r;
  });
  if (rc != 0) return failErrno("look up group", QuotedText(name), rc);
  return gid;
}

// The password field of the user's shadow entry (a hash, or "!" and "*" forms for none).
Result<std::string> shadowPasswordOf(const std::string& name) {
  std::optional<std::string> password;
  const int rc = withGrowingBuffer([&](std::vector<char>& buffer) {
    spwd record{};
    spwd* found = nullptr;
    const int r = ::getspnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (r == 0 && found != nullptr && record.sp_pwdp != nullptr) password = record.sp_pwdp;
    return r;
  });
  if (rc != 0 && rc != ENOENT) return failErrno("read shadow entry of", QuotedText(name), rc);
  if (!password) return internal(fmt::format("user {} has no shadow entry", QuotedText(name)));
  return *password;
}

bool pathPresentNoFollow(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// --- useradd and friends ---

std::string trimmedToolText(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

ProcessResult runUserDatabaseTool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessResult result;
  for (int attempt = 0; attempt < kUserToolAttempts; ++attempt) {
    Command command;
    command.program = tool;
    command.args = args;
    command.timeout = kUserToolTimeout;
    result = runProcess(command);
    if (result.ok() || result.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(kUserToolRetryPause);
  }
  return result;
}

// The tool's own message when it printed one (useradd: user 'x' already exists), else the
// runner's (exit status, start failure).
Error userToolError(const std::string& tool, std::string_view name, const ProcessResult& result) {
  const std::string said = trimmedToolText(result.output);
  return Error(ErrorKind::Internal,
               fmt::format("{} {}: {}", tool, QuotedText(name), said.empty() ? result.errorMessage() : said));
}

Result<void> runUserTool(const std::string& tool, std::string_view name, const std::vector<std::string>& args,
                         std::initializer_list<int> acceptedExitCodes = {}) {
  const ProcessResult result = runUserDatabaseTool(tool, args);
  if (result.ok()) return {};
  for (const int code : acceptedExitCodes) {
    if (result.exitCode == code) return {};
  }
  return std::unexpected(userToolError(tool, name, result));
}

// userdel and groupdel answer 6 for a name that does not exist: nothing left to remove.
constexpr int kNoSuchEntryExit = 6;

Result<void> removeUserEntry(const std::string& name) {
  return runUserTool("userdel", name, {name}, {kNoSuchEntryExit});
}

// userdel removes the user's own group with it, except where the host's settings keep it or
// another user has it as primary group; a leftover of an account's name goes here. A group with
// a system id is never the account's.
Result<void> removeAccountGroup(const std::string& name) {
  const std::optional<gid_t> gid = TRY(hostGroupNamed(name));
  if (!gid) return {};
  if (*gid < kFirstAccountGid || *gid > kLastAccountGid) {
    return internal(fmt::format("group {} is a system group, left in place", QuotedText(name)));
  }
  return runUserTool("groupdel", name, {name}, {kNoSuchEntryExit});
}

// --- Ending the processes of a user ---

struct UserProcessState {
  uid_t realUid = 0;
  bool zombie = false;
};

// Real uid and state from /proc/<pid>/status; nothing when the process is gone.
std::optional<UserProcessState> procStatusOf(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 2048> chunk{};
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  UserProcessState state;
  bool sawUid = false;
  for (const std::string_view line : text::lines(text)) {
    if (line.starts_with("State:")) {
      // Z (zombie) and X (dead) have ended; only their parent's wait is left.
      const std::string letter = trimmedToolText(line.substr(6));
      state.zombie = letter.starts_with('Z') || letter.starts_with('X');
    } else if (line.starts_with("Uid:")) {
      const std::string fields = trimmedToolText(line.substr(4));
      state.realUid = static_cast<uid_t>(std::strtoul(fields.c_str(), nullptr, 10));
      sawUid = true;
    }
  }
  if (!sawUid) return std::nullopt;
  return state;
}

std::vector<pid_t> livePidsOfUser(uid_t uid) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    const std::optional<UserProcessState> state = procStatusOf(pid);
    if (state && state->realUid == uid && !state->zombie) pids.push_back(pid);
  }
  return pids;
}

bool isLiveProcessOf(pid_t pid, uid_t uid) {
  const std::optional<UserProcessState> state = procStatusOf(pid);
  return state && state->realUid == uid && !state->zombie;
}

// Sends SIGKILL through a pidfd, which names one process for good: a number read from /proc
// may meanwhile have been given to another process, and the check after opening the pidfd
// makes sure the process it names is still the user's. Returns the pidfd, to await the end.
std::optional<FileDescriptor> killProcessOf(pid_t pid, uid_t uid) {
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Kernels without pidfds: the plain signal, checked just before.
    if (errno == ENOSYS && isLiveProcessOf(pid, uid)) ::kill(pid, SIGKILL);
    return std::nullopt;
  }
  if (!isLiveProcessOf(pid, uid)) return std::nullopt;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return std::nullopt;
  return pidfd;
}

// A pidfd turns readable once its process has exited.
void awaitKilledExits(std::vector<FileDescriptor>& pidfds) {
  const auto deadline = std::chrono::steady_clock::now() + kKillAwait;
  for (const FileDescriptor& fd : pidfds) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    pollfd watched{fd.get(), POLLIN, 0};
    while (::poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
    }
  }
}

Result<void> endUserProcesses(std::string_view name, uid_t uid) {
  for (int round = 0; round < kKillRounds; ++round) {
    const std::vector<pid_t> pids = livePidsOfUser(uid);
    if (pids.empty()) return {};
    std::vector<FileDescriptor> signalled;
    for (const pid_t pid : pids) {
      if (std::optional<FileDescriptor> pidfd = killProcessOf(pid, uid)) signalled.push_back(std::move(*pidfd));
    }
    if (signalled.empty()) std::this_thread::sleep_for(10ms);
    awaitKilledExits(signalled);
  }
  if (livePidsOfUser(uid).empty()) return {};
  return internal(fmt::format("processes of user {} are still running", QuotedText(name)));
}

// --- The two forms ---

Result<void> refuseExistingName(const std::string& name) {
  if (TRY(hostUserNamed(name))) return conflict(fmt::format("system user {} already exists", QuotedText(name)));
  if (TRY(hostGroupNamed(name))) return conflict(fmt::format("group {} already exists", QuotedText(name)));
  const std::string home = HomeDir(name);
  if (pathPresentNoFollow(home)) return conflict(fmt::format("home folder {} already exists", home));
  return {};
}

Result<void> completeNewUser(const std::string& name) {
  TRY_VOID(IsolateHome(name));
  return MakeSiteFolder(name, HomeDir(name) + "/public_html");
}

// Undoes a creation that failed after useradd: the user, its group and its home are this call's
// own, since useradd refuses a name that exists.
void undoNewUser(const std::string& name) {
  if (Result<void> r = removeUserEntry(name); !r) log::printf("Warning: undo user creation: {}", r.error().message());
  if (Result<void> r = removeAccountGroup(name); !r) {
    log::printf("Warning: undo user creation: {}", r.error().message());
  }
  if (Result<void> r = removeTreeNoFollow(HomeDir(name)); !r) {
    log::printf("Warning: undo user creation: {}", r.error().message());
  }
}

// Whether an id from elsewhere (a snapshot of another server) may be given to a new account
// here: inside the accounts' range and used by no user (for a uid) or group (for a gid).
bool freeAccountUid(std::uint32_t uid) {
  if (uid < kFirstAccountGid || uid > kLastAccountGid) return false;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found == nullptr;
}

bool freeAccountGid(std::uint32_t gid) {
  if (gid < kFirstAccountGid || gid > kLastAccountGid) return false;
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found == nullptr;
}

Result<void> createUserOnHost(const std::string& name, const LinuxUserIDs& wanted) {
  TRY_VOID(refuseExistingName(name));
  const std::string home = HomeDir(name);
  TRY_VOID(makeDirectories(std::filesystem::path(home).parent_path().string(), kHomeBaseMode));
  const LinuxUserSettings settings = linuxUserSettings();
  // useradd's own home (0755, /etc/skel copied in) is tightened by IsolateHome below.
  std::vector<std::string> args = {"--create-home", "--home-dir", home, "--shell", settings.shell};
  if (wanted.uid && freeAccountUid(*wanted.uid)) args.insert(args.end(), {"--uid", std::to_string(*wanted.uid)});
  if (wanted.gid && freeAccountGid(*wanted.gid)) {
    TRY_VOID(runUserTool("groupadd", name, {"--gid", std::to_string(*wanted.gid), name}));
    args.insert(args.end(), {"--gid", name});
  } else {
    args.emplace_back("--user-group");
  }
  args.push_back(name);
  if (Result<void> added = runUserTool("useradd", name, args); !added) {
    if (std::find(args.begin(), args.end(), "--gid") != args.end()) (void)removeAccountGroup(name);
    return added;
  }
  if (Result<void> completed = completeNewUser(name); !completed) {
    undoNewUser(name);
    return completed;
  }
  return {};
}

Result<void> deleteUserOnHost(const std::string& name) {
  // Only a panel account's user is removed: a name that belongs to a service (www-data, mysql)
  // must keep its processes, its entry and its files.
  std::optional<Identity> id;
  if (TRY(hostUserNamed(name))) id = TRY(accountIdentity(name));

  Result<void> first;
  auto keep = [&first](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  keep(RemovePHPPools(name));
  if (id) {
    // Debian's crontab knows only existing users; a removed user's crontab went with it.
    keep(forgetCrontab(name));
    keep(endUserProcesses(name, id->uid));
    keep(removeUserEntry(name));
  }
  keep(removeAccountGroup(name));
  keep(removeTreeNoFollow(HomeDir(name)));
  keep(removeTreeNoFollow(SiteLogDir(name)));
  return first;
}

Result<void> setLockedOnHost(const std::string& name, bool locked) {
  TRY_VOID(accountIdentity(name));
  if (locked) {
    // The expiry date refuses every log-in, by key too (sshd asks PAM's account check, or reads
    // the expiry itself without PAM); the lock of the password alone would let keys in.
    TRY_VOID(runUserTool("usermod", name, {"--expiredate", "1", name}));
    return runUserTool("usermod", name, {"--lock", name});
  }
  TRY_VOID(runUserTool("usermod", name, {"--expiredate", "", name}));
  // usermod --unlock drops one "!" and refuses to leave an empty password; a user made without
  // a password ("!") stays without one.
  const std::string password = TRY(shadowPasswordOf(name));
  if (password.size() > 1 && password.starts_with('!')) return runUserTool("usermod", name, {"--unlock", name});
  return {};
}

}  // namespace

Result<void> CheckNewAccountName(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  if (IsReservedAccountName(username) || accountNameClaimsReservedMariaDBName(username)) {
    return badInput("account name " + QuotedText(username) + " is reserved");
  }
  return {};
}

Result<void> CreateLinuxUser(std::string_view username) {
  TRY_VOID(CheckNewAccountName(username));
  const std::string name(username);
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Creating Linux user: {}", name));
    return makeDirectories(HomeDir(name) + "/public_html", kAccountHomeMode);
  }
  return createUserOnHost(name, {});
}

Result<void> CreateLinuxUserWithIDs(std::string_view username, const LinuxUserIDs& wanted) {
  TRY_VOID(CheckNewAccountName(username));
  if (devMode()) return CreateLinuxUser(username);
  return createUserOnHost(std::string(username), wanted);
}

Result<void> DeleteLinuxUser(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  const std::string name(username);
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Deleting Linux user: {}", name));
    return {};
  }
  return deleteUserOnHost(name);
}

Result<void> SetLinuxUserLocked(std::string_view username, bool locked) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return {};
  return setLockedOnHost(std::string(username), locked);
}

Result<void> EndLinuxUserProcesses(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return {};
  const Identity id = TRY(accountIdentity(username));
  return endUserProcesses(username, id.uid);
}

Result<void> ConfigureDomainDirectory(std::string_view username, std::string_view documentRoot) {
  TRY_VOID(CheckUsername(username));
  if (!IsWithin(HomeDir(username), documentRoot)) return badInput("document root outside account home");
  const std::string root = CleanPath(documentRoot);
  TRY_VOID(AsUser(username, [&] { return makeDirectories(root, kAccountHomeMode); }));
  return OpenSiteFolderToWebServer(username, root);
}

Result<void> IsolateHome(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return {};
  const Identity id = TRY(accountIdentity(username));
  const gid_t webGroup = TRY(WebServerGroupId());
  // The descriptor is the home itself: a link planted at its path fails the open instead of
  // lending the ownership and mode to whatever it points at.
  const std::string home = HomeDir(username);
  const FileDescriptor fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", home);
  if (::fchown(fd.get(), id.uid, webGroup) != 0) return failErrno("chown", home);
  if (::fchmod(fd.get(), kAccountHomeMode) != 0) return failErrno("chmod", home);
  return {};
}

Result<gid_t> WebServerGroupId() {
  std::string name = linuxUserSettings().webServerGroup;
  if (name.empty()) {
    const auto nginx = hostGroupNamed("nginx");
    name = nginx && nginx->has_value() ? "nginx" : "www-data";
  }
  const std::optional<gid_t> gid = TRY(hostGroupNamed(name));
  if (!gid) return internal(fmt::format("web server group {} does not exist", QuotedText(name)));
  return *gid;
}

bool NameTakenOnHost(std::string_view username) {
  // No account can have such a name, so it takes nothing over; the creation refuses it later.
  if (!ValidLinuxUsername(username)) return false;
  const std::string name(username);
  // A lookup that fails counts as free, like a failed MariaDB query: creation then fails with
  // the cause, where a name chooser asking again and again would never end.
  if (const auto user = hostUserNamed(name); user && user->has_value()) return true;
  if (const auto group = hostGroupNamed(name); group && group->has_value()) return true;
  if (pathPresentNoFollow(HomeDir(name))) return true;
  const Result<bool> inMariaDB = DBUserExists(name);
  return inMariaDB && *inMariaDB;
}

LinuxUserSettings linuxUserSettings() { return linuxUserSettingsHolder().get(); }

void setLinuxUserSettings(LinuxUserSettings settings) { linuxUserSettingsHolder().set(std::move(settings)); }

}  // namespace korvel::system
