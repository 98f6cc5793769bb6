/*
 * A build request returns an internal error before any folder or database is touched, and the
 * stale-build cleanup removes nothing.
 */
#include "system/backup.h"

namespace korvel::system {

Result<BuiltBackup> BuildBackup(std::string_view /*username*/, const std::string& /*sourceFolder*/,
                                std::string_view /*baseName*/, const std::vector<std::string>& /*databases*/,
                                std::string_view /*metadata*/) {
  return internal("backup build is not available yet");
}

void RemoveStaleBackupBuilds() {}

}  // namespace korvel::system
