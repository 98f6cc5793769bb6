#include "cli/cli_dr.h"

#include <cstdint>

#include "cli/flags.h"
#include "cli/output.h"
#include "system/host_form.h"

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

struct DROptions {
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

}  // namespace

int cliDR(const config::Config& /*cfg*/, std::span<const std::string> args) {
  DROptions options;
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
  // Nothing is asked and the service is not stopped: no recovery could follow.
  if (system::devMode()) {
    printError("disaster recovery only runs on the server");
  } else {
    printError("disaster recovery is not available in this build");
  }
  return 1;
}

}  // namespace korvel::cli
