/*
 * Reads and changes the host's service states, SSH port, SELinux mode and Redis data by running
 * host tools and rewriting configuration files. The functions share one settings store:
 * detectServerHostLayout corrects unit names in it at start, and later calls work on a copy, so a
 * single call sees one consistent set of paths and units. Panel names such as "redis" become unit
 * names in serverAdminUnit just before the service manager is asked. The SSH port change is the
 * most involved path, since it may alter two files that are only valid together. In development
 * form nothing on the host is touched.
 */
#include "system/server_admin.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/service_manager.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

// Built on first use inside the function, so it does not depend on the initialisation order of
// other static objects.
ServiceSettings<ServerAdminSettings>& serverAdminStore() {
  static ServiceSettings<ServerAdminSettings> store;
  return store;
}

// Limit for tools started through serverAdminRun; the getenforce probes set their own ten seconds.
constexpr auto kServerToolTimeout = std::chrono::seconds(120);

// Strips blanks and line ends on both sides, so "Disabled\n" compares equal to "Disabled". Text
// made only of blanks gives an empty string.
std::string serverAdminTrim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Runs a host tool; a failure carries the tool's own words.
Result<std::string> serverAdminRun(std::string program, std::vector<std::string> args, std::string stdinData = {}) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdinData = std::move(stdinData);
  command.timeout = kServerToolTimeout;
  ProcessResult result = runProcess(command);
  if (!result.ok()) {
    // A tool that failed without printing anything is described by errorMessage() instead. The
    // message repeats the program and its arguments but not stdinData.
    const std::string said = serverAdminTrim(result.output);
    std::string line = command.program;
    for (const std::string& arg : command.args) line += " " + arg;
    return internal(said.empty() ? fmt::format("{}: {}", line, result.errorMessage())
                                 : fmt::format("{} failed: {}", line, said));
  }
  // The explicit move matters: a member of a local object is not moved implicitly on return, so
  // the output would be copied.
  return std::move(result.output);
}

// Translates the panel's service name into this host's unit name. A name it does not know is
// passed through unchanged.
std::string serverAdminUnit(const ServerAdminSettings& s, std::string_view service) {
  if (service == "nginx") return s.nginxUnit;
  if (service == "mariadb") return s.mariadbUnit;
  if (service == "redis") return s.redisUnit;
  if (service == "memcached") return s.memcachedUnit;
  if (service == "ssh") return s.sshUnit;
  // Without an override the PHP-FPM settings are asked on each call, so a change of layout there
  // takes effect here at once.
  if (service == "php-fpm") return s.phpFpmUnit.empty() ? phpFPMSettings().host.service : s.phpFpmUnit;
  return std::string(service);
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool serverAdminExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Every "port N" line of `sshd -T` (the effective configuration).
Result<std::set<int>> serverAdminEffectivePorts(const ServerAdminSettings& s) {
  const std::string dump = TRY(serverAdminRun(s.sshd, {"-T", "-f", s.sshdConfig}));
  // The set drops repeated ports and keeps them ascending; SecurityStatus relies on that order and
  // ChangeSSHPort on the exact content.
  std::set<int> ports;
  for (const std::string_view line : text::lines(dump)) {
    // The trailing space excludes longer keywords that begin with "port". For "port 2222" the
    // digits start at offset 5, and a line without a number is skipped.
    if (line.starts_with("port ")) {
      int port = 0;
      const std::string_view digits = line.substr(5);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec == std::errc()) ports.insert(port);
    }
  }
  return ports;
}

// The main configuration with every active Port line turned into a comment, so the drop-in's
// port is the only one (sshd listens on every Port it reads); nullopt when it has none.
std::optional<std::string> serverAdminWithoutPortLines(std::string_view config) {
  std::string out;
  bool changed = false;
  std::size_t at = 0;
  while (at < config.size()) {
    std::size_t end = config.find('\n', at);
    const bool hasEnd = end != std::string_view::npos;
    // Without this, npos + 1 would wrap to 0 further down and the loop would start over. With it,
    // an unterminated last line sets at past the end and stops the loop.
    if (!hasEnd) end = config.size();
    const std::string_view line = config.substr(at, end - at);
    const auto first = line.find_first_not_of(" \t");
    const std::string_view body = first == std::string_view::npos ? std::string_view() : line.substr(first);
    // The length test comes first so that body[4] exists. "Port 22" and "  port=22" match, while
    // "#Port 22" and "PortX 22" do not.
    const bool isPort = body.size() > 4 && (body.substr(0, 4) == "Port" || body.substr(0, 4) == "port") &&
                        (body[4] == ' ' || body[4] == '\t' || body[4] == '=');
    if (isPort) {
      // The mark goes before the indentation and the line itself is kept: "  Port 22" becomes "#
      // Port 22".
      out += "# ";
      changed = true;
    }
    out += line;
    if (hasEnd) out += '\n';
    at = end + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

const std::vector<ManagedService>& managedServices() {
  static const std::vector<ManagedService> list = {
      {"nginx", "Nginx Web Server"},   {"mariadb", "MariaDB Database Server"}, {"php-fpm", "PHP-FPM Processor"},
      {"redis", "Redis Cache Server"}, {"memcached", "Memcached Server"},
  };
  return list;
}

// The comparison is exact and case-sensitive: "nginx" is managed, "Nginx" is not.
bool isManagedService(std::string_view name) {
  const auto& list = managedServices();
  return std::any_of(list.begin(), list.end(), [&](const ManagedService& s) { return s.name == name; });
}

// ControlService forwards its action without checking it, so callers must ask here first.
bool isServiceAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart" || action == "reload";
}

ServerAdminSettings serverAdminSettings() { return serverAdminStore().get(); }
void setServerAdminSettings(ServerAdminSettings settings) { serverAdminStore().set(std::move(settings)); }

void detectServerHostLayout() {
  if (devMode()) return;
  ServerAdminSettings s = serverAdminSettings();
  // A unit counts as known when its file or init script exists; the service manager itself is not
  // asked.
  auto unitKnown = [](std::string_view unit) {
    for (const char* dir : {"/lib/systemd/system/", "/usr/lib/systemd/system/", "/etc/systemd/system/"}) {
      if (serverAdminExists(fmt::format("{}{}.service", dir, unit))) return true;
    }
    return serverAdminExists(fmt::format("/etc/init.d/{}", unit));
  };
  // A name changes only when the usual unit is absent and the alternative is present. A host with
  // both, or with neither, keeps what the settings already hold.
  if (!unitKnown("redis-server") && unitKnown("redis")) s.redisUnit = "redis";
  if (!unitKnown("ssh") && unitKnown("sshd")) s.sshUnit = "sshd";
  if (!unitKnown("mariadb") && unitKnown("mysql")) s.mariadbUnit = "mysql";
  log::printf("Host services: {}, {}, {}, {}, {}; SSH daemon {}", s.nginxUnit, s.mariadbUnit,
              serverAdminUnit(s, "php-fpm"), s.redisUnit, s.memcachedUnit, s.sshUnit);
  // Must stay after the log line, because the move gives up the contents of s.
  setServerAdminSettings(std::move(s));
}

Result<std::vector<ServiceState>> ServiceStates() {
  std::vector<ServiceState> out;
  const ServerAdminSettings s = serverAdminSettings();
  for (const ManagedService& service : managedServices()) {
    const bool active = devMode() || ServiceRunning(serverAdminUnit(s, service.name));
    out.push_back(ServiceState{std::string(service.name), std::string(service.label), active});
  }
  return out;
}

Result<void> ControlService(std::string_view service, std::string_view action) {
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK SERVICE] Running: systemctl {} {}", action, service));
    return {};
  }
  return ServiceAction(serverAdminUnit(serverAdminSettings(), service), action);
}

Result<SecurityState> SecurityStatus() {
  if (devMode()) return SecurityState{.sshPort = 22, .selinux = "Enforcing", .csfActive = true};
  const ServerAdminSettings s = serverAdminSettings();
  SecurityState state;
  auto ports = serverAdminEffectivePorts(s);
  if (!ports) return std::unexpected(ports.error());
  // With several ports the lowest is reported: {22, 2222} gives 22. An empty set leaves the
  // struct's default.
  if (!ports->empty()) state.sshPort = *ports->begin();
  // Stands when getenforce is missing, fails or prints nothing; none of these is an error here.
  state.selinux = "Disabled";
  Command getenforce;
  getenforce.program = s.getenforce;
  getenforce.timeout = std::chrono::seconds(10);
  if (ProcessResult mode = runProcess(getenforce); mode.ok()) {
    if (std::string text = serverAdminTrim(mode.output); !text.empty()) state.selinux = std::move(text);
  }
  state.csfActive = std::any_of(s.csfMarkers.begin(), s.csfMarkers.end(), serverAdminExists);
  return state;
}

Result<void> ChangeSSHPort(int port) {
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK SECURITY] Changing SSH Port to: {}", port));
    return {};
  }
  const ServerAdminSettings s = serverAdminSettings();
  const std::optional<std::string> oldMain = TRY(readServiceFile(s.sshdConfig));
  if (!oldMain) return internal(fmt::format("{} does not exist", s.sshdConfig));
  // nullopt means the main file has no active Port line and can stay as it is.
  const std::optional<std::string> newMain = serverAdminWithoutPortLines(*oldMain);
  const std::string dropIn = fmt::format("# Written by Korvel: the SSH port.\nPort {}\n", port);

  auto check = [&]() -> Result<void> {
    TRY(serverAdminRun(s.sshd, {"-t", "-f", s.sshdConfig}));
    const std::set<int> ports = TRY(serverAdminEffectivePorts(s));
    // The sets must be equal. For port 2222, both {22} and {22, 2222} are refused, so a leftover
    // listener elsewhere in the configuration is noticed.
    if (ports != std::set<int>{port}) {
      return internal(fmt::format("the SSH configuration does not take the port from {} (does {} include it?)",
                                  s.sshdPortDropIn, s.sshdConfig));
    }
    return {};
  };
  auto reload = [&]() -> Result<void> { return ServiceAction(s.sshUnit, "reload"); };
  auto noop = []() -> Result<void> { return {}; };

  TRY(makeDirectories(std::filesystem::path(s.sshdPortDropIn).parent_path().string(), 0755));
  if (!newMain) return changeServiceFile(s.sshdPortDropIn, dropIn, 0644, check, reload);
  // Two files: the drop-in first (checked only with the main file changed too), then the main
  // file, whose failure puts the drop-in back as well.
  std::optional<std::string> oldDropIn = TRY(readServiceFile(s.sshdPortDropIn));
  // The real check would fail at this point, since the main file still has its own Port line;
  // hence the no-op check and reload. The next call checks and reloads for both files.
  TRY(changeServiceFile(s.sshdPortDropIn, dropIn, 0644, noop, noop));
  Result<void> changed = changeServiceFile(s.sshdConfig, *newMain, 0644, check, reload);
  if (!changed) {
    // An earlier drop-in gets its old text back; if there was none, the new file is removed. The
    // caller receives the error of the main file's change.
    if (oldDropIn) {
      (void)writeFileAtomic(s.sshdPortDropIn, *oldDropIn, 0644);
    } else {
      ::unlink(s.sshdPortDropIn.c_str());
    }
  }
  return changed;
}

Result<void> SetSELinux(std::string_view mode) {
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK SECURITY] Setting SELinux to: {}", mode));
    return {};
  }
  const ServerAdminSettings s = serverAdminSettings();
  Command probe;
  probe.program = s.getenforce;
  probe.timeout = std::chrono::seconds(10);
  ProcessResult current = runProcess(probe);
  // setenforce can only switch between enforcing and permissive, so a disabled SELinux is refused
  // before anything changes.
  if (!current.ok() || serverAdminTrim(current.output) == "Disabled") {
    return internal("SELinux is not enabled on this host");
  }
  // The running mode goes first: if the tool refuses, the configuration file is left alone. Any
  // mode other than "enforcing" is sent as 0.
  TRY(serverAdminRun(s.setenforce, {mode == "enforcing" ? "1" : "0"}));
  // Kept across restarts as well.
  const std::optional<std::string> config = TRY(readServiceFile(s.selinuxConfig));
  if (config) {
    std::vector<std::string> lines;
    for (const std::string_view line : text::split(*config, '\n')) {
      // The "=" in the prefix keeps SELINUXTYPE= lines out of the replacement.
      lines.push_back(line.starts_with("SELINUX=") ? fmt::format("SELINUX={}", mode) : std::string(line));
    }
    const std::string out = text::join(lines, "\n");
    if (out != *config) TRY(writeFileAtomic(s.selinuxConfig, out, 0644));
  }
  return {};
}

Result<void> RestartNginx() {
  if (devMode()) {
    log::stdoutLine("[MOCK] Nginx restarted");
    return {};
  }
  return ServiceAction(serverAdminSettings().nginxUnit, "restart");
}

// FLUSHALL empties every database of the Redis server, not just one application's keys.
Result<void> FlushRedis() {
  if (devMode()) {
    log::stdoutLine("[MOCK] Redis cache flushed (flushall)");
    return {};
  }
  const ServerAdminSettings s = serverAdminSettings();
  // Connection options must precede the command, as in "-s <socket> flushall", so it is appended
  // to a copy of them.
  std::vector<std::string> args = s.redisArgs;
  args.emplace_back("flushall");
  const std::string said = serverAdminTrim(TRY(serverAdminRun(s.redisCli, std::move(args))));
  // redis-cli exits 0 even when the server answers an error.
  if (said != "OK") return internal(fmt::format("redis-cli flushall failed: {}", said));
  return {};
}

}  // namespace korvel::system
