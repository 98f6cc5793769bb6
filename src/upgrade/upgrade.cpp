#include "upgrade/upgrade.h"

#include <fmt/format.h>

#include "common/log.h"
#include "database/values.h"

namespace korvel::upgrade {

const std::vector<Step>& steps() {
  static const std::vector<Step> list;
  return list;
}

void Run(database::DB& db, const config::Config& cfg) { Run(db, cfg, steps()); }

void Run(database::DB& db, const config::Config& cfg, const std::vector<Step>& list) {
  for (const Step& step : list) {
    auto done = db.queryRow("SELECT version FROM schema_migrations WHERE version = ?", step.name);
    if (done && done->has_value()) continue;
    log::stdoutLine(fmt::format("[UPGRADE] running {}", step.name));
    Result<void> outcome = step.run(db, cfg);
    if (outcome) {
      auto recorded =
          db.exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)", step.name, database::now());
      if (!recorded) outcome = std::unexpected(recorded.error());
    }
    if (!outcome) {
      log::stdoutLine(
          fmt::format("[UPGRADE] {} failed (will retry on next start): {}", step.name, outcome.error().message()));
      return;
    }
  }
}

}  // namespace korvel::upgrade
