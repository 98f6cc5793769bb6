/*
 * Records the life of a snapshot run, maintains the index of saved snapshots and supplies the
 * schedules and accounts to work on. InsertRun writes a run as 'running'; FinishRun then stores
 * its outcome, or FailInterruptedSnapshotRuns closes it after a restart. The index is separate
 * state: no run method changes it, so callers have to use PutIndex and DeleteIndex themselves.
 */
#include "database/snapshot_store.h"

namespace korvel::database {

Result<void> SnapshotStore::InsertRun(std::string_view id, std::string_view scheduleId, std::string_view destinationId,
                                      std::string_view trigger, std::string_view target, TimePoint startedAt) {
  TRY(
      db_.exec("INSERT INTO snapshot_runs (id, schedule_id, destination_id, \"trigger\", target, started_at, status) "
               "VALUES (?, ?, ?, ?, ?, ?, 'running')",
               id, scheduleId, destinationId, trigger, target, startedAt));
  return {};
}

Result<void> SnapshotStore::FinishRun(std::string_view id, std::string_view scheduleId, TimePoint finishedAt,
                                      std::string_view status, std::string_view message, std::int64_t newBytes) {
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    TRY(exec(tx, "UPDATE snapshot_runs SET finished_at = ?, status = ?, message = ?, new_bytes = ? WHERE id = ?",
             finishedAt, status, message, newBytes, id));
    // A run without a schedule comes with an empty scheduleId. For the others, last_run receives
    // the finish time, not the start.
    if (!scheduleId.empty()) {
      TRY(exec(tx, "UPDATE snapshot_schedules SET last_run = ?, last_status = ? WHERE id = ?", finishedAt, status,
               scheduleId));
    }
    return {};
  });
}

Result<std::optional<std::string>> SnapshotStore::LatestIndexedAccountSnapshot(std::string_view destinationId,
                                                                               std::string_view username) {
  // The highest snap_id is the newest snapshot only because the ids sort by time; created_at is
  // not consulted.
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT snap_id FROM snapshot_index WHERE destination_id = ? AND kind = 'account' "
                       "AND username = ? ORDER BY snap_id DESC LIMIT 1",
                       destinationId, username));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("snap_id"));
}

std::pair<std::string, std::string> SnapshotStore::SnapshotRunOutcome(std::string_view runId) {
  auto read = db_.queryRow("SELECT status, message FROM snapshot_runs WHERE id = ?", runId);
  // A failed query and an unknown run both give two empty strings, so the caller cannot tell them
  // apart.
  if (!read) return {};
  const std::optional<Row>& row = *read;
  if (!row) return {};
  return {row->text("status"), row->text("message")};
}

// Has to be called before this process starts runs of its own: apart from the trigger it matches
// on status alone, and would mark a live run failed as well. In SQL, joining text to NULL gives
// NULL, so the prefix relies on message not being NULL.
Result<void> SnapshotStore::FailInterruptedSnapshotRuns(TimePoint finishedAt) {
  TRY(
      db_.exec("UPDATE snapshot_runs SET status = 'failed', finished_at = ?, "
               "message = 'Interrupted: the panel restarted during this run. ' || message "
               "WHERE status = 'running' AND \"trigger\" != 'cli'",
               finishedAt));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> SnapshotStore::EnabledSchedules() {
  const std::vector<Row> rows = TRY(db_.query("SELECT id, schedule FROM snapshot_schedules WHERE enabled = 1"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const Row& row : rows) {
    auto id = row.optText("id");
    auto schedule = row.optText("schedule");
    if (id && schedule) out.emplace_back(*id, *schedule);
  }
  return out;
}

Result<std::vector<std::string>> SnapshotStore::ActiveAccountIDs() {
  const std::vector<Row> rows = TRY(db_.query("SELECT id FROM accounts WHERE status = 'active' ORDER BY username"));
  std::vector<std::string> out;
  for (const Row& row : rows) {
    if (auto id = row.optText("id")) out.push_back(*id);
  }
  return out;
}

Result<std::optional<std::string>> SnapshotStore::AccountUsername(std::string_view accountId) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT username FROM accounts WHERE id = ?", accountId));
  if (!row) return std::optional<std::string>();
  // An empty result can therefore mean either that there is no such account or that its username
  // gave no text.
  return row->optText("username");
}

Result<void> SnapshotStore::PutIndex(const SnapshotIndexRow& r) {
  // REPLACE deletes a row that conflicts on a unique key and inserts a new one, so a column left
  // out of this list would fall back to its default, not keep its old value.
  TRY(db_.exec(
      "INSERT OR REPLACE INTO snapshot_index (destination_id, kind, username, snap_id, created_at, status, files, "
      "bytes, new_bytes, databases, problems) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.DestinationID, r.Kind, r.Username, r.SnapID, r.CreatedAt, r.Status, r.Files, r.Bytes, r.NewBytes, r.Databases,
      r.Problems));
  return {};
}

Result<void> SnapshotStore::DeleteIndex(std::string_view destinationId, std::string_view kind,
                                        std::string_view username, std::string_view snapId) {
  TRY(db_.exec("DELETE FROM snapshot_index WHERE destination_id = ? AND kind = ? AND username = ? AND snap_id = ?",
               destinationId, kind, username, snapId));
  return {};
}

}  // namespace korvel::database
