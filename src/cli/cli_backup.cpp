#include "cli/cli_backup.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "cli/cli_audit.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "system/backup_stream.h"
#include "system/snapshot_repo.h"

namespace korvel::cli {
namespace {

constexpr std::string_view kBackupUsage =
    "Usage:\n"
    "  korvel backup run --destination <name|id> (--all | --accounts a,b) [--server]\n"
    "  korvel backup list --destination <name|id>\n"
    "  korvel backup restore --destination <name|id> --account <user> --snapshot <id|latest>\n"
    "        [--paths public_html/a,public_html/b] [--to-folder] [--databases a,b] [--db-users a,b] [--cron] "
    "[--full]\n"
    "  korvel backup recovery-key\n";

constexpr std::string_view kNotBuilt = "snapshot backups are not available in this build";

struct BackupOptions {
  std::string destination;
  std::string accounts;
  std::string account;
  std::string snapshot = "latest";
  std::string paths;
  std::string databases;
  std::string dbUsers;
  bool all = false;
  bool server = false;
  bool toFolder = false;
  bool cron = false;
  bool full = false;
};

void bindFlags(FlagSet& flags, BackupOptions& options) {
  flags.text("destination", &options.destination);
  flags.text("accounts", &options.accounts);
  flags.text("account", &options.account);
  flags.text("snapshot", &options.snapshot);
  flags.text("paths", &options.paths);
  flags.text("databases", &options.databases);
  flags.text("db-users", &options.dbUsers);
  flags.boolean("all", &options.all);
  flags.boolean("server", &options.server);
  flags.boolean("to-folder", &options.toFolder);
  flags.boolean("cron", &options.cron);
  flags.boolean("full", &options.full);
}

// The comma list with each item trimmed and empty items dropped.
std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

int run(database::DB& db, const std::string& destinationId, const BackupOptions& options) {
  const std::vector<std::string> names = splitNames(options.accounts);
  database::AccountStore accounts(db);
  for (const std::string& name : names) {
    auto found = accounts.FindIDByUsername(name);
    if (!found || !*found) {
      printError(fmt::format("account not found: {}", name));
      return 1;
    }
  }
  if (!options.all && names.empty() && !options.server) {
    printUsage(kBackupUsage);
    return 2;
  }
  auditCommand(db, {"CLI backup run", "destination", destinationId, "error"});
  printError(kNotBuilt);
  return 1;
}

// The recovery key is the backup key itself, in the text form an administrator can keep on
// paper or in a password manager.
int recoveryKey(database::DB& db) {
  auto key = system::BackupKey();
  if (!key) {
    printError(key.error().message());
    return 1;
  }
  auditCommand(db, {"CLI backup recovery-key", "", "", "ok"});
  printLine(system::FormatRecoveryKey(*key));
  printLine("Store this somewhere safe and separate from the server and its backups.");
  return 0;
}

}  // namespace

int cliBackup(database::DB& db, std::span<const std::string> args) {
  const std::string command = args.empty() ? std::string() : args[0];
  if (command == "recovery-key") return recoveryKey(db);
  if (command != "run" && command != "list" && command != "restore") {
    printUsage(kBackupUsage);
    return 2;
  }
  BackupOptions options;
  FlagSet flags;
  bindFlags(flags, options);
  if (auto parsed = flags.parse(args.subspan(1)); !parsed) {
    if (parsed.error().message() != FlagSet::kHelpRequested) printUsage(parsed.error().message() + "\n");
    printUsage("Usage of backup:\n" + flags.defaults());
    return 2;
  }
  auto destination = database::BackupStore(db).FindDestinationID(options.destination);
  if (!destination) {
    printError(destination.error().message());
    return 1;
  }
  const std::optional<std::string>& found = *destination;
  if (!found) {
    printError(fmt::format("destination not found: {}", options.destination));
    return 1;
  }
  const std::string destinationId = *found;
  if (command == "run") return run(db, destinationId, options);
  if (command == "restore") auditCommand(db, {"CLI backup restore", "account", options.account, "error"});
  printError(kNotBuilt);
  return 1;
}

}  // namespace korvel::cli
