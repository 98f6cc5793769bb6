// The dr-restore command: rebuilds a freshly installed server from its snapshots. It runs
// before the panel database is opened, since it may replace that database.
#pragma once

#include <span>
#include <string>

#include "config/config.h"

namespace korvel::cli {

// Runs disaster recovery with the arguments after "dr-restore"; gives the exit status (0
// success, 1 failure, 2 usage or flag error).
int cliDR(const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
