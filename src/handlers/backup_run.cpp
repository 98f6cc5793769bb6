/*
 * Answers every call with an internal error and reads neither argument.
 */
#include "handlers/backup_run.h"

namespace korvel::handlers {

Result<void> ExecuteBackupJob(database::DB& /*db*/, const std::string& /*jobId*/) {
  return internal("backup runs are not available in this build");
}

}  // namespace korvel::handlers
