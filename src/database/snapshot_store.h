// The snapshot tables the engine writes: the runs (snapshot_runs), the schedules' due times and
// last outcomes (snapshot_schedules; the schedule record itself is snapshot_schedule_store's) and
// the index of saved snapshots (snapshot_index).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// One snapshot_index row.
struct SnapshotIndexRow {
  std::string DestinationID;
  std::string Kind;
  std::string Username;
  std::string SnapID;
  TimePoint CreatedAt{};
  std::string Status;
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  std::int64_t NewBytes = 0;
  std::int64_t Databases = 0;
  std::string Problems;
};

class SnapshotStore {
 public:
  explicit SnapshotStore(DB& db) : db_(db) {}

  Result<void> InsertRun(std::string_view id, std::string_view scheduleId, std::string_view destinationId,
                         std::string_view trigger, std::string_view target, TimePoint startedAt);
  // The run's outcome and, for a scheduled run, its schedule's last outcome are written together,
  // so nobody sees the run finished while the schedule still shows the one before.
  Result<void> FinishRun(std::string_view id, std::string_view scheduleId, TimePoint finishedAt,
                         std::string_view status, std::string_view message, std::int64_t newBytes);
  // The status and message of a snapshot run; both empty when the row cannot be read.
  std::pair<std::string, std::string> SnapshotRunOutcome(std::string_view runId);
  // Snapshot runs left "running" by a process that ended (but those the command line started,
  // which the service's start-up cannot tell from live ones) are marked failed, their messages
  // prefixed with why.
  Result<void> FailInterruptedSnapshotRuns(TimePoint finishedAt);

  // (id, cron expression) of every enabled schedule; rows that cannot be read are left out.
  Result<std::vector<std::pair<std::string, std::string>>> EnabledSchedules();

  // Ids of the active accounts by user name.
  Result<std::vector<std::string>> ActiveAccountIDs();
  Result<std::optional<std::string>> AccountUsername(std::string_view accountId);

  // The newest account snapshot of the user that the destination's snapshot index knows of;
  // nothing when the index holds none.
  Result<std::optional<std::string>> LatestIndexedAccountSnapshot(std::string_view destinationId,
                                                                  std::string_view username);
  Result<void> PutIndex(const SnapshotIndexRow& row);
  Result<void> DeleteIndex(std::string_view destinationId, std::string_view kind, std::string_view username,
                           std::string_view snapId);

 private:
  DB& db_;
};

}  // namespace korvel::database
