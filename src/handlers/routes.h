// The one place that knows every area: creates the handler records and binds their operations to
// the route table under the router's groups and middleware chains.
#pragma once

#include <memory>
#include <optional>

#include "auth/limiter.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "handlers/auth.h"
#include "handlers/server_handler.h"
#include "http/router.h"

namespace korvel::handlers {

// The route groups of the API, each starting with its parent's chain. Routes added to a group
// run its whole chain before their own handlers.
struct RouteGroups {
  // /api: the CSRF check, then the audit trail. The login route lives here.
  http::RouteGroup api;
  // /api: + the session middleware.
  http::RouteGroup session;
  // /api/admin: + role "superadmin".
  http::RouteGroup admin;
  // /api: + role "client".
  http::RouteGroup client;
};

// The handler records and the router that serves them, built once at start-up.
struct Application {
  std::unique_ptr<http::Router> router;
  // The one login limiter of the process (15-minute window).
  std::unique_ptr<auth::LoginLimiter> limiter;
  std::unique_ptr<AuthHandler> auth;
  std::unique_ptr<ServerHandler> server;
  // Set by buildRouter.
  std::optional<RouteGroups> groups;
};

// The login limiter and the handler records, without a router yet: start-up seeds through the
// records before the routes exist.
std::unique_ptr<Application> newApplication(database::DB& db, const config::Config& cfg);

// Builds the router and binds the records' operations. Fails with the whole start-up message
// ("Failed to extract embedded static files: ..." when the embedded interface is missing).
Result<void> buildRouter(Application& app, database::DB& db, const config::Config& cfg);

}  // namespace korvel::handlers
