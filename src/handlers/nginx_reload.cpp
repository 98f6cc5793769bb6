#include "handlers/nginx_reload.h"

#include "handlers/routes.h"
#include "system/nginx.h"

namespace korvel::handlers {

Result<void> ReloadNginxRoute(http::Context& ctx) {
  // Whatever went wrong, nginx keeps serving its old configuration: a failure of this host.
  if (auto reloaded = system::ReloadNginx(); !reloaded) return internal(reloaded.error().message());
  ctx.message("Nginx reloaded successfully");
  return {};
}

void registerNginxRoutes(RouteGroups& groups, Deps& /*deps*/) { groups.admin.post("/nginx/reload", ReloadNginxRoute); }

}  // namespace korvel::handlers
