// The backup tables: destinations, jobs and their run logs (backup_destinations, backup_jobs,
// backup_logs).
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

// A job as the scheduler reads it. A row without an id or a schedule cannot be run: its
// members are then nothing.
struct BackupJobSchedule {
  std::optional<std::string> ID;
  std::optional<std::string> Schedule;
};

// One backup_destinations row, with host_key, kind and auth defaulted where they are NULL.
// Password is the stored (secret-box) form.
struct BackupDestinationRow {
  std::string ID;
  std::string Name;
  std::string Host;
  std::int64_t Port = 22;
  std::string Username;
  std::string Password;
  std::string RemotePath;
  std::string HostKey;
  std::string Kind = "sftp";
  std::string Auth = "password";
  std::optional<TimePoint> CreatedAt;
};

// One backup_jobs row as the job list shows it. NextRun and CreatedAt are the stored texts.
struct BackupJobRow {
  std::string ID;
  std::string Name;
  std::string AccountID;
  std::string DestinationID;
  std::string DestinationName;  // empty when the destination is gone
  std::string Directory;
  std::string Schedule;
  std::int64_t DBInclude = 0;
  std::int64_t RetentionCount = 0;
  std::optional<std::string> NextRun;
  std::optional<std::string> CreatedAt;
};

// One backup_logs row with its job's name (empty when the job is gone).
struct BackupLogRow {
  std::string ID;
  std::string JobID;
  std::string JobName;
  std::string Timestamp;  // as stored
  std::string Status;
  std::int64_t SizeBytes = 0;
  std::string Message;
};

class BackupStore {
 public:
  explicit BackupStore(DB& db) : db_(db) {}

  Result<std::vector<BackupJobSchedule>> ListJobSchedules();
  // The id of the destination whose id or name is given; nothing when there is none.
  Result<std::optional<std::string>> FindDestinationID(std::string_view idOrName);
  // Stops every snapshot schedule and backup job of a panel database restored for a test, so the
  // copy never writes into the destinations of the server it came from: schedules are disabled and
  // jobs lose their schedules.
  Result<void> StopSchedulesOfTestRestore();
  // Backup runs left "running" by a process that ended are marked failed, their messages prefixed
  // with why.
  Result<void> FailInterruptedBackupRuns();

  // --- destinations ---
  // Every row by name; a row that cannot be read is left out.
  Result<std::vector<BackupDestinationRow>> ListDestinations();
  Result<std::optional<BackupDestinationRow>> Destination(std::string_view id);
  // The oldest destination of kind "sftp".
  Result<std::optional<BackupDestinationRow>> OldestSFTPDestination();
  // The id of the oldest destination of any kind.
  Result<std::optional<std::string>> OldestDestinationID();
  Result<void> InsertDestination(const BackupDestinationRow& d);
  // Every column but id and created_at; the password only when newPassword is set.
  Result<void> UpdateDestination(const BackupDestinationRow& d, bool newPassword);
  // Sets host_key only while it is still empty: a pinned key is never overwritten here.
  Result<void> PinHostKey(std::string_view id, std::string_view fingerprint);
  // The backup jobs and snapshot schedules that point at the destination.
  Result<std::int64_t> CountDestinationUsers(std::string_view id);
  Result<void> DeleteDestination(std::string_view id);

  // --- jobs ---
  // By name; only the jobs of accountID when it is given.
  Result<std::vector<BackupJobRow>> ListJobs(const std::optional<std::string>& accountID);
  Result<std::optional<BackupJobRow>> Job(std::string_view id);
  Result<bool> JobExists(std::string_view id);
  Result<void> InsertJob(const BackupJobRow& j);
  // Every column the job route may change (not next_run or created_at).
  Result<void> UpdateJob(const BackupJobRow& j);
  Result<void> DeleteJob(std::string_view id);
  Result<void> SetJobNextRun(std::string_view id, std::string_view stamp);

  // --- logs ---
  Result<void> InsertLog(std::string_view id, std::string_view jobID, std::string_view stamp);
  // Changes only a row that is still "running".
  Result<void> ProgressLog(std::string_view id, std::int64_t size, std::string_view message);
  Result<void> FinishLog(std::string_view id, std::string_view status, std::int64_t size, std::string_view message);
  // The newest `limit` rows by timestamp.
  Result<std::vector<BackupLogRow>> ListLogs(std::int64_t limit);

 private:
  DB& db_;
};

}  // namespace korvel::database
