// One run of a scheduled backup job: the archives of its accounts, their upload and pruning.
#pragma once

#include <string>

#include "common/error.h"
#include "database/db.h"

namespace korvel::handlers {

// Runs the job now in the calling task (its log row, the archives, their upload, pruning). A
// second run of a job that is still running is refused with "job is already running". The
// scheduler calls it in one new task per due job and ignores the result.
Result<void> ExecuteBackupJob(database::DB& db, const std::string& jobId);

}  // namespace korvel::handlers
