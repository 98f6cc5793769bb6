// The server-administration area: the host's services and security settings, the panel-wide
// administrator two-factor policy and the panel's own certificate; also the telemetry routes and
// the root command runner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

  // GET /api/admin/services: [{"name", "label", "active"}] for the five managed services.
  Result<void> GetServices(http::Context& ctx);
  // POST /api/admin/services/control {"service", "action"}.
  Result<void> ControlService(http::Context& ctx);
  // GET /api/admin/security: {"sshPort", "selinux", "csfActive"}.
  Result<void> GetSecurityStatus(http::Context& ctx);
  // POST /api/admin/security/sshport {"port"}.
  Result<void> ChangeSSHPort(http::Context& ctx);
  // POST /api/admin/security/selinux?action=enforcing|permissive.
  Result<void> ToggleSELinux(http::Context& ctx);
  // POST /api/admin/nginx/restart.
  Result<void> RestartNginx(http::Context& ctx);
  // POST /api/admin/redis/flush.
  Result<void> FlushRedis(http::Context& ctx);
  // GET /api/admin/timezone: {"timezone", "strictMode", "bufferPoolSize", "maxConnections",
  // "totalRamGb"}.
  Result<void> GetTimezoneSettings(http::Context& ctx);
  // POST /api/admin/timezone {"timezone", "strictMode", "bufferPoolSize", "maxConnections"}.
  Result<void> UpdateTimezoneSettings(http::Context& ctx);

 private:
  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<ServerHandler> NewServerHandler(database::DB& db, const config::Config& cfg);

// The host's resource figures: now, and the samples of the last 24 hours.
class TelemetryHandler {
 public:
  explicit TelemetryHandler(database::DB& db) : db_(db) {}

  // GET /api/admin/telemetry: [{"timestamp", "cpuPercent", "ramPercent", "diskPercent"}], oldest
  // first.
  Result<void> GetHistory(http::Context& ctx);
  // GET /api/admin/telemetry/stats: {"cpuPercent", "ramPercent", "diskPercent", "diskTotalMB",
  // "diskUsedMB"}.
  Result<void> GetStats(http::Context& ctx);

 private:
  database::DB& db_;
};

std::unique_ptr<TelemetryHandler> NewTelemetryHandler(database::DB& db);

// The root command runner: one shell command as the panel process, audited.
class TerminalHandler {
 public:
  // POST /api/admin/terminal/run {"command", "cwd"}: 200 {"output", "error"}.
  Result<void> RunCommand(http::Context& ctx);
};

// The longest command the runner takes, in bytes.
inline constexpr std::size_t kTerminalCommandLimit = 8000;
// The audit text of a command: "root command: " and the command, cut after 1000 bytes with "…",
// each line feed shown as " ⏎ ".
std::string terminalAuditDetails(std::string_view command);

struct RouteGroups;
struct Deps;
// GET and POST /api/admin/security/2fa-policy and /api/admin/panel-ssl.
void registerServerRoutes(RouteGroups& groups, Deps& deps);
// The services, security, nginx, Redis and time-zone routes under /api/admin.
void registerServerHostRoutes(RouteGroups& groups, Deps& deps);
// /api/admin/telemetry, /api/admin/telemetry/stats and /api/admin/terminal/run.
void registerTelemetryRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
