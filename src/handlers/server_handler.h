// The server-administration area: the host's services and security settings, the panel-wide
// administrator two-factor policy and the panel's own certificate.
#pragma once

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class ServerHandler {
 public:
  ServerHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /api/admin/security/2fa-policy: {"requireAdmin2FA": bool}.
  Result<void> Get2FAPolicy(http::Context& ctx);
  // POST /api/admin/security/2fa-policy with {"requireAdmin2FA": bool}; turning it off releases
  // every session held at the two-factor set-up prompt.
  Result<void> Set2FAPolicy(http::Context& ctx);

  // GET /api/admin/panel-ssl: {"tls": false}, {"tls": true, "cert": {...}} or {"tls": true,
  // "error": "Cannot read the panel certificate"}.
  Result<void> GetPanelSSL(http::Context& ctx);
  // POST /api/admin/panel-ssl with {"hostname", "email"}: obtains and installs a certificate for
  // the panel's own host name.
  Result<void> IssuePanelSSL(http::Context& ctx);

 private:
  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<ServerHandler> NewServerHandler(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
// GET and POST /api/admin/security/2fa-policy and /api/admin/panel-ssl.
void registerServerRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
