// What every area file needs to plug in: the route groups of the API, the shared dependencies
// with the handler record of each area, and the one list of areas (registerRoutes).
#pragma once

#include <memory>

#include "auth/limiter.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/router.h"

namespace korvel::handlers {

class AccountHandler;
class AuthHandler;
class BackupHandler;
class CronHandler;
class DomainHandler;
class DBHandler;
class GitHandler;
class FileHandler;
class PackageHandler;
class RestoreHandler;
class PHPIniHandler;
class PHPManagerHandler;
class ServerHandler;
class SnapshotHandler;
class TelemetryHandler;
class TerminalHandler;
class TransferHandler;
class VhostHandler;

// The route groups of the API, each starting with its parent's chain. Routes added to a group
// run its whole chain before their own middleware and handler.
struct RouteGroups {
  // /api: the CSRF check, then the audit trail. The login route lives here.
  http::RouteGroup api;
  // /api: + the session middleware.
  http::RouteGroup session;
  // /api/admin: + role "superadmin".
  http::RouteGroup admin;
  // /api: + role "client".
  http::RouteGroup client;
};

// What the areas share, built once at start-up and living as long as the process: the panel
// database, the configuration, the one login limiter, and one handler record per area.
struct Deps {
  database::DB& db;
  const config::Config& cfg;
  std::unique_ptr<auth::LoginLimiter> limiter;
  std::unique_ptr<AuthHandler> auth;
  std::unique_ptr<ServerHandler> server;
  std::unique_ptr<PackageHandler> packages;
  std::unique_ptr<AccountHandler> accounts;
  std::unique_ptr<CronHandler> cron;
  std::unique_ptr<VhostHandler> vhosts;
  std::unique_ptr<DomainHandler> domains;
  std::unique_ptr<GitHandler> git;
  std::unique_ptr<FileHandler> files;
  std::unique_ptr<DBHandler> databases;
  std::unique_ptr<PHPIniHandler> phpIni;
  std::unique_ptr<PHPManagerHandler> phpManager;
  std::unique_ptr<TelemetryHandler> telemetry;
  std::unique_ptr<TerminalHandler> terminal;
  std::unique_ptr<TransferHandler> transfers;
  std::unique_ptr<BackupHandler> backups;
  std::unique_ptr<RestoreHandler> restores;
  std::unique_ptr<SnapshotHandler> snapshots;

  Deps(database::DB& database, const config::Config& config);
  Deps(const Deps&) = delete;
  Deps& operator=(const Deps&) = delete;
  ~Deps();
};

// Binds a route method of a handler record that lives as long as the router.
template <typename Record>
http::RouteHandler route(Record& record, Result<void> (Record::*method)(http::Context&)) {
  return [&record, method](http::Context& ctx) { return (record.*method)(ctx); };
}

// Registers the routes of every area, each through its own register...Routes(groups, deps).
void registerRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
