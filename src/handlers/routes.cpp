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

// Binds a method of a record that lives as long as the router.
template <typename Record>
http::Handler call(Record& record, void (Record::*method)(http::Context&)) {
  return [&record, method](http::Context& ctx) { (record.*method)(ctx); };
}

void registerAuthRoutes(Application& app, RouteGroups& g) {
  AuthHandler& a = *app.auth;
  ServerHandler& s = *app.server;
  const http::Handler fresh = auth::RequireFreshAuth();

  g.api.post("/auth/login", call(a, &AuthHandler::Login));

  g.session.get("/auth/me", call(a, &AuthHandler::Me));
  g.session.post("/auth/logout", call(a, &AuthHandler::Logout));
  g.session.post("/auth/reauth", call(a, &AuthHandler::Reauth));
  g.session.post("/auth/2fa/setup", call(a, &AuthHandler::Setup2FA));
  g.session.post("/auth/2fa/enable", call(a, &AuthHandler::Enable2FA));
  g.session.post("/auth/2fa/disable", call(a, &AuthHandler::Disable2FA));
  g.session.post("/auth/2fa/skip", call(a, &AuthHandler::Skip2FASetup));
  g.session.put("/auth/password", call(a, &AuthHandler::ChangePassword));
  g.session.post("/auth/stop-impersonation", call(a, &AuthHandler::StopImpersonation));

  g.admin.get("/audit", call(a, &AuthHandler::AuditLog));
  g.admin.post("/accounts/:id/impersonate", {fresh, call(a, &AuthHandler::Impersonate)});
  g.admin.get("/security/2fa-policy", call(s, &ServerHandler::Get2FAPolicy));
  g.admin.post("/security/2fa-policy", {fresh, call(s, &ServerHandler::Set2FAPolicy)});
}

}  // namespace

std::unique_ptr<Application> newApplication(database::DB& db, const config::Config& cfg) {
  auto app = std::make_unique<Application>();
  app->limiter = auth::NewLoginLimiter(auth::kLoginWindow);
  app->auth = NewAuthHandler(db, cfg, *app->limiter);
  app->server = NewServerHandler(db, cfg);
  return app;
}

Result<void> buildRouter(Application& app, database::DB& db, const config::Config& cfg) {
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

  app.router = std::move(*router);
  RouteGroups& groups = app.groups.emplace(buildGroups(*app.router, db));
  app.router->root().get("/api/health", http::healthHandler).inlineSafe();
  registerAuthRoutes(app, groups);
  groups.admin.post("/nginx/reload", ReloadNginxRoute);
  return {};
}

}  // namespace korvel::handlers
