#include "handlers/routes.h"

#include "http/cors.h"
#include "http/embedded.h"

namespace korvel::handlers {

Result<std::unique_ptr<Application>> buildApplication(database::DB& /*db*/, const config::Config& cfg) {
  if (!cfg.FrontendURL.empty()) {
    if (auto cors = http::corsMiddleware(cfg.FrontendURL); !cors) {
      return std::unexpected(Error::wrap("Configuration error: TERVANE_FRONTEND_URL", cors.error()));
    }
  }
  http::RouterOptions options;
  options.trustedProxies = cfg.TrustedProxies;
  options.frontendUrl = cfg.FrontendURL;
  options.tree = &http::webTree();
  auto router = http::Router::create(std::move(options));
  if (!router) return std::unexpected(Error::wrap("Failed to extract embedded static files", router.error()));

  auto app = std::make_unique<Application>();
  app->router = std::move(*router);
  app->router->root().get("/api/health", http::healthHandler);
  return app;
}

}  // namespace korvel::handlers
