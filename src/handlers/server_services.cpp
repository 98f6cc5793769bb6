// The host's services, security settings, nginx restart, Redis flush and time zone.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "handlers/routes.h"
#include "handlers/server_handler.h"
#include "http/json.h"
#include "system/server_admin.h"

namespace korvel::handlers {

// Paths are relative to the admin group, whose chain has already required a session and the
// superadmin role, so the handlers below make no role check of their own. The record is captured
// by reference in each route: deps.server must be filled before this runs and must outlive the
// router.
void registerServerHostRoutes(RouteGroups& g, Deps& deps) {
  ServerHandler& s = *deps.server;
  g.admin.get("/services", route(s, &ServerHandler::GetServices));
  g.admin.post("/services/control", {auth::RequireFreshAuth()}, route(s, &ServerHandler::ControlService));
  g.admin.get("/security", route(s, &ServerHandler::GetSecurityStatus));
  g.admin.post("/security/sshport", {auth::RequireFreshAuth()}, route(s, &ServerHandler::ChangeSSHPort));
  g.admin.post("/security/selinux", {auth::RequireFreshAuth()}, route(s, &ServerHandler::ToggleSELinux));
  g.admin.post("/nginx/restart", route(s, &ServerHandler::RestartNginx));
  g.admin.post("/redis/flush", {auth::RequireFreshAuth()}, route(s, &ServerHandler::FlushRedis));
  g.admin.get("/timezone", route(s, &ServerHandler::GetTimezoneSettings));
  g.admin.post("/timezone", {auth::RequireFreshAuth()}, route(s, &ServerHandler::UpdateTimezoneSettings));
}

Result<void> ServerHandler::GetServices(http::Context& ctx) {
  const std::vector<system::ServiceState> states = TRY(system::ServiceStates());
  // Starts as an explicit array, so a host with no listed services answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const system::ServiceState& s : states) {
    out.push_back(nlohmann::ordered_json{{"name", s.name}, {"label", s.label}, {"active", s.active}});
  }
  ctx.json(200, out);
  return {};
}

Result<void> ServerHandler::ControlService(http::Context& ctx) {
  // Both fields are bound in one step and share one message, whichever of them is missing.
  const auto [service, action] = TRY(http::bindTexts<2>(
      ctx, {{{"service", http::Required}, {"action", http::Required}}}, "Service and action are required"));
  // The action is checked before the service, so a body with both wrong gets the action message.
  // Both checks must stay ahead of system::ControlService, which gets the client's own words.
  if (!system::isServiceAction(action)) return badInput("Invalid action (must be start, stop, restart, reload)");
  if (!system::isManagedService(service)) return badInput("Invalid service target");
  TRY(system::ControlService(service, action));
  ctx.message(fmt::format("Service {} triggered '{}' successfully", service, action));
  return {};
}

Result<void> ServerHandler::GetSecurityStatus(http::Context& ctx) {
  const system::SecurityState state = TRY(system::SecurityStatus());
  ctx.json(200, nlohmann::ordered_json{
                    {"sshPort", state.sshPort}, {"selinux", state.selinux}, {"csfActive", state.csfActive}});
  return {};
}

Result<void> ServerHandler::ChangeSSHPort(http::Context& ctx) {
  // Zero stands for "no usable port": a body that does not parse, a missing field and an explicit
  // 0 all end in "Port is required".
  std::int64_t port = 0;
  if (auto in = http::bindJson(ctx)) {
    if (auto value = in->integer("port", http::Required)) port = *value;
  }
  if (port == 0) return badInput("Port is required");
  // The range is checked while the value is still 64 bits wide, which is what makes the cast to
  // int below lossless. Narrowed first, 4294967318 would typically become 22 and pass; here it is
  // refused, as are -1 and 65536.
  if (port < 1 || port > 65535) return badInput("Invalid port number");
  TRY(system::ChangeSSHPort(static_cast<int>(port)));
  ctx.message(fmt::format("SSH port changed to {} successfully", port));
  return {};
}

Result<void> ServerHandler::ToggleSELinux(http::Context& ctx) {
  // Read from the query string, not from a body. An absent parameter becomes an empty text and is
  // refused below; the comparison is exact, so "Enforcing" is refused too.
  const std::string action = ctx.request().query("action").value_or("");
  if (action != "enforcing" && action != "permissive") {
    return badInput("Action must be 'enforcing' or 'permissive'");
  }
  TRY(system::SetSELinux(action));
  ctx.message(fmt::format("SELinux set to {} successfully", action));
  return {};
}

Result<void> ServerHandler::RestartNginx(http::Context& ctx) {
  // TRY leaves on failure, so the success message is written only after the restart has been
  // reported as done.
  TRY(system::RestartNginx());
  ctx.message("Nginx restarted successfully");
  return {};
}

Result<void> ServerHandler::FlushRedis(http::Context& ctx) {
  TRY(system::FlushRedis());
  ctx.message("Redis cache flushed successfully");
  return {};
}

Result<void> ServerHandler::GetTimezoneSettings(http::Context& ctx) {
  const system::TimezoneSettings s = TRY(system::GetTimezoneSettings());
  // Four of these keys are the ones UpdateTimezoneSettings reads back, so renaming one here means
  // renaming it there. totalRamGb is for information only and is not read from an update.
  ctx.json(200, nlohmann::ordered_json{{"timezone", s.timezone},
                                       {"strictMode", s.strictMode},
                                       {"bufferPoolSize", s.bufferPoolSize},
                                       {"maxConnections", s.maxConnections},
                                       {"totalRamGb", s.totalRamGb}});
  return {};
}

Result<void> ServerHandler::UpdateTimezoneSettings(http::Context& ctx) {
  auto in = http::bindJson(ctx);
  if (!in) return badInput("Timezone is required");
  // Filled from the body, then checked as a whole before anything is applied; a refused value
  // therefore leaves the host's settings as they were.
  system::TimezoneSettings wanted;
  {
    auto zone = in->text("timezone", http::Required);
    auto strict = in->boolean("strictMode");
    auto pool = in->text("bufferPoolSize");
    auto connections = in->integer("maxConnections");
    // One message covers a failure to bind any of the four fields, not just the time zone.
    if (!zone || !strict || !pool || !connections) return badInput("Timezone is required");
    wanted.timezone = std::move(*zone);
    wanted.strictMode = *strict;
    wanted.bufferPoolSize = std::move(*pool);
    wanted.maxConnections = *connections;
  }
  // checkTimezone returns the refusal's text, so an empty result means that the zone is accepted.
  if (auto refused = system::checkTimezone(wanted.timezone)) return badInput(std::move(*refused));
  if (!system::validBufferPoolSize(wanted.bufferPoolSize)) {
    return badInput("Buffer pool size must look like 512M or 4G");
  }
  // Both ends are allowed: 0 and 10000 pass, -1 and 10001 do not.
  if (wanted.maxConnections < 0 || wanted.maxConnections > 10000) return badInput("Max connections out of range");
  TRY(system::UpdateTimezoneSettings(wanted));
  ctx.message("System and MariaDB timezone & performance settings updated successfully!");
  return {};
}

}  // namespace korvel::handlers
