// The snapshot schedules (snapshot_schedules) as their API lists and saves them, and the runs
// list (snapshot_runs with the name of each run's schedule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// One snapshot_schedules row. Accounts is "all" or account ids joined by ",".
struct SnapshotScheduleEntry {
  std::string ID;
  std::string Name;
  std::string DestinationID;
  std::string Accounts = "all";
  std::string Schedule;
  bool IncludeServer = false;
  std::int64_t KeepLast = 0;
  std::int64_t KeepDaily = 0;
  std::int64_t KeepWeekly = 0;
  std::int64_t KeepMonthly = 0;
  bool Enabled = false;
  std::optional<TimePoint> LastRun;
  std::string LastStatus;
};

// One snapshot_runs row with its schedule's name (empty when it has none or it was deleted).
struct SnapshotRunListRow {
  std::string ID;
  std::string ScheduleID;
  std::string ScheduleName;
  std::string DestinationID;
  std::string Trigger;
  std::string Target;
  std::optional<TimePoint> StartedAt;
  std::optional<TimePoint> FinishedAt;
  std::string Status;
  std::string Message;
  std::int64_t NewBytes = 0;
};

class SnapshotScheduleStore {
 public:
  explicit SnapshotScheduleStore(DB& db) : db_(db) {}

  // Every schedule ordered by name in byte order; a row that cannot be read is left out.
  Result<std::vector<SnapshotScheduleEntry>> List();
  // NotFound "snapshot schedule not found" when there is no such row.
  Result<SnapshotScheduleEntry> Get(std::string_view id);
  // Writes every column from name to enabled of the row with the schedule's id; a missing row is
  // no error (nothing changes).
  Result<void> Update(const SnapshotScheduleEntry& s);
  // Inserts the schedule with last_run NULL and last_status empty.
  Result<void> Insert(const SnapshotScheduleEntry& s);
  Result<void> Delete(std::string_view id);

  // The newest runs by start time, at most `limit`; a row that cannot be read is left out.
  Result<std::vector<SnapshotRunListRow>> ListRuns(std::int64_t limit);

 private:
  DB& db_;
};

}  // namespace korvel::database
