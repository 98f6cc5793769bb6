// The command-line words of the executable: with a first argument of issue-ssl, restore-cpmove,
// account, backup or dr-restore it performs that task and exits instead of serving.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "config/config.h"
#include "database/db.h"

namespace korvel::cli {

// True when the first argument (after the program name) is one of the five command words.
bool isCommandLineRun(std::span<const std::string> args);

// Imports the service unit's TERVANE_ settings for a command-line run (variables not already set).
void loadServiceEnv();

// dr-restore: runs before the panel database is opened; gives the exit status.
int runDisasterRecovery(const config::Config& cfg, std::span<const std::string> args);

// The other command words, once the panel database is open. Nothing when the arguments name no
// command (the process goes on to serve); otherwise the exit status.
std::optional<int> dispatch(database::DB& db, const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
