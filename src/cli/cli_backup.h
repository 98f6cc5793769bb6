// The backup command: snapshot runs, listings and restores, and the recovery key, from the
// command line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "database/db.h"

namespace korvel::cli {

// Runs the backup command with the arguments after "backup" (run, list, restore or
// recovery-key); gives the exit status (0 success, 1 failure, 2 usage or flag error).
// The items of a comma list, each trimmed of white space, empty ones dropped.
std::vector<std::string> splitBackupList(std::string_view text);

int cliBackup(database::DB& db, const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
