#include "handlers/nginx_reload.h"

#include "system/nginx.h"

namespace korvel::handlers {

void ReloadNginxRoute(http::Context& ctx) {
  if (Result<void> reloaded = system::ReloadNginx(); !reloaded) {
    ctx.error(500, reloaded.error().message());
    return;
  }
  ctx.message("Nginx reloaded successfully");
}

}  // namespace korvel::handlers
