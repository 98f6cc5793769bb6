/*
 * Clears up at start-up after a process that died mid-run: open database rows are closed, then
 * leftover dump files, builds, restore copies and dump loaders are removed. The steps don't depend
 * on each other, so a failed row update is only logged and the next step still runs.
 */
#include "backup/open_runs.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "backup/archive.h"
#include "backup/archive_restore.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/backup_store.h"
#include "database/snapshot_store.h"
#include "system/mariadb.h"

namespace korvel::backup {
namespace {

// "dump-*.sql" in the data directory's scratch folder.
void removeDumpFiles() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::path(config::dataDir()) / "tmp";
  // The error_code overloads keep a missing or unreadable scratch folder from throwing; an error
  // ends the walk, so files not yet reached stay.
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 9 && name.starts_with("dump-") && name.ends_with(".sql")) {
      // unlink, not remove: a folder of that name is not ours to delete.
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace

void MarkInterruptedBackups(database::DB& db) {
  database::BackupStore backups(db);
  if (auto marked = backups.FailInterruptedBackupRuns(); !marked) {
    log::printf("Warning: marking interrupted backups failed: {}", marked.error().message());
  }
  removeDumpFiles();
  RemoveStaleBackupBuilds();
  RemoveStaleRestoreCopies();
  system::DropStaleDumpLoaders();
  if (auto marked = database::SnapshotStore(db).FailInterruptedSnapshotRuns(database::now()); !marked) {
    log::printf("Warning: marking interrupted snapshot runs failed: {}", marked.error().message());
  }
}

}  // namespace korvel::backup
