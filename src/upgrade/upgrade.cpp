#include "upgrade/upgrade.h"

#include <fmt/format.h>

#include "common/log.h"
#include "database/migration_store.h"
#include "database/values.h"

namespace korvel::upgrade {

const std::vector<Step>& steps() {
  static const std::vector<Step> list;
  return list;
}

void Run(database::DB& db, const config::Config& cfg) { Run(db, cfg, steps()); }

void Run(database::DB& db, const config::Config& cfg, const std::vector<Step>& list) {
  for (const Step& step : list) {
    database::MigrationStore migrations(db);
    auto done = migrations.IsApplied(step.name);
    if (done && *done) continue;
    log::stdoutLine(fmt::format("[UPGRADE] running {}", step.name));
    Result<void> outcome = step.run(db, cfg);
    if (outcome) {
      if (auto recorded = migrations.MarkApplied(step.name, database::now()); !recorded) {
        outcome = std::unexpected(recorded.error());
      }
    }
    if (!outcome) {
      log::stdoutLine(
          fmt::format("[UPGRADE] {} failed (will retry on next start): {}", step.name, outcome.error().message()));
      return;
    }
  }
}

}  // namespace korvel::upgrade
