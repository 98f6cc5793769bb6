/*
 * Reads and replaces the php.ini of the host's PHP-FPM and installs further PHP versions with the
 * package manager. SavePHPIni hands changeServiceFile the new text together with a syntax check
 * and a service restart, and the helpers word their errors for that use. InstallPHPVersion builds
 * a command from the installer settings, runs it, then confirms the result by looking for the
 * version's pool folder. In development mode a local php.ini and a pause stand in for the host.
 * Paths, commands and timeouts come from shared settings, read anew on each call.
 */
#include "system/php_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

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

constexpr std::string_view kMockPHPIniPath = "./data/php.ini";
constexpr mode_t kPHPIniMode = 0644;
// The installer's output kept for its error log: the end, where the reason is.
constexpr std::size_t kPHPInstallLogTail = 8192;

ServiceSettings<PHPInstallerSettings>& phpInstallerHolder() {
  static ServiceSettings<PHPInstallerSettings> holder;
  return holder;
}

bool phpHostIsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Package names carry the version without its dot: "8.2" gives "82".
std::string phpHostCompact(std::string_view version) {
  std::string compact;
  std::copy_if(version.begin(), version.end(), std::back_inserter(compact), [](char c) { return c != '.'; });
  return compact;
}

std::string phpHostTrim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = s.find_first_not_of(kBlank);
  // A blank text ends here, so the search from the end below is sure to find a character.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

// The Debian version of the host's own PHP-FPM ("8.2" of /etc/php/8.2/fpm/pool.d), if that is
// the layout found at start.
std::optional<std::string> phpHostDebianVersion(const HostPHPFPM& host) {
  constexpr std::string_view kPrefix = "/etc/php/";
  constexpr std::string_view kSuffix = "/fpm/pool.d";
  std::string_view pool = host.poolDir;
  if (!pool.starts_with(kPrefix) || !pool.ends_with(kSuffix)) return std::nullopt;
  pool.remove_prefix(kPrefix.size());
  pool.remove_suffix(kSuffix.size());
  // What remains must be a single folder name: "/etc/php/8.2/fpm/pool.d" leaves "8.2", while
  // "/etc/php/a/b/fpm/pool.d" leaves "a/b" and is refused.
  if (pool.empty() || pool.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(pool);
}

// PHP reports a faulty php.ini on standard error ("PHP:  syntax error, ...", "PHP Warning: ...")
// and still exits 0 from "php-fpm -t".
bool phpHostIniComplaint(std::string_view output) {
  // Looks at each line's start, so a complaint is found even when ordinary output comes before it.
  // Notices and deprecation messages do not count.
  const std::vector<std::string_view> lines = text::lines(output);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with("PHP:") || line.starts_with("PHP Warning") || line.starts_with("PHP Parse") ||
           line.starts_with("PHP Fatal");
  });
}

// Needs at least the program name in argv. With iniCheck, an exit status of 0 still counts as
// failure when the output holds a php.ini complaint. The error is the trimmed output, or the
// process's own error message when it printed nothing.
Result<void> phpHostRun(std::vector<std::string> argv, std::chrono::milliseconds timeout, bool iniCheck) {
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = timeout;
  ProcessResult r = runProcess(c);
  std::string text = phpHostTrim(r.output);
  if (r.ok() && !(iniCheck && phpHostIniComplaint(r.output))) return {};
  if (text.empty()) text = r.errorMessage();
  return internal(text);
}

// Appends "-c" and the path to the configured test command, or to "<binary> -t" when none is set,
// so PHP parses this very file. Putting the old file back, which the message speaks of, is not
// done here but left to changeServiceFile.
Result<void> phpHostCheckIni(const std::string& path) {
  const PHPFPMSettings s = phpFPMSettings();
  std::vector<std::string> argv = s.testCommand;
  if (argv.empty()) argv = {s.host.binary, "-t"};
  argv.insert(argv.end(), {"-c", path});
  if (auto checked = phpHostRun(std::move(argv), s.timeout, true); !checked) {
    return internal("PHP refused the new php.ini, the previous one was put back: " + checked.error().message());
  }
  return {};
}

// A configured reload command receives the service name as its last argument; without one the
// service manager is asked. As with the check, the message relies on the caller to restore the
// file.
Result<void> phpHostRestart() {
  const PHPFPMSettings s = phpFPMSettings();
  Result<void> restarted;
  if (s.reloadCommand.empty()) {
    restarted = ServiceAction(s.host.service, "reload-or-restart");
  } else {
    std::vector<std::string> argv = s.reloadCommand;
    argv.push_back(s.host.service);
    restarted = phpHostRun(std::move(argv), s.timeout, false);
  }
  if (!restarted) {
    return internal(fmt::format("restarting {} failed, the previous php.ini was put back: {}", s.host.service,
                                restarted.error().message()));
  }
  return {};
}

// Keeps the end because package managers print the reason for a failure last. A text of 10000
// bytes becomes "..." and its last 8192 bytes, which may begin in the middle of a line.
std::string phpHostTail(std::string text) {
  text = phpHostTrim(text);
  if (text.size() <= kPHPInstallLogTail) return text;
  return "..." + text.substr(text.size() - kPHPInstallLogTail);
}

std::vector<std::string> phpHostInstallCommand(std::string_view version) {
  PHPInstallerSettings s = phpInstallerSettings();
  std::vector<std::string> argv = s.command;
  if (argv.empty()) {
    argv = {"dnf", "-y", "install"};
    for (std::string_view module : {"fpm", "cli", "common", "mysqlnd", "gd", "xml", "mbstring", "opcache", "zip",
                                    "intl", "process", "pecl-redis5"}) {
      // fmt turns the doubled braces into a literal "{v}", so this yields "php{v}-php-fpm". The
      // loop below fills it in the same way as a configured command: "8.1" gives "php81-php-fpm".
      argv.push_back(fmt::format("php{{v}}-php-{}", module));
    }
  }
  const std::string compact = phpHostCompact(version);
  for (std::string& arg : argv) {
    // The search resumes behind the inserted text, so a version that itself contained "{v}" could
    // not keep the loop going forever.
    for (std::size_t at = arg.find("{v}"); at != std::string::npos; at = arg.find("{v}", at + compact.size())) {
      arg.replace(at, 3, compact);
    }
  }
  return argv;
}

// A name with a slash is tested as a path; any other is looked up in the folders of kCleanPath,
// not in the PATH the panel was started with.
bool phpHostHasProgram(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return ::access(std::string(program).c_str(), X_OK) == 0;
  std::string_view path = kCleanPath;
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (::access(fmt::format("{}/{}", dir, program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::string PHPIniPath() {
  if (devMode()) return std::string(kMockPHPIniPath);
  const PHPFPMSettings s = phpFPMSettings();
  // Debian keeps a php.ini for each version and service, so the version found in the pool folder
  // selects the file; other layouts share /etc/php.ini.
  if (std::optional<std::string> v = phpHostDebianVersion(s.host)) {
    return fmt::format("{}/etc/php/{}/fpm/php.ini", s.hostRoot, *v);
  }
  return s.hostRoot + "/etc/php.ini";
}

Result<std::string> ReadPHPIni() {
  const std::string path = PHPIniPath();
  // Development mode creates the sample file on first use. If that fails, the warning is logged
  // and the read below reports the missing file.
  if (devMode() && ::access(path.c_str(), F_OK) != 0) {
    if (auto made = writeFileAtomic(path, kMockPHPIni, kPHPIniMode); !made) {
      log::printf("Warning: creating {} failed: {}", path, made.error().message());
    }
  }
  // Two outcomes are kept apart: a read error returns at once, while an absent file comes back as
  // an empty optional and becomes "not found".
  std::optional<std::string> text = TRY(readServiceFile(path));
  if (!text) return notFound(fmt::format("open {}: no such file or directory", path));
  return std::move(*text);
}

Result<void> SavePHPIni(std::string_view text) {
  const std::string path = PHPIniPath();
  if (devMode()) {
    TRY_VOID(writeFileAtomic(path, text, kPHPIniMode));
    log::stdoutLine("[MOCK] php.ini saved and PHP-FPM restarted");
    return {};
  }
  // The restart is passed as a step of its own, separate from the check, so a refused php.ini and
  // a failed restart give different messages.
  return changeServiceFile(
      path, text, kPHPIniMode, [&] { return phpHostCheckIni(path); }, phpHostRestart);
}

bool checkPHPSystemInstalled(std::string_view version) {
  if (devMode()) return version == "8.1";
  if (std::find(SupportedPHPVersions.begin(), SupportedPHPVersions.end(), version) == SupportedPHPVersions.end()) {
    return false;
  }
  // fpmFor resolves the host's own Debian version, and Debian's side-by-side ones, to their folders.
  auto layout = fpmFor(version);
  // The pool folder is the evidence: knowing a layout for the version says where PHP-FPM would be,
  // not that it is there.
  return layout && phpHostIsDirectory(layout->poolDir);
}

Result<void> InstallPHPVersion(std::string_view version) {
  if (devMode()) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return {};
  }
  auto layout = fpmFor(version);
  // "default" is refused by name, whether or not fpmFor has a layout for it, because it names no
  // version to put into the package names.
  if (!layout || version == "default") return badInput(fmt::format("unsupported PHP version {}", version));
  const std::vector<std::string> argv = phpHostInstallCommand(version);
  // Checked first so that a host without the package manager gets an explanation instead of a bare
  // failure to start a program.
  if (!phpHostHasProgram(argv.front())) {
    return internal(fmt::format(
        "PHP {} cannot be installed on this host: its packages come from the Remi repository, and {} is not "
        "installed",
        version, argv.front()));
  }
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  // Keeps Debian's package configuration from asking questions nobody could answer here. It
  // matters when the configured command uses apt.
  c.env = {"DEBIAN_FRONTEND=noninteractive"};
  c.timeout = phpInstallerSettings().timeout;
  c.outputCap = std::size_t{4} << 20;
  c.killLeftovers = true;
  ProcessResult r = runProcess(c);
  if (!r.ok()) {
    std::string log = phpHostTail(r.output);
    // Added after the output was shortened, so this sentence is not cut off. The log can then be
    // empty only if the installer printed nothing and did not time out.
    if (r.timedOut) log += "\nThe installer did not finish in time and was stopped.";
    if (log.empty()) log = r.errorMessage();
    return internal(log);
  }
  // An exit status of 0 is not taken as proof; the pool folder must exist as well.
  if (!checkPHPSystemInstalled(version)) {
    return internal(fmt::format("{}\nThe installer finished, but PHP {}'s PHP-FPM was not found at {}.",
                                phpHostTail(r.output), version, layout->poolDir));
  }
  // Its pools come up again after a reboot only when the service starts at boot.
  const FpmLayout installed = TRY(fpmFor(version));
  // If this fails the packages stay installed. Another call runs the installer again, since
  // nothing above returns early for a version already present.
  if (auto enabled = EnableService(installed.service); !enabled) {
    return internal(fmt::format("PHP {} was installed, but its service could not be set to start at boot: {}", version,
                                enabled.error().message()));
  }
  return {};
}

PHPInstallerSettings phpInstallerSettings() { return phpInstallerHolder().get(); }

void setPHPInstallerSettings(PHPInstallerSettings settings) { phpInstallerHolder().set(std::move(settings)); }

}  // namespace korvel::system
