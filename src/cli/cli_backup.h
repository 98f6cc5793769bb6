// The backup command: snapshot runs, listings and restores, and the recovery key, from the
// command line.
#pragma once

#include <span>
#include <string>

#include "database/db.h"

namespace korvel::cli {

// Runs the backup command with the arguments after "backup" (run, list, restore or
// recovery-key); gives the exit status (0 success, 1 failure, 2 usage or flag error).
int cliBackup(database::DB& db, std::span<const std::string> args);

}  // namespace korvel::cli
