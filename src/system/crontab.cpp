#include "system/crontab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

constexpr mode_t kCrontabFolderMode = 0700;
constexpr mode_t kCrontabFileMode = 0600;

ServiceSettings<CrontabSettings>& crontabSettingsHolder() {
  static ServiceSettings<CrontabSettings> holder;
  return holder;
}

// The development form's crontabs.
std::string devCrontabPath(std::string_view username) {
  return fmt::format("{}/crontabs/{}", config::dataDir(), username);
}

// Where a suspended account's crontab waits for the account to come back. The panel's data
// directory is root's alone, and the account cannot reach it.
std::string suspendedCrontabFolder() { return config::dataDir() + "/crontabs-suspended"; }
std::string suspendedCrontabPath(std::string_view username) {
  return fmt::format("{}/{}", suspendedCrontabFolder(), username);
}

std::string trimmedCrontabOutput(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

// crontab's way of saying the user has none: a line of its own, so that no other failure whose
// text happens to mention it passes for an empty crontab.
bool saysNoCrontab(std::string_view output, std::string_view username) {
  const std::string expected = fmt::format("no crontab for {}", username);
  for (std::string_view line : text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == expected) return true;
  }
  return false;
}

// Debian's crontab refuses a last line without its line feed ("missing newline before EOF").
std::string withFinalLineFeed(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

// The outcome of one crontab run: its standard output, or whether it said "no crontab", or the
// error with crontab's own words.
struct CrontabRun {
  ProcessResult result;
  bool noCrontab = false;
};

CrontabRun runCrontab(std::string_view username, std::vector<std::string> args, std::string input = {}) {
  CrontabSettings s = crontabSettings();
  Command c;
  c.program = s.program;
  c.args = std::move(args);
  c.stdinData = std::move(input);
  c.separateStdout = true;
  c.timeout = s.timeout;
  CrontabRun run{runProcess(c), false};
  run.noCrontab = !run.result.ok() && run.result.exitCode > 0 && saysNoCrontab(run.result.output, username);
  return run;
}

Error crontabError(std::string_view what, std::string_view username, const ProcessResult& r) {
  std::string detail = trimmedCrontabOutput(r.output);
  if (detail.empty() || r.timedOut || r.exitCode < 0) detail = r.errorMessage();
  return Error(ErrorKind::Internal, fmt::format("{} crontab of {}: {}", what, username, detail));
}

Result<std::string> readHostCrontab(std::string_view username) {
  CrontabRun run = runCrontab(username, {"-l", "-u", std::string(username)});
  if (run.noCrontab) return std::string();
  if (!run.result.ok()) return std::unexpected(crontabError("read", username, run.result));
  // Half a crontab passed on as the whole would lose jobs at the next save.
  if (run.result.truncated) {
    return internal(fmt::format("read crontab of {}: larger than {} bytes", username, kDefaultOutputCap));
  }
  return std::move(run.result.stdoutText);
}

Result<void> removeHostCrontab(std::string_view username) {
  CrontabRun run = runCrontab(username, {"-r", "-u", std::string(username)});
  if (run.result.ok() || run.noCrontab) return {};
  return std::unexpected(crontabError("remove", username, run.result));
}

Result<void> saveHostCrontab(std::string_view username, std::string_view text) {
  if (text.empty()) return removeHostCrontab(username);
  CrontabRun run = runCrontab(username, {"-u", std::string(username), "-"}, withFinalLineFeed(text));
  if (run.result.ok()) return {};
  return std::unexpected(crontabError("write", username, run.result));
}

// The development form's stand-in for a user who never saved a crontab, so the screens have a
// job to show.
constexpr std::string_view kMockCrontab = "# Mock Crontab\n* * * * * /usr/bin/php /home/client1/test.php\n";

Result<std::string> readDevCrontab(std::string_view username) {
  auto text = TRY(readServiceFile(devCrontabPath(username)));
  return text.value_or(std::string(kMockCrontab));
}

// Keeps the text, even an empty one (the mock crontab must not come back once every job is gone).
Result<void> saveDevCrontab(std::string_view username, std::string_view text) {
  log::stdoutLine(fmt::format("[MOCK] Saved crontab for {}:\n{}", username, text));
  TRY_VOID(makeDirectories(config::dataDir() + "/crontabs", kCrontabFolderMode));
  return writeFileAtomic(devCrontabPath(username), text.empty() ? "" : withFinalLineFeed(text), kCrontabFileMode);
}

// While an account is suspended its crontab text lives in the kept file, which also marks the
// suspension: reads and writes go there, so nothing saved meanwhile (the cron API, a restore)
// runs before the account is resumed.
bool crontabKept(std::string_view username) {
  struct stat info {};
  return ::lstat(suspendedCrontabPath(username).c_str(), &info) == 0;
}

Result<std::string> readKeptCrontab(std::string_view username) {
  auto kept = TRY(readServiceFile(suspendedCrontabPath(username)));
  return kept.value_or(std::string());
}

Result<void> writeKeptCrontab(std::string_view username, std::string_view text) {
  TRY_VOID(makeDirectories(suspendedCrontabFolder(), kCrontabFolderMode));
  return writeFileAtomic(suspendedCrontabPath(username), text, kCrontabFileMode);
}

// Suspension: the live text goes to the kept file first, so a failure between the two steps
// leaves a copy rather than nothing.
void suspendCrontab(std::string_view username) {
  if (crontabKept(username)) return;
  auto live = readHostCrontab(username);
  if (!live) {
    log::printf("Warning: suspend crontab of {}: {}", username, live.error().message());
    return;
  }
  if (auto written = writeKeptCrontab(username, *live); !written) {
    log::printf("Warning: suspend crontab of {}: {}", username, written.error().message());
    return;
  }
  if (live->empty()) return;
  if (auto removed = removeHostCrontab(username); !removed) {
    log::printf("Warning: suspend crontab of {}: {}", username, removed.error().message());
  }
}

void resumeCrontab(std::string_view username) {
  const std::string keptPath = suspendedCrontabPath(username);
  auto read = readServiceFile(keptPath);
  if (!read) {
    log::printf("Warning: resume crontab of {}: {}", username, read.error().message());
    return;
  }
  const std::optional<std::string> kept = std::move(*read);
  if (!kept) return;
  if (!kept->empty()) {
    if (auto saved = saveHostCrontab(username, *kept); !saved) {
      log::printf("Warning: resume crontab of {}: {}", username, saved.error().message());
      return;
    }
  }
  if (::unlink(keptPath.c_str()) != 0 && errno != ENOENT) {
    log::printf("Warning: resume crontab of {}: remove {}: {}", username, keptPath, errnoText(errno));
  }
}

}  // namespace

std::mutex& crontabLock(std::string_view username) {
  static std::mutex mapMutex;
  static std::map<std::string, std::mutex, std::less<>> locks;
  // Names no operation accepts share one lock, so they cannot grow the map.
  static std::mutex refusedNames;
  if (!ValidLinuxUsername(username)) return refusedNames;
  std::lock_guard guard(mapMutex);
  auto it = locks.find(username);
  if (it == locks.end()) it = locks.try_emplace(std::string(username)).first;
  return it->second;
}

Result<std::string> readCrontabLocked(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return readDevCrontab(username);
  if (crontabKept(username)) return readKeptCrontab(username);
  return readHostCrontab(username);
}

Result<void> saveCrontabLocked(std::string_view username, std::string_view text) {
  TRY_VOID(CheckUsername(username));
  if (text.find('\0') != std::string_view::npos) return badInput("crontab text contains a NUL byte");
  if (devMode()) return saveDevCrontab(username, text);
  if (crontabKept(username)) return writeKeptCrontab(username, text.empty() ? "" : withFinalLineFeed(text));
  return saveHostCrontab(username, text);
}

Result<void> forgetCrontab(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  std::lock_guard lock(crontabLock(username));
  if (devMode()) {
    const std::string path = devCrontabPath(username);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove", path);
    return {};
  }
  Result<void> removed = removeHostCrontab(username);
  const std::string kept = suspendedCrontabPath(username);
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT && removed) {
    removed = failErrno("remove", kept);
  }
  return removed;
}

Result<std::string> readCrontab(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  std::lock_guard lock(crontabLock(username));
  return readCrontabLocked(username);
}

Result<void> saveCrontab(std::string_view username, std::string_view text) {
  TRY_VOID(CheckUsername(username));
  std::lock_guard lock(crontabLock(username));
  return saveCrontabLocked(username, text);
}

void setCrontabSuspended(std::string_view username, bool suspend) {
  if (auto checked = CheckUsername(username); !checked) {
    log::printf("Warning: {} crontab: {}", suspend ? "suspend" : "resume", checked.error().message());
    return;
  }
  if (devMode()) return;
  std::lock_guard lock(crontabLock(username));
  if (suspend) {
    suspendCrontab(username);
  } else {
    resumeCrontab(username);
  }
}

CrontabSettings crontabSettings() { return crontabSettingsHolder().get(); }

void setCrontabSettings(CrontabSettings settings) { crontabSettingsHolder().set(std::move(settings)); }

}  // namespace korvel::system
