// One-time upgrade steps run at start-up: each step runs once per panel database, in a fixed
// order, and is recorded in schema_migrations when it succeeds. A failing step is announced and
// ends the run; it and the steps after it run at the next start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::upgrade {

struct Step {
  std::string name;
  std::function<Result<void>(database::DB&, const config::Config&)> run;
};

// The steps of this build, in the order they run.
const std::vector<Step>& steps();

// Runs every step not yet recorded, stopping at the first failure (retried at the next start).
void Run(database::DB& db, const config::Config& cfg);
// The same over a given list (tests).
void Run(database::DB& db, const config::Config& cfg, const std::vector<Step>& steps);

// The demo account of earlier versions, removed from the panel's records.
inline constexpr std::string_view kDemoUsername = "client1";
inline constexpr std::string_view kDemoEmail = "client1@example.com";
inline constexpr std::string_view kDemoDomain = "example.com";
// The built-in administrator password of earlier versions.
inline constexpr std::string_view kOldDefaultPassword = "quelb907";

// The text of a git credentials file without the lines holding any of the tokens and without
// blank lines; `changed` tells whether a token line was dropped (otherwise the text is to be
// left exactly as it was).
std::string scrubGitCredentials(std::string_view content, const std::vector<std::string>& tokens, bool& changed);

// Where root's git files are (tests use a temporary home, never the machine's own).
struct UpgradeHost {
  std::string rootHome = "/root";
};
void setUpgradeHostForTesting(UpgradeHost host);

}  // namespace korvel::upgrade
