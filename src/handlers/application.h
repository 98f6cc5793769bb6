// The composition root of the service: the shared dependencies with the handler records, the
// router built over them, the start-up seeding list and the work the background tickers run.
// The one place besides routes.cpp that knows every area.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "handlers/routes.h"
#include "http/router.h"
#include "system/tickers.h"

namespace korvel::handlers {

struct Application {
  explicit Application(database::DB& db, const config::Config& cfg) : deps(db, cfg) {}

  Deps deps;
  std::unique_ptr<http::Router> router;
  // Set by buildRouter.
  std::optional<RouteGroups> groups;
};

// The login limiter and the handler records, without a router yet: start-up seeds through the
// records before the routes exist.
std::unique_ptr<Application> newApplication(database::DB& db, const config::Config& cfg);

// What start-up seeds, in order; a failure is logged as "Warning: failed to seed <what>: <error>"
// and start-up goes on.
struct Seeder {
  std::string_view what;
  std::function<Result<void>(Deps&)> seed;
};
const std::vector<Seeder>& seeders();
void seedAll(Deps& deps);

// Builds the router and registers every area's routes. Fails with the whole start-up message
// ("Failed to extract embedded static files: ..." when the embedded interface is missing).
Result<void> buildRouter(Application& app);

// The panel's operations that the background tickers run.
system::TickerWork panelTickerWork();

}  // namespace korvel::handlers
