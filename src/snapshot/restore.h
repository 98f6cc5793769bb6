// Restoring one hosting account from one of its snapshots: in full (the account recreated with
// the snapshot's files and databases) or in part (chosen paths over the home or into a side
// folder, chosen databases, database users, the crontab and the DNS records). Files are written
// as the account's user while the next contents are fetched from the repository ahead of the
// writer. The clients' routes over their own snapshots live here too.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"

namespace korvel::snapshot {

// Restore types of the restoration log for snapshot restores.
inline constexpr std::string_view kRestoreSnapshot = "snapshot";
inline constexpr std::string_view kRestoreClientSnapshot = "client_snapshot";

// The body of the restore routes; the command line fills the same record.
struct SnapshotRestoreRequest {
  std::string DestinationID{};
  std::string Username{};
  // The account's id when the caller read it with the name (a client's own restore); empty: the
  // restore looks the name up.
  std::string AccountID{};
  std::string SnapshotID{};
  bool Full = false;
  std::vector<std::string> Paths{};
  bool ToFolder = false;
  std::vector<std::string> Databases{};
  std::vector<std::string> DBUsers{};
  bool Cron = false;
  bool DNS = false;
};

// Receives each report of a restore: status, step and message.
using SnapshotProgress = std::function<void(std::string_view status, std::string_view step, std::string_view message)>;

// The repository of a destination opened for one restore under the destination's shared lock;
// release closes the store and lets the lock go.
struct OpenedSnapshotRepo {
  std::unique_ptr<snapshot::Repo> repo;
  std::function<void()> release;
};
using SnapshotRepoOpener = std::function<Result<OpenedSnapshotRepo>(std::string_view destinationId)>;
// Takes the destination's lock shared, then opens its repository.
SnapshotRepoOpener realSnapshotRepoOpener(database::DB& db);

// One database dump of the repository loaded into the MariaDB server under the given name,
// replacing its contents. Tests put a stand-in in.
using SnapshotDumpImporter = std::function<Result<void>(snapshot::Repo& repo, std::string_view database,
                                                        const std::string& blob, std::int64_t size)>;
Result<void> importSnapshotDump(snapshot::Repo& repo, std::string_view database, const std::string& blob,
                                std::int64_t size);

class SnapshotRestorer {
 public:
  SnapshotRestorer(database::DB& db, const config::Config& cfg)
      : SnapshotRestorer(db, cfg, realSnapshotRepoOpener(db), importSnapshotDump) {}
  SnapshotRestorer(database::DB& db, const config::Config& cfg, SnapshotRepoOpener opener,
                   SnapshotDumpImporter importer)
      : db_(db), cfg_(cfg), opener_(std::move(opener)), importer_(std::move(importer)) {}

  // The whole restore; reports go to progress only (the request is not checked again here).
  void restoreAccountSnapshot(const SnapshotProgress& progress, const SnapshotRestoreRequest& request);

  // Writes the nodes below the destination folder as the account's user; the problem lines.
  std::vector<std::string> snapRestoreFiles(snapshot::Repo& repo, std::string_view username,
                                            const std::string& destination, std::vector<snapshot::Node> nodes);
  // Imports the manifest's dumps (all, or those named) that belong to the account; the problem lines.
  std::vector<std::string> snapRestoreDatabases(snapshot::Repo& repo, const snapshot::Manifest& manifest,
                                                std::string_view username, const std::vector<std::string>* names,
                                                const std::vector<std::string>& accounts);

 private:
  database::DB& db_;
  const config::Config& cfg_;
  SnapshotRepoOpener opener_;
  SnapshotDumpImporter importer_;
};

// Checks the request (bad input "Invalid username or snapshot", "Invalid path", "Nothing selected
// to restore") and starts the restore in a task of its own that reports into restoration_logs
// under a new id with the restore type and the username as target; the id.
Result<std::string> StartSnapshotRestore(database::DB& db, const config::Config& cfg, std::string_view restoreType,
                                         const SnapshotRestoreRequest& request);

// What the file nodes state they hold (all a restore of them may write, since a blob never gives
// more than its recorded size).
std::uint64_t snapshotFileBytes(const std::vector<snapshot::Node>& nodes);

// A restore problem list cut to its first `cap` lines followed by "… and N more".
std::vector<std::string> capSnapshotProblems(std::vector<std::string> problems, std::size_t cap);

}  // namespace korvel::snapshot
