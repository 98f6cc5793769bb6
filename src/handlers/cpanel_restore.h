// Restore of a cPanel cpmove archive onto this server.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::handlers {

// The restore-cpmove command: restores the cpmove archive at the path and gives a summary
// text. Restores only run on the panel server itself.
Result<std::string> RestoreCpmoveCommand(database::DB& db, const config::Config& cfg, std::string_view archivePath);

}  // namespace korvel::handlers
