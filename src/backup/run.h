// One run of a scheduled backup job: the archives of its accounts, their upload and pruning; and
// the run's log row.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/sftp.h"
#include "common/error.h"
#include "database/db.h"

namespace korvel::backup {

// Runs the job now in the calling task (its log row, the archives, their upload, pruning). A
// second run of a job that is still running is refused with "job is already running". The
// scheduler calls it in one new task per due job and ignores the result. Nothing it calls may
// throw out of it: an exception ends the run as failed.
Result<void> ExecuteBackupJob(database::DB& db, const std::string& jobId);

// What ExecuteBackupJob would fail on before it backs anything up: the job, its destination (a
// classic job needs SFTP) and a run of it already in progress.
Result<void> CheckBackupJobCanStart(database::DB& db, const std::string& jobId);

// What one account's backup uploaded, and what it left out that the run's log must say.
struct AccountBackup {
  std::int64_t size = 0;  // of the uploaded archive
  std::vector<std::string> warnings;
};

// Backs up one account into the run folder {local date}/{timeText} of the destination: its
// metadata, the archive, both uploaded. hostKeyChanged is set when the server presented a key
// other than the pinned one. A failed read of the account is an error, never "not found".
Result<AccountBackup> executeBackupForAccount(database::DB& db, std::string_view destinationId,
                                              std::string_view jobName, std::string_view accountId,
                                              std::string_view directory, const backup::SFTPTarget& target,
                                              std::int64_t dbInclude, std::string_view timeText, bool& hostKeyChanged);

// The databases an account's backup lists (all it has) and a warning for each one the archive
// cannot hold (a name the dump command refuses, such as one made through phpMyAdmin with a "-"),
// or for a listing that failed.
struct BackupDatabaseChoice {
  std::vector<std::string> databases;
  std::vector<std::string> warnings;
};
BackupDatabaseChoice chooseBackupDatabases(const Result<std::vector<std::string>>& listed);

// The run's closing log message: "Encrypted backup uploaded for 1/2 account(s) (0.50 MB)", then
// ". Failures: " and ". Warnings: " with their lists when there are any.
std::string backupRunSummary(const std::vector<std::string>& failures, const std::vector<std::string>& warnings,
                             std::size_t done, std::size_t total, std::int64_t bytes);

// Deletes, for each account apart, its oldest runs of the job beyond `keep` (runs of the 1st and
// the 15th of a month are kept and not counted): in each, only that account's archive of the job
// with its sidecar, then the run folder if that left it empty. Problems are printed, never
// returned.
void pruneOldBackups(std::string_view jobName, std::int64_t keep, const backup::SFTPTarget& target);

// What a run builds with. The defaults are the account metadata document and the archive build
// of system/; tests put in their own.
struct BackupRunServices {
  std::function<Result<std::string>(database::DB&, std::string_view accountId, std::string_view username,
                                    const std::vector<std::string>& databases)>
      metadata;
  std::function<Result<backup::BuiltBackup>(std::string_view username, const std::string& sourceFolder,
                                            std::string_view baseName, const std::vector<std::string>& databases,
                                            std::string_view metadata)>
      build;
  // Runs pruning after a run; the default starts a detached task of its own.
  std::function<void(std::function<void()> task)> startPruning;
};
void setBackupRunServices(BackupRunServices services);

// The run log row: opened "running" with "Starting…", progress only while it is still running,
// finished with a status. Each ignores its own database error.
std::string startBackupLog(database::DB& db, std::string_view jobId);
void progressBackupLog(database::DB& db, std::string_view logId, std::int64_t size, std::string_view message);
void finishBackupLog(database::DB& db, std::string_view logId, std::string_view status, std::int64_t size,
                     std::string_view message);

// Local wall-clock time as "2025-03-07 14:05:09", the form of backup log and job stamps.
std::string backupLocalStamp(std::time_t at);
// A stored time as RFC 3339 text. With `local`, text of the stamp form above is local wall-clock
// time and gets the local offset; any other text (and every text without `local`, such as the
// database's own CURRENT_TIMESTAMP) is read as UTC. Nothing for text that is no time.
std::optional<std::string> backupStampRFC3339(std::string_view stamp, bool local);

}  // namespace korvel::backup
