/*
 * Runs the backup subcommands and turns their outcome into printed lines and an exit status. The
 * recovery key needs neither flags nor a destination, so it is handled first; the other
 * subcommands share one set of flags and have their destination resolved from a name or id to an
 * id before they start. Runs and restores are audited with their result, listings are not. A
 * restore of "latest" relies on the index that a listing refreshes.
 */
#include "cli/cli_backup.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/stream.h"
#include "cli/cli_audit.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/snapshot_commands.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/snapshot_store.h"
#include "snapshot/repo.h"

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

// One struct serves run, list and restore, so a flag that belongs to another subcommand is
// accepted and has no effect. The comma lists stay raw text here and are split where they are
// used.
struct BackupCliOptions {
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

// The flag set is given the addresses of these fields, so options must stay in place until the
// flags have been parsed.
void bindBackupFlags(FlagSet& flags, BackupCliOptions& options) {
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

}  // namespace

// Cuts the text at each comma and trims the piece before it. " a, ,b" gives "a" and "b": the
// middle piece is blank and is dropped. Empty text gives an empty list, which callers take to mean
// that nothing was named.
std::vector<std::string> splitBackupList(std::string_view text) {
  std::vector<std::string> names;
  // isspace is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, comma is npos and substr takes all that is left; that last piece is added
    // before the loop returns.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) return names;
    // After a trailing comma this leaves an empty view, so the next round finds no comma, adds
    // nothing and returns.
    text.remove_prefix(comma + 1);
  }
}

namespace {

int backupRun(database::DB& db, const std::string& destinationId, const BackupCliOptions& options) {
  const std::vector<std::string> names = splitBackupList(options.accounts);
  database::AccountStore accounts(db);
  std::vector<std::string> ids;
  ids.reserve(names.size());
  // Every name is resolved before the run starts, so one unknown account ends the command with
  // nothing backed up. A lookup that fails and a name that is not found both leave id empty.
  for (const std::string& name : names) {
    auto found = accounts.FindIDByUsername(name);
    const std::optional<std::string> id = found ? *found : std::nullopt;
    if (!id) {
      printError(fmt::format("account not found: {}", name));
      return 1;
    }
    ids.push_back(*id);
  }
  // Tests the split names rather than the raw flag: --accounts "," names nobody and gets the
  // usage. --server alone is enough, with no accounts.
  if (!options.all && names.empty() && !options.server) {
    printUsage(kBackupUsage);
    return 2;
  }
  const cli::SnapshotCLIRun result = cli::RunSnapshotsCLI(db, destinationId, ids, options.all, options.server);
  printLine(result.text);
  auditCommand(db, {"CLI backup run", "destination", destinationId, result.error ? "error" : "ok"});
  return result.error ? 1 : 0;
}

// Restores from an account snapshot; "latest" is the newest one the destination's index knows of,
// which only a listing refreshes.
int backupRestore(database::DB& db, const config::Config& cfg, const std::string& destinationId,
                  const BackupCliOptions& options) {
  // A given snapshot id is used unchanged; only the word "latest", which is also the default, is
  // looked up in the index.
  std::string snapshot = options.snapshot;
  if (snapshot == "latest") {
    auto latest = database::SnapshotStore(db).LatestIndexedAccountSnapshot(destinationId, options.account);
    if (!latest) {
      printError(latest.error().message());
      return 1;
    }
    // The outer result tells whether the query worked, the inner optional whether the index holds
    // a snapshot for this account. An empty one ends the command before any restore or audit
    // entry.
    const std::optional<std::string>& newest = *latest;
    if (!newest) {
      printError(fmt::format("no snapshot of {} (run korvel backup list first to refresh)", options.account));
      return 1;
    }
    snapshot = *newest;
  }
  // Designated initializers must follow the order in which the struct declares its fields. DNS is
  // always false here, as no flag sets it.
  const snapshot::SnapshotRestoreRequest request{.DestinationID = destinationId,
                                                 .Username = options.account,
                                                 .SnapshotID = snapshot,
                                                 .Full = options.full,
                                                 .Paths = splitBackupList(options.paths),
                                                 .ToFolder = options.toFolder,
                                                 .Databases = splitBackupList(options.databases),
                                                 .DBUsers = splitBackupList(options.dbUsers),
                                                 .Cron = options.cron,
                                                 .DNS = false};
  const Result<void> restored = cli::RestoreSnapshotCLI(
      db, cfg, [](std::string_view line) { printLine(line); }, request);
  auditCommand(db, {"CLI backup restore", "account", options.account, restored ? "ok" : "error"});
  return restored ? 0 : 1;
}

// Lists the destination's snapshots after refreshing its index from the repository, so that a
// later "latest" sees what is there.
int backupList(database::DB& db, const std::string& destinationId) {
  // For "a\nb\n" the view passed to printLine is "a\nb". Empty text is skipped, as it would print
  // a blank line.
  const Result<std::string> text = cli::ListSnapshotsCLI(db, destinationId);
  if (!text) {
    printError(text.error().message());
    return 1;
  }
  // The lines carry their own line ends; printLine adds the last one.
  if (!text->empty()) printLine(std::string_view(*text).substr(0, text->size() - 1));
  return 0;
}

// The recovery key is the backup key itself, in the text form an administrator can keep on
// paper or in a password manager.
int backupRecoveryKey(database::DB& db) {
  auto key = backup::BackupKey();
  if (!key) {
    printError(key.error().message());
    return 1;
  }
  // Audited once the key has been read and before it is shown; a key that cannot be read leaves no
  // entry.
  auditCommand(db, {"CLI backup recovery-key", "", "", "ok"});
  printLine(snapshot::FormatRecoveryKey(*key));
  printLine("Store this somewhere safe and separate from the server and its backups.");
  return 0;
}

}  // namespace

int cliBackup(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  const std::string command = args.empty() ? std::string() : args[0];
  if (command == "recovery-key") return backupRecoveryKey(db);
  // Rejects unknown and absent subcommands before the flags are parsed. Past this point args has
  // at least one element, which subspan(1) requires.
  if (command != "run" && command != "list" && command != "restore") {
    printUsage(kBackupUsage);
    return 2;
  }
  BackupCliOptions options;
  FlagSet flags;
  bindBackupFlags(flags, options);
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
  // A failed query has been reported above; an empty optional means that the query worked but no
  // destination matches.
  const std::optional<std::string>& found = *destination;
  if (!found) {
    printError(fmt::format("destination not found: {}", options.destination));
    return 1;
  }
  const std::string destinationId = *found;
  if (command == "run") return backupRun(db, destinationId, options);
  if (command == "restore") return backupRestore(db, cfg, destinationId, options);
  return backupList(db, destinationId);
}

}  // namespace korvel::cli
