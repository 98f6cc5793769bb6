// The administrators' web-server reload.
#pragma once

#include "http/context.h"

namespace korvel::handlers {

// POST /api/admin/nginx/reload: 200 {"message": "Nginx reloaded successfully"}, or 500 with
// nginx's own reason as {"error": ...}.
void ReloadNginxRoute(http::Context& ctx);

}  // namespace korvel::handlers
