// The routes of classic restores: the archive listing of an SFTP destination, the metadata inside
// one archive, the restoration log, and the start of a restore of one account or of one whole run
// (the restores themselves are in backup/restore.h).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restore.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class RestoreHandler {
 public:
  RestoreHandler(database::DB& db, const config::Config& cfg,
                 backup::RestoreRemote remote = backup::realRestoreRemote())
      : db_(db), cfg_(cfg), remote_(remote), restorer_(db, cfg, std::move(remote)) {}

  // GET /api/admin/backups/remote-files?accountId=&destinationId=
  Result<void> GetRemoteBackups(http::Context& ctx);
  // GET /api/admin/backups/metadata?file=&destinationId=
  Result<void> GetBackupMetadata(http::Context& ctx);
  // GET /api/admin/backups/restoration-logs?id=
  Result<void> GetRestorationLogs(http::Context& ctx);
  // POST /api/admin/backups/restore: {"message": "Restoration task started", "id"}.
  Result<void> RestoreAccountBackup(http::Context& ctx);
  // POST /api/admin/backups/restore-all {"destinationId", "date", "time"}.
  Result<void> RestoreAllBackups(http::Context& ctx);

 private:
  database::DB& db_;
  const config::Config& cfg_;
  backup::RestoreRemote remote_;
  backup::BackupRestorer restorer_;
};

std::unique_ptr<RestoreHandler> NewRestoreHandler(database::DB& db, const config::Config& cfg);

// Unix seconds as RFC 3339 text in the server's zone ("Z" for UTC).
std::string rfc3339Local(std::int64_t unixSeconds);
// The stored "YYYY-MM-DD hh:mm:ss" of a restoration log as "YYYY-MM-DDThh:mm:ssZ".
std::string restorationLogTime(std::string_view stored);

struct RouteGroups;
struct Deps;
void registerRestoreRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
