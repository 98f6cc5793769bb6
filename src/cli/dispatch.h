// The command-line words of the executable: with a first argument of issue-ssl, restore-cpmove,
// account, backup or dr-restore it performs that task and exits instead of serving.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "database/db.h"

namespace korvel::cli {

// True when the first argument (after the program name) is one of the five command words,
// whatever follows. Only such a run takes over the service's settings and requires the panel
// database to exist.
bool isCommandLineRun(std::span<const std::string> args);

// dr-restore, with the arguments after the word: runs before the panel database is opened;
// gives the exit status.
int runDisasterRecovery(const config::Config& cfg, std::span<const std::string> args);

// The other command words, once the panel database is open. Nothing when the arguments are
// not a command-line run (the process goes on to serve); otherwise the exit status: issue-ssl
// and restore-cpmove with exactly one argument, backup and account with any; issue-ssl or
// restore-cpmove with another number of arguments print their usage and give 2.
std::optional<int> dispatch(database::DB& db, const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
