/*
 * Lists, reads and saves the snapshot schedules, and lists past runs together with the name of the
 * schedule behind them. List and Get share one column list and one converter, so both give the
 * same entry for the same row. Saving does not touch last_run and last_status:
 * SnapshotStore::FinishRun writes those when a scheduled run ends, and the values an entry carries
 * for them are ignored here.
 */
#include "database/snapshot_schedule_store.h"

namespace korvel::database {

namespace {

// Has no trailing space, so the ORDER BY and WHERE texts appended to it have to start with one.
constexpr std::string_view kScheduleColumns =
    "SELECT id, name, destination_id, accounts, schedule, include_server, keep_last, keep_daily, keep_weekly, "
    "keep_monthly, enabled, last_run, last_status FROM snapshot_schedules";

// Returns a Result because reading last_run can fail; storedTime is given the table name and the
// id to identify the row. The flags count as set only when the column holds exactly 1, which is
// what Update and Insert write for true.
Result<SnapshotScheduleEntry> scheduleFrom(const Row& row) {
  const std::string id = row.text("id");
  return SnapshotScheduleEntry{.ID = id,
                               .Name = row.text("name"),
                               .DestinationID = row.text("destination_id"),
                               .Accounts = row.text("accounts"),
                               .Schedule = row.text("schedule"),
                               .IncludeServer = row.int64("include_server") == 1,
                               .KeepLast = row.int64("keep_last"),
                               .KeepDaily = row.int64("keep_daily"),
                               .KeepWeekly = row.int64("keep_weekly"),
                               .KeepMonthly = row.int64("keep_monthly"),
                               .Enabled = row.int64("enabled") == 1,
                               .LastRun = TRY(storedTime(row, "last_run", "snapshot_schedules", id)),
                               .LastStatus = row.text("last_status")};
}

}  // namespace

Result<std::vector<SnapshotScheduleEntry>> SnapshotScheduleStore::List() {
  // The default BINARY collation compares bytes: upper-case names sort before lower-case ones.
  const std::vector<Row> rows = TRY(db_.query(std::string(kScheduleColumns) + " ORDER BY name"));
  std::vector<SnapshotScheduleEntry> out;
  out.reserve(rows.size());
  // The first row that fails to convert ends List with that row's error.
  for (const Row& row : rows) out.push_back(TRY(scheduleFrom(row)));
  return out;
}

Result<SnapshotScheduleEntry> SnapshotScheduleStore::Get(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow(std::string(kScheduleColumns) + " WHERE id = ?", id));
  if (!row) return notFound("snapshot schedule not found");
  return scheduleFrom(*row);
}

Result<void> SnapshotScheduleStore::Update(const SnapshotScheduleEntry& s) {
  // The id is bound last, for the WHERE clause; the other values follow the order of the SET list.
  TRY(db_.exec(
      "UPDATE snapshot_schedules SET name = ?, destination_id = ?, accounts = ?, schedule = ?, include_server = ?, "
      "keep_last = ?, keep_daily = ?, keep_weekly = ?, keep_monthly = ?, enabled = ? WHERE id = ?",
      s.Name, s.DestinationID, s.Accounts, s.Schedule, s.IncludeServer ? 1 : 0, s.KeepLast, s.KeepDaily, s.KeepWeekly,
      s.KeepMonthly, s.Enabled ? 1 : 0, s.ID));
  return {};
}

Result<void> SnapshotScheduleStore::Insert(const SnapshotScheduleEntry& s) {
  TRY(db_.exec(
      "INSERT INTO snapshot_schedules (id, name, destination_id, accounts, schedule, include_server, keep_last, "
      "keep_daily, keep_weekly, keep_monthly, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.ID, s.Name, s.DestinationID, s.Accounts, s.Schedule, s.IncludeServer ? 1 : 0, s.KeepLast, s.KeepDaily,
      s.KeepWeekly, s.KeepMonthly, s.Enabled ? 1 : 0));
  return {};
}

Result<void> SnapshotScheduleStore::Delete(std::string_view id) {
  TRY(db_.exec("DELETE FROM snapshot_schedules WHERE id = ?", id));
  return {};
}

// The LEFT JOIN keeps runs whose schedule is gone or was never set, and COALESCE gives them an
// empty name; an inner join would drop them. TRIGGER is an SQL keyword, hence the quotes and the
// run_trigger alias. SQLite treats a negative limit as no limit.
Result<std::vector<SnapshotRunListRow>> SnapshotScheduleStore::ListRuns(std::int64_t limit) {
  const std::vector<Row> rows =
      TRY(db_.query("SELECT r.id, r.schedule_id, COALESCE(s.name, '') AS schedule_name, r.destination_id, "
                    "r.\"trigger\" AS run_trigger, r.target, r.started_at, r.finished_at, r.status, r.message, "
                    "r.new_bytes FROM snapshot_runs r LEFT JOIN snapshot_schedules s ON s.id = r.schedule_id "
                    "ORDER BY r.started_at DESC LIMIT ?",
                    limit));
  std::vector<SnapshotRunListRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    const std::string id = row.text("id");
    out.push_back({.ID = id,
                   .ScheduleID = row.text("schedule_id"),
                   .ScheduleName = row.text("schedule_name"),
                   .DestinationID = row.text("destination_id"),
                   .Trigger = row.text("run_trigger"),
                   .Target = row.text("target"),
                   .StartedAt = TRY(storedTime(row, "started_at", "snapshot_runs", id)),
                   .FinishedAt = TRY(storedTime(row, "finished_at", "snapshot_runs", id)),
                   .Status = row.text("status"),
                   .Message = row.text("message"),
                   .NewBytes = row.int64("new_bytes")});
  }
  return out;
}

}  // namespace korvel::database
