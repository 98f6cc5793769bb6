// The backup destinations as the runs and restores use them.
#pragma once

#include <string>
#include <string_view>

#include "backup/sftp.h"
#include "common/error.h"
#include "database/db.h"

namespace korvel::backup {

inline constexpr std::string_view kClassicBackupNeedsSftp =
    "classic ZIP backups need an SFTP destination; use snapshot backups for local folders";

// A destination as classic backups use it. An empty id, or one that names no row, means the
// oldest SFTP destination; "no backup destination configured" when there is none; a local folder
// is refused. The id is the one of the row actually used.
struct LoadedDestination {
  std::string id;
  SFTPTarget target;
};
Result<LoadedDestination> GetDestination(database::DB& db, std::string_view id);

// Stores the fingerprint as the destination's pinned server key, only while none is pinned.
// Errors are ignored.
void PinHostKey(database::DB& db, std::string_view id, std::string_view fingerprint);

// Checks a local backup folder (absolute, not a system or panel folder), creates it with mode
// 0700 and proves that it is writable.
Result<void> TestLocalDestination(std::string_view path);

}  // namespace korvel::backup
