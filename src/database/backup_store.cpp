#include "database/backup_store.h"

namespace korvel::database {

Result<std::vector<BackupJobSchedule>> BackupStore::ListJobSchedules() {
  const std::vector<Row> rows = TRY(db_.query("SELECT id, schedule FROM backup_jobs"));
  std::vector<BackupJobSchedule> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back({.ID = row.optText("id"), .Schedule = row.optText("schedule")});
  return out;
}

Result<std::optional<std::string>> BackupStore::FindDestinationID(std::string_view idOrName) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT id FROM backup_destinations WHERE id = ? OR name = ?", idOrName, idOrName));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

Result<void> BackupStore::FailInterruptedBackupRuns() {
  TRY(
      db_.exec("UPDATE backup_logs SET status = 'failed', "
               "log_message = 'Interrupted: the panel restarted during this backup. ' || COALESCE(log_message, '') "
               "WHERE status = 'running'"));
  return {};
}

Result<void> BackupStore::FailInterruptedSnapshotRuns(TimePoint finishedAt) {
  TRY(
      db_.exec("UPDATE snapshot_runs SET status = 'failed', finished_at = ?, "
               "message = 'Interrupted: the panel restarted during this run. ' || message "
               "WHERE status = 'running' AND \"trigger\" != 'cli'",
               finishedAt));
  return {};
}

}  // namespace korvel::database
