#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "handlers/server_handler.h"
#include "http/json.h"
#include "system/totp.h"

namespace korvel::handlers {

std::unique_ptr<ServerHandler> NewServerHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<ServerHandler>(db, cfg);
}

void ServerHandler::Get2FAPolicy(http::Context& ctx) {
  ctx.json(200, nlohmann::json{{"requireAdmin2FA", system::AdminRequires2FA(db_, cfg_)}});
}

void ServerHandler::Set2FAPolicy(http::Context& ctx) {
  std::optional<bool> wanted;
  if (auto in = http::bindJson(ctx)) {
    if (auto value = in->optionalBoolean("requireAdmin2FA")) wanted = *value;
  }
  if (!wanted) {
    ctx.error(400, "requireAdmin2FA (true/false) is required");
    return;
  }
  audit::Event event = audit::FromContext(ctx);
  event.Action = "ADMIN_2FA_POLICY";
  event.TargetType = "setting";
  event.Details = *wanted ? "required" : "optional";
  if (!system::setAdmin2FARequirement(db_, *wanted)) {
    event.Result = "error";
    audit::Record(db_, std::move(event));
    ctx.error(500, "Failed to save the setting");
    return;
  }
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.json(200, nlohmann::json{{"requireAdmin2FA", *wanted}});
}

}  // namespace korvel::handlers
