// The host's resource figures: now, and the samples of the last 24 hours.
#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "database/telemetry_store.h"
#include "handlers/routes.h"
#include "handlers/server_handler.h"
#include "system/telemetry.h"

namespace korvel::handlers {

std::unique_ptr<TelemetryHandler> NewTelemetryHandler(database::DB& db) {
  return std::make_unique<TelemetryHandler>(db);
}

// Also registers the terminal route, so both deps.telemetry and deps.terminal must be set before
// this call.
void registerTelemetryRoutes(RouteGroups& g, Deps& deps) {
  TelemetryHandler& t = *deps.telemetry;
  g.admin.get("/telemetry", route(t, &TelemetryHandler::GetHistory));
  // Polled by every open dashboard: the session check and figures kept in memory only.
  g.admin.get("/telemetry/stats", route(t, &TelemetryHandler::GetStats)).inlineSafe();
  // The command runs as root, so a valid session alone is not enough here.
  g.admin.post("/terminal/run", {auth::RequireFreshAuth()}, route(*deps.terminal, &TerminalHandler::RunCommand));
}

// Reads the store on each request, unlike GetStats, and its route is not marked inlineSafe.
Result<void> TelemetryHandler::GetHistory(http::Context& ctx) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window is counted in Unix seconds: at 1,700,000,000 it starts from 1,699,913,600.
  auto samples = database::TelemetryStore(db_).Since(now - 86400);
  if (!samples) return internal("Failed to retrieve telemetry history");
  // With no samples in the window the answer is an empty array, not an error.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::TelemetrySample& s : *samples) {
    out.push_back(nlohmann::ordered_json{{"timestamp", s.Timestamp},
                                         {"cpuPercent", s.CPUPercent},
                                         {"ramPercent", s.RAMPercent},
                                         {"diskPercent", s.DiskPercent}});
  }
  ctx.json(200, out);
  return {};
}

// Its route is marked inlineSafe, so keep database access and other slow work out of this method.
Result<void> TelemetryHandler::GetStats(http::Context& ctx) {
  // One call fills the whole struct, so the figures in an answer come from the same copy.
  const system::SystemStats s = system::GetSystemStats();
  ctx.json(200, nlohmann::ordered_json{{"cpuPercent", s.cpuPercent},
                                       {"ramPercent", s.ramPercent},
                                       {"diskPercent", s.diskPercent},
                                       {"diskTotalMB", s.diskTotalMB},
                                       {"diskUsedMB", s.diskUsedMB}});
  return {};
}

}  // namespace korvel::handlers
