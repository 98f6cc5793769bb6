// Restores from classic backup archives on an SFTP destination: the archive listing, the
// metadata inside one archive, the restoration log, the restore of one account (whole or in
// part) and the restore of every account of one backup run. Restores run in background tasks
// that report into restoration_logs.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"
#include "system/sftp.h"

namespace korvel::handlers {

// The remote store and the task starter the restores use; tests put stand-ins in.
struct RestoreRemote {
  std::function<system::Remote<std::vector<system::BackupFileInfo>>(std::string_view user,
                                                                    const system::SFTPTarget& target)>
      list;
  // A local, decrypted copy of the archive in the private scratch folder.
  std::function<system::Remote<std::string>(std::string_view path, const system::SFTPTarget& target)> download;
  std::function<system::Remote<std::string>(std::string_view path, const system::SFTPTarget& target)> readMetadata;
  std::function<void(std::function<void()> task)> startTask;
};
const RestoreRemote& realRestoreRemote();

struct RestoreBackupRequest {
  std::string DestinationID{};
  std::string Username{};
  std::string FileName{};
  bool FullRestore = false;
  std::vector<std::string> SelectedDomains{};
  std::vector<std::string> SelectedDatabases{};
  std::vector<std::string> SelectedDBUsers{};
  bool RestoreDNS = false;
  bool RestoreCron = false;
};

class RestoreHandler {
 public:
  RestoreHandler(database::DB& db, const config::Config& cfg, RestoreRemote remote = realRestoreRemote())
      : db_(db), cfg_(cfg), remote_(std::move(remote)) {}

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

  // Start the two restore tasks under the restore id; an exception out of a task ends its
  // restore "failed", step "Crashed".
  void startRestore(const std::string& id, const system::SFTPTarget& target, const RestoreBackupRequest& request);
  void startRestoreAll(const std::string& id, std::vector<system::BackupFileInfo> archives,
                       const system::SFTPTarget& target);
  // The bodies of the two restore tasks, run on the caller's thread.
  void runRestore(const std::string& id, const system::SFTPTarget& target, const RestoreBackupRequest& request);
  void runRestoreAll(const std::string& id, const std::vector<system::BackupFileInfo>& archives,
                     const system::SFTPTarget& target);
  // Recreates the account from a local archive (checked whole before anything is torn down).
  Result<void> performFullRestore(std::string_view username, nlohmann::json& metadata, const std::string& zipPath);

 private:
  void startRestoreTask(const std::string& id, std::string_view restoreType, std::string target,
                        std::function<void()> body);

  database::DB& db_;
  const config::Config& cfg_;
  RestoreRemote remote_;
};

std::unique_ptr<RestoreHandler> NewRestoreHandler(database::DB& db, const config::Config& cfg);

// "metadata.json" of a local archive decoded; a decoding failure is "invalid metadata: <cause>",
// a document that is not an object "invalid metadata: not a JSON object".
Result<nlohmann::json> readMeta(const std::string& zipPath);
// Fails unless metadata.account.username is the user being restored.
Result<void> checkMetadataUser(const nlohmann::json& metadata, std::string_view username);

// The target of the destination an archive is read from (getDestination).
Result<system::SFTPTarget> loadRestoreDestination(database::DB& db, std::string_view id);

// A real calendar date written YYYY-MM-DD.
bool validRunDate(std::string_view date);
// The archives of one run ("date/" or "date/time/") whose user name passes CheckUsername, ordered
// by run folder and then by the time in their names, so that the newest archive of an account is
// restored last and stands.
std::vector<system::BackupFileInfo> runArchives(const std::vector<system::BackupFileInfo>& listing,
                                                std::string_view prefix);
// Unix seconds as RFC 3339 text in the server's zone ("Z" for UTC).
std::string rfc3339Local(std::int64_t unixSeconds);
// The stored "YYYY-MM-DD hh:mm:ss" of a restoration log as "YYYY-MM-DDThh:mm:ssZ".
std::string restorationLogTime(std::string_view stored);

struct RouteGroups;
struct Deps;
void registerRestoreRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
