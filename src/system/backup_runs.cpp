#include "system/backup_runs.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/paths.h"

namespace korvel::system {
namespace {

// "dump-*.sql" in the data directory's scratch folder.
void removeDumpFiles() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::path(config::dataDir()) / "tmp";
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
  (void)db.exec(
      "UPDATE backup_logs SET status = 'failed', "
      "log_message = 'Interrupted: the panel restarted during this backup. ' || COALESCE(log_message, '') "
      "WHERE status = 'running'");
  removeDumpFiles();
  (void)db.exec(
      "UPDATE snapshot_runs SET status = 'failed', finished_at = ?, "
      "message = 'Interrupted: the panel restarted during this run. ' || message "
      "WHERE status = 'running' AND \"trigger\" != 'cli'",
      database::now());
}

}  // namespace korvel::system
