// Classic backups for administrators: the destinations (SFTP servers and local folders) with
// trust on first use of SFTP server keys, the deletion of remote archives, the backup jobs with
// their cron schedules, the manual run and the run logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/destinations.h"
#include "common/error.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class BackupHandler {
 public:
  explicit BackupHandler(database::DB& db) : db_(db) {}

  // GET /backups/destinations
  Result<void> GetDestinations(http::Context& ctx);
  // POST /backups/destinations: creates (empty id) or updates.
  Result<void> SaveDestination(http::Context& ctx);
  // DELETE /backups/destinations/:id
  Result<void> DeleteDestination(http::Context& ctx);
  // POST /backups/destinations/test: {message, hostKey}; a failure is 400 {error, hostKey}.
  Result<void> TestSFTPConnection(http::Context& ctx);
  // DELETE /backups/remote-files {path, destinationId}
  Result<void> DeleteRemoteBackup(http::Context& ctx);

  // GET /backups/jobs[?accountId=]
  Result<void> ListJobs(http::Context& ctx);
  // POST /backups/jobs: 201.
  Result<void> CreateJob(http::Context& ctx);
  // PUT /backups/jobs/:id
  Result<void> UpdateJob(http::Context& ctx);
  // DELETE /backups/jobs/:id
  Result<void> DeleteJob(http::Context& ctx);
  // POST /backups/jobs/:id/run: starts the run in a task of its own and answers at once.
  Result<void> RunJob(http::Context& ctx);
  // GET /backups/logs: the newest 200 runs.
  Result<void> ListLogs(http::Context& ctx);

 private:
  database::DB& db_;
};

std::unique_ptr<BackupHandler> NewBackupHandler(database::DB& db);

struct RouteGroups;
struct Deps;
void registerBackupRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
