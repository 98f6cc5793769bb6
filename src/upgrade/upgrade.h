// One-time upgrade steps run at start-up: each step runs once per panel database, in a fixed
// order, and is recorded in schema_migrations when it succeeds.
#pragma once

#include <functional>
#include <string>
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

}  // namespace korvel::upgrade
