// The dr-restore command: rebuilds a freshly installed server from its snapshots. It runs
// before the panel database is opened, since it may replace that database.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace korvel::cli {

// Runs disaster recovery with the arguments after "dr-restore"; gives the exit status (0
// success, 1 failure, 2 usage or flag error).
// The --at value: a calendar date (2026-12-12) means the last second of that day in local time
// (its local midnight plus 86,399 seconds), other text is read as RFC 3339; nothing for neither.
std::optional<std::chrono::system_clock::time_point> parseRecoveryTime(std::string_view text);

int cliDR(const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
