// The account command: "korvel account create" makes a hosting account from the command line.
#pragma once

#include <span>
#include <string>

#include "config/config.h"
#include "database/db.h"

namespace korvel::cli {

// Runs the account command with the arguments after "account"; gives the exit status (0
// success, 1 failure, 2 usage or flag error).
int cliAccount(database::DB& db, const config::Config& cfg, std::span<const std::string> args);

}  // namespace korvel::cli
