#include "system/phpfpm.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_manager.h"
#include "system/service_settings.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

constexpr std::string_view kMockUser = "mock";
// A suspended pool keeps its text under this suffix, which the services' "*.conf" include skips.
constexpr std::string_view kParkedSuffix = ".suspended";
constexpr mode_t kPoolMode = 0644;

ServiceSettings<PHPFPMSettings>& phpFPMSettingsHolder() {
  static ServiceSettings<PHPFPMSettings> holder;
  return holder;
}

// One pool change at a time, so that a rollback restores the text this change replaced.
std::mutex& poolMutex() {
  static std::mutex mu;
  return mu;
}

// Every version the layout knows, the host's own first.
std::vector<std::string> allVersions() {
  std::vector<std::string> versions{"default"};
  versions.insert(versions.end(), SupportedPHPVersions.begin(), SupportedPHPVersions.end());
  return versions;
}

std::string compactVersion(std::string_view version) {
  std::string compact;
  std::copy_if(version.begin(), version.end(), std::back_inserter(compact), [](char c) { return c != '.'; });
  return compact;
}

std::string versionName(std::string_view version) { return version.empty() ? "default" : std::string(version); }

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A Debian PHP version folder name ("8.2"): major and minor, each a short run of digits, so the
// value is safe in a service name and a program name.
std::optional<std::pair<int, int>> debianPHPVersion(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  auto major = number(name.substr(0, dot));
  auto minor = number(name.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// The highest PHP version whose PHP-FPM pool folder Debian's packages have made under root.
std::optional<std::string> highestDebianPHPFPM(const std::string& root) {
  const std::string base = root + "/etc/php";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::optional<std::pair<int, int>> best;
  std::string bestName;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    auto version = debianPHPVersion(name);
    if (!version || (best && *version <= *best)) continue;
    if (!isDirectory(fmt::format("{}/{}/fpm/pool.d", base, name))) continue;
    best = version;
    bestName = std::move(name);
  }
  if (!best) return std::nullopt;
  return bestName;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool userExists(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::string webServerUser(const PHPFPMSettings& s) {
  if (!s.webServerUser.empty()) return s.webServerUser;
  return userExists("nginx") ? "nginx" : "www-data";
}

std::string trimmedOutput(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

Result<void> runFpmTool(std::vector<std::string> argv, std::string_view what, const PHPFPMSettings& s) {
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = s.timeout;
  ProcessResult r = runProcess(c);
  if (r.ok()) return {};
  std::string text = trimmedOutput(r.output);
  if (text.empty()) text = r.errorMessage();
  return internal(fmt::format("{}: {}", what, text));
}

Result<void> testPools(const FpmLayout& layout) {
  PHPFPMSettings s = phpFPMSettings();
  std::vector<std::string> argv = s.testCommand;
  if (argv.empty()) argv = {layout.binary, "-t"};
  return runFpmTool(std::move(argv), "php-fpm configuration test failed", s);
}

Result<void> reloadService(const std::string& service) {
  PHPFPMSettings s = phpFPMSettings();
  if (s.reloadCommand.empty()) return ServiceAction(service, "reload-or-restart");
  std::vector<std::string> argv = s.reloadCommand;
  argv.push_back(service);
  return runFpmTool(std::move(argv), fmt::format("reload {}", service), s);
}

// Whether something accepts connections on the unix socket. Only a connect: nothing is sent.
bool poolSocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// php-fpm's reload (a signal to the master, which then execs itself again) returns before the
// pools of the new configuration listen: a request sent then gets 502 from the web server.
Result<void> awaitPoolSocket(const std::string& socket, const std::string& service) {
  const std::chrono::milliseconds wait = phpFPMSettings().socketWait;
  if (wait <= std::chrono::milliseconds::zero()) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!poolSocketAccepts(socket)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return internal(
          fmt::format("{} did not start listening on {} within {} ms of its reload", service, socket, wait.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

// The activation of a pool change: the reload, then the wait for the pool's socket. After a
// failure changeServiceFile activates the restored state once more, where only the reload
// matters (the restored state may have no pool on that socket at all).
std::function<Result<void>()> activatePool(const std::string& service, const std::string& socket) {
  return [service, socket, first = true]() mutable -> Result<void> {
    TRY_VOID(reloadService(service));
    if (!std::exchange(first, false)) return {};
    return awaitPoolSocket(socket, service);
  };
}

// Writes one pool file (or parks it while its account is suspended) under the pool lock.
Result<void> writePoolFile(const FpmLayout& layout, const std::string& path, const std::string& text,
                           const std::string& socket) {
  std::lock_guard lock(poolMutex());
  std::string parked = path + std::string(kParkedSuffix);
  // A suspended account's pool stays out of service until it is resumed.
  if (pathExists(parked)) return writeFileAtomic(parked, text, kPoolMode);
  // The service reads its pools only when it starts or reloads, so the new file may stand under
  // its own name while the test looks at the configuration the reload will load.
  return changeServiceFile(
      path, text, kPoolMode, [&] { return testPools(layout); }, activatePool(layout.service, socket));
}

Result<void> checkAccountName(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  if (IsReservedAccountName(username)) return badInput("account name " + QuotedText(username) + " is reserved");
  return {};
}

// Moves a pool file between its active and its parked name and makes the service follow (a pool
// put back is listening when this returns); on a failure the file goes back where it was.
Result<void> movePool(const std::string& from, const std::string& to, const FpmLayout& layout,
                      const std::optional<std::string>& awaitSocket) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return failErrno("rename", from);
  }
  Result<void> done = testPools(layout);
  if (done) done = reloadService(layout.service);
  if (done && awaitSocket) done = awaitPoolSocket(*awaitSocket, layout.service);
  if (!done) {
    if (::rename(to.c_str(), from.c_str()) != 0) {
      log::printf("Warning: could not move {} back: {}", to, errnoText(errno));
    }
    // Back onto the restored pools; the first failure is the one reported.
    (void)reloadService(layout.service);
  }
  return done;
}

Result<void> setPoolSuspended(std::string_view username, std::string_view version, bool suspend) {
  FpmLayout layout = TRY(fpmFor(version));
  if (!isDirectory(layout.poolDir)) return {};
  std::string active = TRY(phpPoolPath(username, version));
  std::string parked = active + std::string(kParkedSuffix);
  if (suspend) {
    if (!pathExists(active)) return {};
    return movePool(active, parked, layout, std::nullopt);
  }
  if (!pathExists(parked)) return {};
  if (pathExists(active)) {
    // A pool written while the account was suspended is the newer one.
    if (::unlink(parked.c_str()) != 0) return failErrno("remove", parked);
    return {};
  }
  return movePool(parked, active, layout, TRY(PHPSocketFor(username, version)));
}

}  // namespace

Result<FpmLayout> fpmFor(std::string_view version) {
  PHPFPMSettings s = phpFPMSettings();
  const std::string& root = s.hostRoot;
  FpmLayout host{root + s.host.poolDir, root + s.host.socketDir, s.host.service, s.host.binary, ""};
  if (version.empty() || version == "default") return host;
  if (std::find(SupportedPHPVersions.begin(), SupportedPHPVersions.end(), version) == SupportedPHPVersions.end()) {
    return badInput("unsupported PHP version " + QuotedText(version));
  }
  const std::string debianPools = fmt::format("/etc/php/{}/fpm/pool.d", version);
  // The host's own version under its number: the same service, pools and sockets as "default".
  if (s.host.poolDir == debianPools) return host;
  if (isDirectory(root + debianPools)) {
    return FpmLayout{root + debianPools, root + "/run/php", fmt::format("php{}-fpm", version),
                     fmt::format("php-fpm{}", version), fmt::format("php{}-", version)};
  }
  std::string v = compactVersion(version);
  return FpmLayout{fmt::format("{}/etc/opt/remi/php{}/php-fpm.d", root, v),
                   fmt::format("{}/var/opt/remi/php{}/run/php-fpm", root, v), fmt::format("php{}-php-fpm", v),
                   fmt::format("/opt/remi/php{}/root/usr/sbin/php-fpm", v), ""};
}

bool SamePHPFPM(std::string_view a, std::string_view b) {
  auto first = fpmFor(a);
  auto second = fpmFor(b);
  return first && second && first->poolDir == second->poolDir;
}

bool PHPFPMInstalled(std::string_view version) {
  auto layout = fpmFor(version);
  if (!layout) return false;
  return devMode() || isDirectory(layout->poolDir);
}

Result<std::string> PHPSocketFor(std::string_view username, std::string_view version) {
  FpmLayout layout = TRY(fpmFor(version));
  // The name becomes part of a path that virtual hosts carry unescaped.
  if (!username.empty()) TRY_VOID(CheckUsername(username));
  std::string_view name = username.empty() ? kMockUser : username;
  return fmt::format("{}/{}korvel-{}.sock", layout.socketDir, layout.socketPrefix, name);
}

// "korvel-pma" runs phpMyAdmin's pool and may read its sign-on files; "phpmyadmin" would name
// that pool's file and socket (korvel-phpmyadmin), handing phpMyAdmin's site to the account's PHP
// or the account's site to phpMyAdmin's pool user.
bool IsReservedAccountName(std::string_view username) {
  return username == kMockUser || username == "korvel-pma" || username == "phpmyadmin";
}

Result<void> EnsureAccountDirs(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  std::string home = HomeDir(username);
  return AsUser(username, [&home]() -> Result<void> {
    for (std::string_view sub : {"tmp", "tmp/sessions", "logs", "logs/php", "logs/crons"}) {
      TRY_VOID(makeDirectories(fmt::format("{}/{}", home, sub), 0750));
    }
    // Sessions and uploads in progress are the account's alone.
    (void)::chmod((home + "/tmp").c_str(), 0700);
    (void)::chmod((home + "/tmp/sessions").c_str(), 0700);
    return {};
  });
}

Result<void> SetPHPPoolsSuspended(std::string_view username, bool suspend) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return {};
  std::lock_guard lock(poolMutex());
  Result<void> first;
  std::vector<std::string> handled;
  for (const std::string& version : allVersions()) {
    // Two versions of one PHP-FPM share their pool file: it moves once.
    auto path = phpPoolPath(username, version);
    if (path && std::find(handled.begin(), handled.end(), *path) != handled.end()) continue;
    if (path) handled.push_back(*path);
    Result<void> r = setPoolSuspended(username, version, suspend);
    if (!r && first) first = std::move(r);
  }
  return first;
}

std::string RenderPHPPool(const PHPPool& pool) {
  const std::string& u = pool.username;
  const std::string& h = pool.home;
  return fmt::format(
      "; Managed by Korvel: PHP-FPM pool of the account {u}. Rewritten with the account's sites.\n"
      "[korvel-{u}]\n"
      "user = {u}\n"
      "group = {u}\n"
      "listen = {socket}\n"
      "listen.owner = {web}\n"
      "listen.group = {web}\n"
      "listen.mode = 0660\n"
      "\n"
      "pm = ondemand\n"
      "pm.max_children = 10\n"
      "pm.process_idle_timeout = 10s\n"
      "pm.max_requests = 500\n"
      "\n"
      "php_admin_flag[log_errors] = on\n"
      "php_admin_value[error_log] = {h}/logs/php/error.log\n"
      "php_admin_value[upload_tmp_dir] = {h}/tmp\n"
      "php_admin_value[sys_temp_dir] = {h}/tmp\n"
      "php_value[session.save_path] = {h}/tmp/sessions\n"
      "env[TMPDIR] = {h}/tmp\n",
      fmt::arg("u", u), fmt::arg("h", h), fmt::arg("socket", pool.socket), fmt::arg("web", pool.listenUser));
}

Result<std::string> phpPoolPath(std::string_view username, std::string_view version) {
  TRY_VOID(CheckUsername(username));
  FpmLayout layout = TRY(fpmFor(version));
  return fmt::format("{}/korvel-{}.conf", layout.poolDir, username);
}

Result<void> WritePHPPool(std::string_view username, std::string_view version) {
  TRY_VOID(checkAccountName(username));
  FpmLayout layout = TRY(fpmFor(version));
  std::string path = TRY(phpPoolPath(username, version));
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Writing PHP-FPM pool to: {}", path));
    return {};
  }
  if (!isDirectory(layout.poolDir)) return internal(fmt::format("PHP {} is not installed", versionName(version)));
  PHPFPMSettings s = phpFPMSettings();
  PHPPool pool{std::string(username), HomeDir(username), TRY(PHPSocketFor(username, version)), webServerUser(s)};
  return writePoolFile(layout, path, RenderPHPPool(pool), pool.socket);
}

Result<void> WritePanelPHPPool(std::string_view version, std::string_view fileName, std::string_view text,
                               const std::string& socket) {
  FpmLayout layout = TRY(fpmFor(version));
  if (!ValidSafeName(fileName) || !fileName.ends_with(".conf")) {
    return badInput("invalid pool file name " + QuotedText(fileName));
  }
  if (!isDirectory(layout.poolDir)) return internal(fmt::format("PHP {} is not installed", versionName(version)));
  return writePoolFile(layout, fmt::format("{}/{}", layout.poolDir, fileName), std::string(text), socket);
}

Result<void> RemovePHPPool(std::string_view username, std::string_view version) {
  TRY_VOID(CheckUsername(username));
  FpmLayout layout = TRY(fpmFor(version));
  std::string path = TRY(phpPoolPath(username, version));
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Removing PHP-FPM pool: {}", path));
    return {};
  }
  if (!isDirectory(layout.poolDir)) return {};
  std::lock_guard lock(poolMutex());
  std::string parked = path + std::string(kParkedSuffix);
  if (::unlink(parked.c_str()) != 0 && errno != ENOENT) {
    return failErrno("remove", parked);
  }
  if (!pathExists(path)) return {};
  return changeServiceFile(
      path, std::nullopt, kPoolMode, [&] { return testPools(layout); }, [&] { return reloadService(layout.service); });
}

Result<void> SyncPHPPools(std::string_view username, const std::vector<std::string>& versions) {
  TRY_VOID(CheckUsername(username));
  Result<void> first;
  auto keep = [&first](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  // Compared by pool file: two versions of one PHP-FPM ("default" and the host's own Debian
  // version) share theirs, and a version no site uses must not remove a file another one needs.
  std::vector<std::string> wanted;
  for (const std::string& v : versions) {
    if (auto path = phpPoolPath(username, v); path) {
      wanted.push_back(*path);
    } else {
      keep(std::unexpected(path.error()));
    }
  }
  std::vector<std::string> done;
  for (const std::string& version : allVersions()) {
    auto path = phpPoolPath(username, version);
    if (!path) {
      keep(std::unexpected(path.error()));
      continue;
    }
    if (std::find(done.begin(), done.end(), *path) != done.end()) continue;
    done.push_back(*path);
    bool used = std::find(wanted.begin(), wanted.end(), *path) != wanted.end();
    keep(used ? WritePHPPool(username, version) : RemovePHPPool(username, version));
  }
  return first;
}

Result<void> RemovePHPPools(std::string_view username) { return SyncPHPPools(username, {}); }

void detectPHPFPMHostLayout() {
  PHPFPMSettings s = phpFPMSettings();
  const HostPHPFPM fallback;
  if (isDirectory(s.hostRoot + fallback.poolDir)) {
    s.host = fallback;
    log::printf("PHP-FPM: php-fpm.d layout ({}{}, service {})", s.hostRoot, s.host.poolDir, s.host.service);
  } else if (std::optional<std::string> v = highestDebianPHPFPM(s.hostRoot)) {
    s.host = HostPHPFPM{fmt::format("/etc/php/{}/fpm/pool.d", *v), "/run/php", fmt::format("php{}-fpm", *v),
                        fmt::format("php-fpm{}", *v)};
    log::printf("PHP-FPM: Debian layout, PHP {} ({}{}, service {})", *v, s.hostRoot, s.host.poolDir, s.host.service);
  } else {
    s.host = fallback;
    log::printf("PHP-FPM: no PHP-FPM installed; sites of the host's PHP point at {}{} (service {})", s.hostRoot,
                s.host.socketDir, s.host.service);
  }
  setPHPFPMSettings(std::move(s));
}

PHPFPMSettings phpFPMSettings() { return phpFPMSettingsHolder().get(); }

void setPHPFPMSettings(PHPFPMSettings settings) { phpFPMSettingsHolder().set(std::move(settings)); }

}  // namespace korvel::system
