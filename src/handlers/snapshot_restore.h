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
#include "http/context.h"
#include "system/snapshot_manifest.h"
#include "system/snapshot_repo.h"

namespace korvel::handlers {

// Restore types of the restoration log for snapshot restores.
inline constexpr std::string_view kRestoreSnapshot = "snapshot";
inline constexpr std::string_view kRestoreClientSnapshot = "client_snapshot";

// The body of the restore routes; the command line fills the same record.
struct SnapshotRestoreRequest {
  std::string DestinationID{};
  std::string Username{};
  std::string SnapshotID{};
  bool Full = false;
  std::vector<std::string> Paths{};
  bool ToFolder = false;
  std::vector<std::string> Databases{};
  std::vector<std::string> DBUsers{};
  bool Cron = false;
  bool DNS = false;
};

// Binds the JSON body ("destinationId" and "snapshotId" required); the binder's message on failure.
Result<SnapshotRestoreRequest> bindSnapshotRestoreRequest(const http::Context& ctx);

// Receives each report of a restore: status, step and message.
using SnapshotProgress = std::function<void(std::string_view status, std::string_view step, std::string_view message)>;

// The repository of a destination opened for one restore under the destination's shared lock;
// release closes the store and lets the lock go.
struct OpenedSnapshotRepo {
  std::unique_ptr<system::Repo> repo;
  std::function<void()> release;
};
using SnapshotRepoOpener = std::function<Result<OpenedSnapshotRepo>(std::string_view destinationId)>;
// Takes the destination's lock shared, then opens its repository.
const SnapshotRepoOpener& realSnapshotRepoOpener();

// One database dump of the repository loaded into the MariaDB server under the given name,
// replacing its contents. Tests put a stand-in in.
using SnapshotDumpImporter = std::function<Result<void>(system::Repo& repo, std::string_view database,
                                                        const std::string& blob, std::int64_t size)>;
Result<void> importSnapshotDump(system::Repo& repo, std::string_view database, const std::string& blob,
                                std::int64_t size);

class SnapshotRestorer {
 public:
  SnapshotRestorer(database::DB& db, const config::Config& cfg, SnapshotRepoOpener opener = realSnapshotRepoOpener(),
                   SnapshotDumpImporter importer = importSnapshotDump)
      : db_(db), cfg_(cfg), opener_(std::move(opener)), importer_(std::move(importer)) {}

  // The whole restore; reports go to progress only (the request is not checked again here).
  void restoreAccountSnapshot(const SnapshotProgress& progress, const SnapshotRestoreRequest& request);

  // Writes the nodes below the destination folder as the account's user; the problem lines.
  std::vector<std::string> snapRestoreFiles(system::Repo& repo, std::string_view username,
                                            const std::string& destination, std::vector<system::Node> nodes);
  // Imports the manifest's dumps (all, or those named) that belong to the account; the problem lines.
  std::vector<std::string> snapRestoreDatabases(system::Repo& repo, const system::Manifest& manifest,
                                                std::string_view username, const std::vector<std::string>* names);

 private:
  database::DB& db_;
  const config::Config& cfg_;
  SnapshotRepoOpener opener_;
  SnapshotDumpImporter importer_;
};

// The restore routes' common part: checks the request (400 "Invalid username or snapshot",
// "Invalid path", "Nothing selected to restore"), starts the restore in a task of its own that
// reports into restoration_logs under a new id with the restore type and the username as target,
// and answers 200 {"message": "Restore started", "id"}.
Result<void> startSnapshotRestore(http::Context& ctx, database::DB& db, const config::Config& cfg,
                                  std::string_view restoreType, const SnapshotRestoreRequest& request);

// A restore problem list cut to its first `cap` lines followed by "… and N more".
std::vector<std::string> capSnapshotProblems(std::vector<std::string> problems, std::size_t cap);

struct RouteGroups;
struct Deps;
// GET /api/my-backups, /my-backups/browse, /my-backups/download, /my-backups/restore-status and
// POST /my-backups/restore.
void registerClientBackupRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
