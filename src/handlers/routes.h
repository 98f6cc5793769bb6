// The one place that knows every area: creates the handler records and binds their operations to
// the route table under the router's groups and middleware chains.
#pragma once

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/router.h"

namespace korvel::handlers {

// The handler records and the router that serves them, built once at start-up.
struct Application {
  std::unique_ptr<http::Router> router;
};

// Fails with the whole start-up message ("Failed to extract embedded static files: ..." when the
// embedded interface is missing).
Result<std::unique_ptr<Application>> buildApplication(database::DB& db, const config::Config& cfg);

}  // namespace korvel::handlers
