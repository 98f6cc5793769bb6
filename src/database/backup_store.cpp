/*
 * Stores backup destinations, the jobs that use them and a log row for each run. Shared column
 * lists and row readers keep the single and list reads of destinations and jobs alike. A run's log
 * starts in InsertLog as "running", may be changed by ProgressLog while it has that status, and is
 * closed by FinishLog. StopSchedulesOfTestRestore and FailInterruptedBackupRuns act on whole
 * tables, not on one id, so they belong before any backup is started. Next run times are written
 * only through SetJobNextRun, apart from the restore case that clears them.
 */
#include "database/backup_store.h"

namespace korvel::database {

// Both columns are read as optional, so a NULL id or schedule reaches the caller as nothing and
// stays distinct from an empty text.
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

// Snapshot schedules keep their row and are only switched off, while jobs lose their schedule
// text, which cannot be recovered from this table afterwards. The two updates are not in one
// transaction: if the second fails, the first stays in force.
Result<void> BackupStore::StopSchedulesOfTestRestore() {
  TRY(db_.exec("UPDATE snapshot_schedules SET enabled = 0"));
  TRY(db_.exec("UPDATE backup_jobs SET schedule = '', next_run = NULL"));
  return {};
}

// Takes every "running" row for a leftover, so it must run before this process starts a backup, or
// that run would be marked failed too. COALESCE is needed because joining text to NULL in SQL
// gives NULL and would lose the whole message; the last progress text stays behind the prefix.
Result<void> BackupStore::FailInterruptedBackupRuns() {
  TRY(
      db_.exec("UPDATE backup_logs SET status = 'failed', "
               "log_message = 'Interrupted: the panel restarted during this backup. ' || COALESCE(log_message, '') "
               "WHERE status = 'running'"));
  return {};
}

}  // namespace korvel::database

namespace korvel::database {
namespace {

// Only the columns; callers add SELECT and FROM. A NULL kind or auth reads as "sftp" or
// "password". The stored password is included, so every BackupDestinationRow read here carries it.
constexpr std::string_view kBackupDestinationColumns =
    "id, name, host, port, username, password, remote_path, COALESCE(host_key, '') AS host_key, "
    "COALESCE(kind, 'sftp') AS kind, COALESCE(auth, 'password') AS auth, created_at";

BackupDestinationRow backupDestinationFromRow(const Row& row) {
  return {.ID = row.text("id"),
          .Name = row.text("name"),
          .Host = row.text("host"),
          .Port = row.int64("port"),
          .Username = row.text("username"),
          .Password = row.text("password"),
          .RemotePath = row.text("remote_path"),
          .HostKey = row.text("host_key"),
          .Kind = row.text("kind"),
          .Auth = row.text("auth"),
          .CreatedAt = row.time("created_at")};
}

std::optional<BackupDestinationRow> backupDestinationFromOptRow(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return backupDestinationFromRow(*row);
}

// Unlike the destination list, this one ends with its FROM clause, so callers can add only WHERE
// or ORDER BY. The left join keeps jobs whose destination is empty or gone, with "" as its name.
// The table prefixes are needed because both tables have an id and a name.
constexpr std::string_view kBackupJobColumns =
    "j.id, j.name, COALESCE(j.account_id, '') AS account_id, COALESCE(j.destination_id, '') AS destination_id, "
    "COALESCE(d.name, '') AS destination_name, j.directory, j.schedule, j.db_include, j.retention_count, "
    "j.next_run, j.created_at FROM backup_jobs j LEFT JOIN backup_destinations d ON d.id = j.destination_id";

// NextRun stays optional because next_run can be NULL, as it is after StopSchedulesOfTestRestore.
BackupJobRow backupJobFromRow(const Row& row) {
  return {.ID = row.text("id"),
          .Name = row.text("name"),
          .AccountID = row.text("account_id"),
          .DestinationID = row.text("destination_id"),
          .DestinationName = row.text("destination_name"),
          .Directory = row.text("directory"),
          .Schedule = row.text("schedule"),
          .DBInclude = row.int64("db_include"),
          .RetentionCount = row.int64("retention_count"),
          .NextRun = row.optText("next_run"),
          .CreatedAt = row.optText("created_at")};
}

}  // namespace

Result<std::vector<BackupDestinationRow>> BackupStore::ListDestinations() {
  const std::vector<Row> rows = TRY(db_.query(std::string("SELECT ") + std::string(kBackupDestinationColumns) +
                                              " FROM backup_destinations ORDER BY name ASC"));
  std::vector<BackupDestinationRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(backupDestinationFromRow(row));
  return out;
}

Result<std::optional<BackupDestinationRow>> BackupStore::Destination(std::string_view id) {
  return backupDestinationFromOptRow(TRY(db_.queryRow(
      std::string("SELECT ") + std::string(kBackupDestinationColumns) + " FROM backup_destinations WHERE id = ?", id)));
}

// The filter repeats the default of kBackupDestinationColumns, so a row with a NULL kind is found
// here and also reads as "sftp".
Result<std::optional<BackupDestinationRow>> BackupStore::OldestSFTPDestination() {
  return backupDestinationFromOptRow(TRY(db_.queryRow(std::string("SELECT ") + std::string(kBackupDestinationColumns) +
                                                      " FROM backup_destinations WHERE COALESCE(kind, 'sftp') = 'sftp' "
                                                      "ORDER BY created_at ASC LIMIT 1")));
}

// Looks at destinations of every kind, so its answer can differ from that of
// OldestSFTPDestination.
Result<std::optional<std::string>> BackupStore::OldestDestinationID() {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT id FROM backup_destinations ORDER BY created_at ASC LIMIT 1"));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

// d.CreatedAt is not written; the creation time, by which the two "oldest" queries sort, is left
// to the table.
Result<void> BackupStore::InsertDestination(const BackupDestinationRow& d) {
  TRY(db_.exec(
      "INSERT INTO backup_destinations (id, name, host, port, username, password, remote_path, host_key, kind, auth) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      d.ID, d.Name, d.Host, d.Port, d.Username, d.Password, d.RemotePath, d.HostKey, d.Kind, d.Auth));
  return {};
}

// Without newPassword the stored password stays and d.Password is ignored, so a caller need not
// know the old one. The host key is overwritten either way: an empty d.HostKey removes the pin and
// lets PinHostKey set a new one.
Result<void> BackupStore::UpdateDestination(const BackupDestinationRow& d, bool newPassword) {
  if (newPassword) {
    TRY(db_.exec(
        "UPDATE backup_destinations SET name = ?, host = ?, port = ?, username = ?, password = ?, remote_path = ?, "
        "host_key = ?, kind = ?, auth = ? WHERE id = ?",
        d.Name, d.Host, d.Port, d.Username, d.Password, d.RemotePath, d.HostKey, d.Kind, d.Auth, d.ID));
  } else {
    TRY(db_.exec(
        "UPDATE backup_destinations SET name = ?, host = ?, port = ?, username = ?, remote_path = ?, host_key = ?, "
        "kind = ?, auth = ? WHERE id = ?",
        d.Name, d.Host, d.Port, d.Username, d.RemotePath, d.HostKey, d.Kind, d.Auth, d.ID));
  }
  return {};
}

// Only the first fingerprint is kept. The test for an empty key is part of the update, so a later
// call cannot replace a pinned key; it changes no row and still returns success, which means the
// result does not tell whether the key was stored.
Result<void> BackupStore::PinHostKey(std::string_view id, std::string_view fingerprint) {
  TRY(db_.exec("UPDATE backup_destinations SET host_key = ? WHERE id = ? AND COALESCE(host_key, '') = ''", fingerprint,
               id));
  return {};
}

// Adds jobs and snapshot schedules: two jobs and one schedule give 3. DeleteDestination does not
// consult this count, so a caller that wants to keep a used destination has to ask first.
Result<std::int64_t> BackupStore::CountDestinationUsers(std::string_view id) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT (SELECT COUNT(*) FROM backup_jobs WHERE destination_id = ?) + "
                       "(SELECT COUNT(*) FROM snapshot_schedules WHERE destination_id = ?) AS users",
                       id, id));
  return row ? row->int64("users") : 0;
}

Result<void> BackupStore::DeleteDestination(std::string_view id) {
  TRY(db_.exec("DELETE FROM backup_destinations WHERE id = ?", id));
  return {};
}

// No accountID lists the jobs of all accounts, whereas an empty string is a real filter and finds
// only jobs stored with an empty account_id.
Result<std::vector<BackupJobRow>> BackupStore::ListJobs(const std::optional<std::string>& accountID) {
  const std::string select = std::string("SELECT ") + std::string(kBackupJobColumns);
  const std::vector<Row> rows = accountID
                                    ? TRY(db_.query(select + " WHERE j.account_id = ? ORDER BY j.name ASC", *accountID))
                                    : TRY(db_.query(select + " ORDER BY j.name ASC"));
  std::vector<BackupJobRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(backupJobFromRow(row));
  return out;
}

Result<std::optional<BackupJobRow>> BackupStore::Job(std::string_view id) {
  const std::optional<Row> row =
      TRY(db_.queryRow(std::string("SELECT ") + std::string(kBackupJobColumns) + " WHERE j.id = ?", id));
  if (!row) return std::optional<BackupJobRow>();
  return std::optional<BackupJobRow>(backupJobFromRow(*row));
}

Result<bool> BackupStore::JobExists(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM backup_jobs WHERE id = ?", id));
  return row && row->int64("n") > 0;
}

// NextRun, CreatedAt and DestinationName of j are not stored: the first is set by SetJobNextRun,
// and the name comes from the join when the job is read.
Result<void> BackupStore::InsertJob(const BackupJobRow& j) {
  TRY(
      db_.exec("INSERT INTO backup_jobs (id, name, account_id, destination_id, directory, schedule, db_include, "
               "retention_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               j.ID, j.Name, j.AccountID, j.DestinationID, j.Directory, j.Schedule, j.DBInclude, j.RetentionCount));
  return {};
}

// next_run is left as it was, so after a change of schedule the old time stands until
// SetJobNextRun is called. An unknown id changes nothing and is not reported.
Result<void> BackupStore::UpdateJob(const BackupJobRow& j) {
  TRY(
      db_.exec("UPDATE backup_jobs SET name = ?, account_id = ?, destination_id = ?, directory = ?, schedule = ?, "
               "db_include = ?, retention_count = ? WHERE id = ?",
               j.Name, j.AccountID, j.DestinationID, j.Directory, j.Schedule, j.DBInclude, j.RetentionCount, j.ID));
  return {};
}

Result<void> BackupStore::DeleteJob(std::string_view id) {
  TRY(db_.exec("DELETE FROM backup_jobs WHERE id = ?", id));
  return {};
}

Result<void> BackupStore::SetJobNextRun(std::string_view id, std::string_view stamp) {
  TRY(db_.exec("UPDATE backup_jobs SET next_run = ? WHERE id = ?", stamp, id));
  return {};
}

// ListLogs sorts by this stamp, so all runs need stamps in one format whose order is also the
// order in time.
Result<void> BackupStore::InsertLog(std::string_view id, std::string_view jobID, std::string_view stamp) {
  TRY(
      db_.exec("INSERT INTO backup_logs (id, job_id, timestamp, status, size_bytes, log_message) "
               "VALUES (?, ?, ?, 'running', 0, ?)",
               id, jobID, stamp, "Starting\u2026"));
  return {};
}

// The status test makes a late progress report harmless: once FinishLog has stored the final
// status, the update matches no row and the closing message stays.
Result<void> BackupStore::ProgressLog(std::string_view id, std::int64_t size, std::string_view message) {
  TRY(db_.exec("UPDATE backup_logs SET size_bytes = ?, log_message = ? WHERE id = ? AND status = 'running'", size,
               message, id));
  return {};
}

// Has no status test, so it also overwrites a row that is already closed, and its message replaces
// the last progress text instead of adding to it.
Result<void> BackupStore::FinishLog(std::string_view id, std::string_view status, std::int64_t size,
                                    std::string_view message) {
  TRY(db_.exec("UPDATE backup_logs SET status = ?, size_bytes = ?, log_message = ? WHERE id = ?", status, size, message,
               id));
  return {};
}

// The left join keeps logs whose job no longer exists, with "" as the job name. SQLite reads a
// negative limit as no limit at all.
Result<std::vector<BackupLogRow>> BackupStore::ListLogs(std::int64_t limit) {
  const std::vector<Row> rows =
      TRY(db_.query("SELECT l.id, l.job_id, COALESCE(j.name, '') AS job_name, COALESCE(l.timestamp, '') AS timestamp, "
                    "l.status, COALESCE(l.size_bytes, 0) AS size_bytes, COALESCE(l.log_message, '') AS log_message "
                    "FROM backup_logs l LEFT JOIN backup_jobs j ON j.id = l.job_id ORDER BY l.timestamp DESC LIMIT ?",
                    limit));
  std::vector<BackupLogRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    out.push_back({.ID = row.text("id"),
                   .JobID = row.text("job_id"),
                   .JobName = row.text("job_name"),
                   .Timestamp = row.text("timestamp"),
                   .Status = row.text("status"),
                   .SizeBytes = row.int64("size_bytes"),
                   .Message = row.text("log_message")});
  }
  return out;
}

}  // namespace korvel::database
