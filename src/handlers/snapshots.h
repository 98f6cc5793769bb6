// Snapshots for administrators: the snapshots held at each destination (answered from the index
// cache, rebuilt on request), browsing and downloading the files of an account snapshot,
// restores, deletion and the cleanup of unreferenced data, the recovery key and the panel's SSH
// key, manual runs and their history, and the snapshot schedules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "database/snapshot_index_store.h"
#include "http/context.h"
#include "snapshot/engine.h"
#include "snapshot/index.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"
#include "snapshot/restore.h"

namespace korvel::handlers {

// An account snapshot's manifest loaded for one request, with its repository open under the
// destination's shared lock. finish() closes the store and lets the lock go; it runs at the
// latest when this is destroyed, so the holder decides how long the lock lasts (a download keeps
// it until its last byte).
struct LoadedSnapshot {
  std::optional<snapshot::DestHold> hold;
  std::unique_ptr<snapshot::Repo> repo;
  snapshot::Manifest manifest;

  LoadedSnapshot() = default;
  LoadedSnapshot(LoadedSnapshot&&) noexcept = default;
  LoadedSnapshot& operator=(LoadedSnapshot&&) noexcept = delete;
  LoadedSnapshot(const LoadedSnapshot&) = delete;
  LoadedSnapshot& operator=(const LoadedSnapshot&) = delete;
  ~LoadedSnapshot() { finish(); }
  void finish() {
    if (repo) {
      snapshot::closeRepo(*repo);
      repo.reset();
    }
    if (hold) hold->release();
  }
};

class SnapshotHandler {
 public:
  SnapshotHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /admin/snapshots?destinationId=&refresh=1&username=
  Result<void> List(http::Context& ctx);
  // GET /admin/snapshots/ssh-key
  Result<void> SSHPublicKey(http::Context& ctx);
  // GET /admin/snapshots/recovery-key (fresh authentication)
  Result<void> RecoveryKey(http::Context& ctx);
  // POST /admin/snapshots/run: starts the run in a task of its own, answers its id at once.
  Result<void> Run(http::Context& ctx);
  // GET /admin/snapshots/runs: the 100 newest.
  Result<void> Runs(http::Context& ctx);
  // GET /admin/snapshots/browse?username=&destinationId=&snapshotId=&path=
  Result<void> Browse(http::Context& ctx);
  // GET /admin/snapshots/download?username=&destinationId=&snapshotId=&path=
  Result<void> Download(http::Context& ctx);
  // POST /admin/snapshots/restore (fresh authentication)
  Result<void> Restore(http::Context& ctx);
  // POST /admin/snapshots/delete (fresh authentication)
  Result<void> Delete(http::Context& ctx);
  // POST /admin/snapshots/cleanup (fresh authentication)
  Result<void> Cleanup(http::Context& ctx);

  // GET /admin/snapshots/schedules
  Result<void> Schedules(http::Context& ctx);
  // POST /admin/snapshots/schedules and PUT /admin/snapshots/schedules/:id
  Result<void> SaveSchedule(http::Context& ctx);
  // DELETE /admin/snapshots/schedules/:id
  Result<void> DeleteSchedule(http::Context& ctx);
  // POST /admin/snapshots/schedules/:id/run
  Result<void> RunSchedule(http::Context& ctx);

  // Opens the destination's repository under its shared lock and loads one account manifest.
  Result<LoadedSnapshot> loadManifest(std::string_view destinationId, std::string_view username,
                                      std::string_view snapshotId);
  // The bodies of the browse and download routes for an account user name already checked; they
  // read destinationId, snapshotId and path from the query.
  Result<void> browse(http::Context& ctx, std::string_view username);
  Result<void> download(http::Context& ctx, std::string_view username);
  // Checks the request, starts the restore in a task and answers its id.
  Result<void> startRestore(http::Context& ctx, std::string_view restoreType,
                            const snapshot::SnapshotRestoreRequest& request);

 private:
  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<SnapshotHandler> NewSnapshotHandler(database::DB& db, const config::Config& cfg);

// One index row as the listings answer it.
nlohmann::ordered_json snapRowJson(const database::SnapshotIndexRow& row);

// The name a downloaded file is offered under: the part after the last "/", with control
// characters, double quotes and backslashes replaced by "_".
std::string snapshotDownloadName(std::string_view path);

// Binds the JSON body of the restore routes ("destinationId" and "snapshotId" required); the
// binder's message on failure.
Result<snapshot::SnapshotRestoreRequest> bindSnapshotRestoreRequest(const http::Context& ctx);
// The restore routes' common part: the restore checked and started, answered 200
// {"message": "Restore started", "id"}.
Result<void> startSnapshotRestore(http::Context& ctx, database::DB& db, const config::Config& cfg,
                                  std::string_view restoreType, const snapshot::SnapshotRestoreRequest& request);

struct RouteGroups;
struct Deps;
void registerSnapshotRoutes(RouteGroups& groups, Deps& deps);
// GET /api/my-backups, /my-backups/browse, /my-backups/download, /my-backups/restore-status and
// POST /my-backups/restore.
void registerClientBackupRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
