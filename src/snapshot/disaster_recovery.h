// Disaster recovery: rebuilds a freshly installed server from its snapshot repository with the
// recovery key, and the helpers that put recovered files in place. Replaced files are kept beside the new ones
// with the suffix ".pre-dr-" and the time of the recovery.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/stream.h"
#include "common/error.h"
#include "common/stream.h"

namespace korvel::snapshot {

struct DROptions {
  std::string KeyFile{};
  std::string Local{};
  std::string Host{};
  std::int64_t Port = 22;
  std::string User{};
  std::string Path = "/";
  std::string Password{};
  std::string SSHKeyFile{};
  std::string Server{};
  std::optional<std::chrono::system_clock::time_point> At{};
  std::vector<std::string> Accounts{};
  bool List = false;
  bool PanelOnly = false;
  bool AccountOnly = false;
  bool NoCron = false;
  bool Yes = false;
  // The panel database's path on this server (its folder is the data directory).
  std::string DBPath{};
  // Where the accounts' virtual hosts go.
  std::string NginxConfigDir = "/etc/nginx/conf.d";
  // Where --no-cron keeps the accounts' crontabs (one file per account).
  std::string CrontabFolder = "/root/korvel-dr-crontabs";
  // Asked with a question (ending in ": ") whether to trust an SFTP server key that root's
  // known_hosts does not hold; true only for a yes. Never asked under Yes.
  std::function<bool(std::string_view question)> Confirm{};
  // Root's known_hosts, the one file that vouches for an SFTP server's key.
  std::string KnownHostsFile = "/root/.ssh/known_hosts";
};

using DRPrint = std::function<void(std::string_view)>;

inline constexpr std::string_view kDROnlyOnServer = "disaster recovery only runs on the server";

Result<void> DisasterRecovery(const DROptions& options, const DRPrint& print);

// The backup key from the file given to --key: the recovery key text ("korvel-key-v1:" and the
// unpadded URL-safe Base64 of 32 bytes, a trailing line end allowed) or the 32 raw bytes of an old
// backup.key. The file is read without following a link in its last element.
Result<std::array<unsigned char, backup::kBackupKeySize>> ReadRecoveryKeyFile(const std::string& path);
// The same from the file's content.
Result<std::array<unsigned char, backup::kBackupKeySize>> ParseRecoveryKey(std::string_view content);

// The suffix kept files get: ".pre-dr-" and the UTC time as 20261212T150405Z.
std::string preDRSuffix(std::chrono::system_clock::time_point now);

// Places content at path: written to a new temporary file in the same folder (created with the
// mode, never through a link), flushed, then renamed into place; an existing file is first moved
// aside to path + suffix. The folder must exist; a folder or link at path is refused.
Result<void> placeRecoveredFile(const std::string& path, ByteReader& content, mode_t mode, std::string_view suffix);

// The same for the panel database: its "-wal" and "-shm" files are moved aside with the same
// suffix before the new file takes its name, so that no stale write-ahead log replays onto it.
Result<void> placeRecoveredDatabase(const std::string& path, ByteReader& content, std::string_view suffix);

}  // namespace korvel::snapshot
