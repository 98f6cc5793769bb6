/*
 * Rebuilds a server from its snapshots, or with --list only shows what a destination holds. The
 * flags are checked and copied into one request, the administrator confirms, the panel's service
 * is stopped, DisasterRecovery does the work, and the service is started again. Whatever can be
 * refused is refused before the stop, and nothing returns between the stop and the start, so a
 * failed recovery also gets its start attempt. The exit status follows the recovery alone.
 */
#include "cli/cli_dr.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_backup.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "database/values.h"
#include "snapshot/disaster_recovery.h"
#include "snapshot/manifest.h"
#include "system/process.h"
#include "system/service_manager.h"

namespace korvel::cli {
namespace {

constexpr std::string_view kDRUsage =
    "Usage: korvel dr-restore --key <file> (--local <dir> | --host <h> --user <u> [--port 23] [--path /] "
    "[--ssh-key <file>]) [options]\n"
    "\n"
    "Rebuilds this freshly installed Korvel server from snapshot backups: panel\n"
    "settings, accounts, packages, users, SSL certificates, then every account's\n"
    "files, databases (with their users and passwords), cron jobs and websites.\n"
    "\n"
    "  --key <file>       recovery key (Backups \xe2\x86\x92 Disaster recovery), or the old backup.key\n"
    "  --local <dir>      folder (mounted disk) that contains korvel-snapshots/\n"
    "  --host/--user      SFTP destination; password from $KORVEL_SFTP_PASSWORD\n"
    "  --server <id>      server folder, if the destination holds several\n"
    "  --at <time>        newest snapshots not newer than this (2026-12-12 or RFC3339)\n"
    "  --accounts a,b     restore only these accounts\n"
    "  --list             show what the destination holds and exit\n"
    "  --panel-only       restore the panel only, no account data\n"
    "  --account-only     keep this panel; restore account data for accounts it lists\n"
    "  --no-cron          do not install cron jobs; save them to /root/korvel-dr-crontabs/\n"
    "                     (for test restores while the old server still runs)\n"
    "  --yes              do not ask for confirmation\n";

// A flag that is not given keeps the value set here. Of these, cliDR itself insists only on key;
// the choice between local and host is passed on unchecked.
struct DRFlags {
  std::string key;
  std::string local;
  std::string host;
  std::string user;
  std::string path = "/";
  std::string sshKey;
  std::string server;
  std::string at;
  std::string accounts;
  std::int64_t port = 22;
  bool list = false;
  bool panelOnly = false;
  bool accountOnly = false;
  bool noCron = false;
  bool yes = false;
};

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view drTrimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// The host's service manager found on the administrator's search path acting on the panel's own
// service (systemctl <action> korvel, or service korvel <action> without systemd); the trimmed
// combined output when it fails.
std::optional<std::string> drService(std::string_view action) {
  // The first element is the program and the rest are its arguments, so the list must not be
  // empty.
  const std::vector<std::string> argv = system::ServiceCommand("korvel", action);
  system::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  // An unset or empty PATH is not passed on, so the command never receives an empty search path
  // from here.
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    command.env.push_back(std::string("PATH=") + path);
  }
  command.timeout = std::chrono::seconds(120);
  const system::ProcessResult result = system::runProcess(command);
  // Nothing means success. A command that fails without output gives an empty string, so callers
  // must test the optional, not the text.
  if (result.ok()) return std::nullopt;
  return std::string(drTrimmed(result.output));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRecoveryTime(std::string_view text) {
  // An empty part is refused explicitly, because all_of is true for an empty range.
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only the exact shape of four, two and two digits with dashes counts as a calendar date; other
  // text goes to the RFC 3339 parser below. With at most four digits in a part, stoi can neither
  // throw nor overflow.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && digits(text.substr(0, 4)) && digits(text.substr(5, 2)) &&
      digits(text.substr(8, 2))) {
    std::tm day{};
    // tm counts years from 1900 and months from 0: 2026-12-12 becomes 126, 11 and 12.
    day.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
    day.tm_mon = std::stoi(std::string(text.substr(5, 2))) - 1;
    day.tm_mday = std::stoi(std::string(text.substr(8, 2)));
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    day.tm_isdst = -1;
    // mktime rewrites day in place, so the values asked for are kept for comparison. 2026-02-30
    // becomes 2 March: tm_mon turns from 1 into 2 and the date is refused. Month 00 is caught the
    // same way, as -1 turns into 11.
    const int month = day.tm_mon;
    const int mday = day.tm_mday;
    const std::time_t midnight = std::mktime(&day);
    // mktime moves an impossible date (02-30) on to a real one: such text is no date.
    if (midnight == static_cast<std::time_t>(-1) || day.tm_mon != month || day.tm_mday != mday) return std::nullopt;
    // from_time_t would overflow its nanosecond count for a day past 2262.
    return database::timeFromSeconds(static_cast<std::int64_t>(midnight) + 86399);
  }
  return snapshot::parseSnapshotRfc3339(text);
}

int cliDR(const config::Config& cfg, std::span<const std::string> args) {
  DRFlags options;
  FlagSet flags;
  flags.text("key", &options.key);
  flags.text("local", &options.local);
  flags.text("host", &options.host);
  flags.text("user", &options.user);
  flags.text("path", &options.path);
  flags.text("ssh-key", &options.sshKey);
  flags.text("server", &options.server);
  flags.text("at", &options.at);
  flags.text("accounts", &options.accounts);
  flags.integer("port", &options.port);
  flags.boolean("list", &options.list);
  flags.boolean("panel-only", &options.panelOnly);
  flags.boolean("account-only", &options.accountOnly);
  flags.boolean("no-cron", &options.noCron);
  flags.boolean("yes", &options.yes);
  if (auto parsed = flags.parse(args); !parsed) {
    if (parsed.error().message() != FlagSet::kHelpRequested) printUsage(parsed.error().message() + "\n");
    printUsage(kDRUsage);
    return 2;
  }
  if (options.key.empty()) {
    printUsage(kDRUsage);
    return 2;
  }
  // Together the two would restore nothing at all and still report success.
  if (options.panelOnly && options.accountOnly) {
    printUsage("--panel-only and --account-only cannot be used together\n");
    printUsage(kDRUsage);
    return 2;
  }
  // An empty account list is passed on as it is. The two paths come from the running
  // configuration, not from flags.
  snapshot::DROptions request{.KeyFile = options.key,
                              .Local = options.local,
                              .Host = options.host,
                              .Port = options.port,
                              .User = options.user,
                              .Path = options.path,
                              .SSHKeyFile = options.sshKey,
                              .Server = options.server,
                              .Accounts = splitBackupList(options.accounts),
                              .List = options.list,
                              .PanelOnly = options.panelOnly,
                              .AccountOnly = options.accountOnly,
                              .NoCron = options.noCron,
                              .Yes = options.yes,
                              .DBPath = cfg.DBPath,
                              .NginxConfigDir = cfg.NginxConfigDir};
  // An SFTP server key that root's known_hosts does not vouch for is shown and must be confirmed.
  request.Confirm = [](std::string_view question) {
    printPrompt(question);
    std::string answer;
    // At end of input getline leaves answer empty, which counts as a refusal. Surrounding white
    // space is ignored, but the word must be in lower case.
    std::getline(std::cin, answer);
    return drTrimmed(answer) == "yes";
  };
  // An unset variable leaves request.Password at its default; one that is set but empty assigns an
  // empty password.
  if (const char* password = std::getenv("KORVEL_SFTP_PASSWORD"); password != nullptr) request.Password = password;
  if (!options.at.empty()) {
    // At stays empty when the flag is absent, so an empty value after this call can only mean text
    // that could not be read.
    request.At = parseRecoveryTime(options.at);
    if (!request.At) {
      printUsage("--at: use 2026-12-12 or 2026-12-12T15:04:05+05:30\n");
      return 2;
    }
  }
  bool stopped = false;
  // Listing skips both the confirmation and the stop, so the panel keeps running.
  if (!options.list) {
    if (!options.yes) {
      printPrompt(
          fmt::format("This replaces {} with the backup. Type RESTORE to continue: ",
                      options.accountOnly
                          ? "the listed accounts' files and databases"
                          : "this server's panel database, certificates and the listed accounts' files and databases"));
      std::string answer;
      std::getline(std::cin, answer);
      // Anything but the exact capitals, including end of input, cancels with status 1 while the
      // service is still running.
      if (drTrimmed(answer) != "RESTORE") {
        printLine("Cancelled.");
        return 1;
      }
    }
    (void)drService("stop");
    // Set whatever the stop returned, so a start is also tried when the service was not running
    // before.
    stopped = true;
  }
  const Result<void> recovered = snapshot::DisasterRecovery(request, [](std::string_view line) { printLine(line); });
  if (recovered) {
    if (!options.list)
      printLine("Done. Point your domains' DNS at this server, then log in with the old panel credentials.");
  } else {
    printError(recovered.error().message());
  }
  // Runs after success and failure alike. A start that fails is printed but does not change the
  // exit status.
  if (stopped) {
    if (const std::optional<std::string> failed = drService("start")) {
      printLine(fmt::format("! starting korvel failed: {}", *failed));
    }
  }
  return recovered ? 0 : 1;
}

}  // namespace korvel::cli
