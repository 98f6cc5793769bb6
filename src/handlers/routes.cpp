#include "handlers/routes.h"

#include "audit/audit.h"
#include "auth/filters.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "handlers/nginx_reload.h"
#include "http/cors.h"
#include "http/embedded.h"

namespace korvel::handlers {
namespace {

RouteGroups buildGroups(http::Router& router, database::DB& db) {
  http::RouteGroup api = router.group("/api", {auth::CSRF(), audit::Middleware(db)});
  http::RouteGroup session = api.group("", {auth::Middleware(db)});
  http::RouteGroup admin = session.group("/admin", {auth::RequireRole({"superadmin"})});
  http::RouteGroup client = session.group("", {auth::RequireRole({"client"})});
  return RouteGroups{.api = api, .session = session, .admin = admin, .client = client};
}

}  // namespace

Result<std::unique_ptr<Application>> buildApplication(database::DB& db, const config::Config& cfg) {
  if (!cfg.FrontendURL.empty()) {
    if (auto cors = http::corsMiddleware(cfg.FrontendURL); !cors) {
      return std::unexpected(Error::wrap("Configuration error: TERVANE_FRONTEND_URL", cors.error()));
    }
  }
  http::RouterOptions options;
  options.trustedProxies = cfg.TrustedProxies;
  options.ipAllowList = auth::IPAllowList(cfg.AllowCIDRs);
  options.securityHeaders = auth::SecurityHeaders(cfg.TLS());
  options.frontendUrl = cfg.FrontendURL;
  options.tree = &http::webTree();
  auto router = http::Router::create(std::move(options));
  if (!router) return std::unexpected(Error::wrap("Failed to extract embedded static files", router.error()));

  // Before the first request, so that an unknown user name costs no more than a known one.
  auth::PrepareDummyHash();

  RouteGroups groups = buildGroups(**router, db);
  auto app = std::make_unique<Application>(Application{
      .router = std::move(*router),
      .limiter = auth::NewLoginLimiter(auth::kLoginWindow),
      .groups = std::move(groups),
  });
  app->router->root().get("/api/health", http::healthHandler);
  app->groups.admin.post("/nginx/reload", ReloadNginxRoute);
  return app;
}

}  // namespace korvel::handlers
