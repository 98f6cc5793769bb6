/*
 * Connects the admin routes for the two-factor policy and the panel certificate to one
 * ServerHandler, and implements reading and changing the policy. Both changing routes ask for
 * fresh authentication. A change goes through the database, and its outcome is recorded in the
 * audit log before the reply is sent.
 */
#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "auth/middleware.h"
#include "handlers/routes.h"
#include "handlers/server_handler.h"
#include "http/json.h"
#include "system/totp.h"

namespace korvel::handlers {

std::unique_ptr<ServerHandler> NewServerHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<ServerHandler>(db, cfg);
}

void registerServerRoutes(RouteGroups& g, Deps& deps) {
  ServerHandler& s = *deps.server;
  g.admin.get("/security/2fa-policy", route(s, &ServerHandler::Get2FAPolicy));
  g.admin.post("/security/2fa-policy", {auth::RequireFreshAuth()}, route(s, &ServerHandler::Set2FAPolicy));
  g.admin.get("/panel-ssl", route(s, &ServerHandler::GetPanelSSL));
  g.admin.post("/panel-ssl", {auth::RequireFreshAuth()}, route(s, &ServerHandler::IssuePanelSSL));
}

Result<void> ServerHandler::Get2FAPolicy(http::Context& ctx) {
  ctx.json(200, nlohmann::json{{"requireAdmin2FA", system::AdminRequires2FA(db_, cfg_)}});
  return {};
}

Result<void> ServerHandler::Set2FAPolicy(http::Context& ctx) {
  // Stays empty when the body does not parse or the member cannot be read. The test below asks
  // whether a value is present, so an explicit false is accepted.
  std::optional<bool> wanted;
  if (auto in = http::bindJson(ctx)) {
    if (auto value = in->optionalBoolean("requireAdmin2FA")) wanted = *value;
  }
  if (!wanted) return badInput("requireAdmin2FA (true/false) is required");
  // Filled before the attempt so that success and failure record the same action and wanted value.
  // Requests refused above leave no event.
  audit::Event event = audit::FromContext(ctx);
  event.Action = "ADMIN_2FA_POLICY";
  event.TargetType = "setting";
  event.Details = *wanted ? "required" : "optional";
  if (!system::setAdmin2FARequirement(db_, *wanted)) {
    event.Result = "error";
    audit::Record(db_, std::move(event));
    return internal("Failed to save the setting");
  }
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.json(200, nlohmann::json{{"requireAdmin2FA", *wanted}});
  return {};
}

}  // namespace korvel::handlers
