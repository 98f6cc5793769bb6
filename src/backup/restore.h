// Restores from classic backup archives on an SFTP destination: the restore of one account (whole
// or in part) and the restore of every account of one backup run. Restores run in background
// tasks that report into restoration_logs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/sftp.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::backup {

// The remote store and the task starter the restores use; tests put stand-ins in.
struct RestoreRemote {
  std::function<Remote<std::vector<BackupFileInfo>>(std::string_view user, const SFTPTarget& target)> list;
  // A local, decrypted copy of the archive in the private scratch folder.
  std::function<Remote<std::string>(std::string_view path, const SFTPTarget& target)> download;
  std::function<Remote<std::string>(std::string_view path, const SFTPTarget& target)> readMetadata;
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

class BackupRestorer {
 public:
  BackupRestorer(database::DB& db, const config::Config& cfg, RestoreRemote remote = realRestoreRemote())
      : db_(db), cfg_(cfg), remote_(std::move(remote)) {}

  // Start the two restore tasks under the restore id; an exception out of a task ends its
  // restore "failed", step "Crashed".
  void startRestore(const std::string& id, const SFTPTarget& target, const RestoreBackupRequest& request);
  void startRestoreAll(const std::string& id, std::vector<BackupFileInfo> archives, const SFTPTarget& target);
  // The bodies of the two restore tasks, run on the caller's thread.
  void runRestore(const std::string& id, const SFTPTarget& target, const RestoreBackupRequest& request);
  void runRestoreAll(const std::string& id, const std::vector<BackupFileInfo>& archives, const SFTPTarget& target);
  // Recreates the account from a local archive (checked whole before anything is torn down);
  // existingID is the account's id when the caller has looked it up ("" for none). Gives what the
  // log should warn of: the listed databases the archive holds no dump of, and the live databases
  // of the replaced account that were kept for want of a dump.
  Result<std::vector<std::string>> performFullRestore(std::string_view username, nlohmann::json& metadata,
                                                      const std::string& zipPath,
                                                      std::optional<std::string_view> existingID = std::nullopt);

 private:
  void startRestoreTask(const std::string& id, std::string_view restoreType, std::string target,
                        std::function<void()> body);

  database::DB& db_;
  const config::Config& cfg_;
  RestoreRemote remote_;
};

// The archive's base name from a "/"-separated path below the destination root.
std::string restoreBaseName(std::string_view fileName);
// "metadata.json" of a local archive decoded; a decoding failure is "invalid metadata: <cause>",
// a document that is not an object "invalid metadata: not a JSON object".
Result<nlohmann::json> readMeta(const std::string& zipPath);
// Fails unless metadata.account.username is the user being restored.
Result<void> checkMetadataUser(const nlohmann::json& metadata, std::string_view username);

// The target of the destination an archive is read from (getDestination).
Result<SFTPTarget> loadRestoreDestination(database::DB& db, std::string_view id);

// A real calendar date written YYYY-MM-DD.
bool validRunDate(std::string_view date);
// The archives of one run ("date/" or "date/time/") whose user name passes CheckUsername, ordered
// by run folder and then by the time in their names, so that the newest archive of an account is
// restored last and stands.
std::vector<BackupFileInfo> runArchives(const std::vector<BackupFileInfo>& listing, std::string_view prefix);
}  // namespace korvel::backup
