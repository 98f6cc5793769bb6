// The administrators' web-server reload.
#pragma once

#include "common/error.h"
#include "http/context.h"

namespace korvel::handlers {

struct RouteGroups;
struct Deps;

// POST /api/admin/nginx/reload: 200 {"message": "Nginx reloaded successfully"}, or 500 with
// nginx's own reason as {"error": ...}.
Result<void> ReloadNginxRoute(http::Context& ctx);

void registerNginxRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
