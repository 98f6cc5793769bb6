// The backup tables: destinations, jobs and their run logs (backup_destinations, backup_jobs,
// backup_logs), and the snapshot runs that a restart interrupts (snapshot_runs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// A job as the scheduler reads it. A row without an id or a schedule cannot be run: its
// members are then nothing.
struct BackupJobSchedule {
  std::optional<std::string> ID;
  std::optional<std::string> Schedule;
};

class BackupStore {
 public:
  explicit BackupStore(DB& db) : db_(db) {}

  Result<std::vector<BackupJobSchedule>> ListJobSchedules();
  // The id of the destination whose id or name is given; nothing when there is none.
  Result<std::optional<std::string>> FindDestinationID(std::string_view idOrName);
  // Backup runs and snapshot runs (but those the command line started) left "running" by a
  // process that ended are marked failed, their messages prefixed with why.
  Result<void> FailInterruptedBackupRuns();
  Result<void> FailInterruptedSnapshotRuns(TimePoint finishedAt);

 private:
  DB& db_;
};

}  // namespace korvel::database
