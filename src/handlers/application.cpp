/*
 * Assembles the service from its parts and defines what it does at start-up and in the background.
 * The dependencies are built first and are enough for seeding; the router comes later, because its
 * groups and routes are made over those same handlers. Building the router can fail and then stops
 * with an error, while a failed seeding step is only logged. The background work is handed out as
 * a set of functions that receive the database with each call.
 */
#include "handlers/application.h"

#include "audit/audit.h"
#include "auth/filters.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/session.h"
#include "backup/run.h"
#include "common/background.h"
#include "common/log.h"
#include "handlers/accounts.h"
#include "handlers/auth.h"
#include "handlers/backup_handler.h"
#include "handlers/backup_restore.h"
#include "handlers/cron.h"
#include "handlers/databases.h"
#include "handlers/domains.h"
#include "handlers/files.h"
#include "handlers/git.h"
#include "handlers/php.h"
#include "handlers/server_handler.h"
#include "handlers/snapshots.h"
#include "handlers/transfer.h"
#include "handlers/vhost.h"
#include "http/cors.h"
#include "http/embedded.h"
#include "snapshot/engine.h"
#include "system/phpmyadmin.h"
#include "system/telemetry.h"
#include "system/usage.h"

namespace korvel::handlers {
namespace {

RouteGroups buildGroups(http::Router& router, database::DB& db) {
  // Filters add up along the nesting: a request for /api/admin/accounts meets those of the API
  // group, then the session filter, then the role check. Login hangs on the API group alone, since
  // no session exists yet. The client group adds no path, so "/account" there becomes
  // /api/account.
  http::RouteGroup api = router.group("/api", {auth::CSRF(), audit::Middleware(db)});
  http::RouteGroup session = api.group("", {auth::Middleware(db)});
  http::RouteGroup admin = session.group("/admin", {auth::RequireRole({"superadmin"})});
  http::RouteGroup client = session.group("", {auth::RequireRole({"client"})});
  return RouteGroups{.api = api, .session = session, .admin = admin, .client = client};
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here. The
// limiter must therefore be declared before the authentication handler, whose constructor
// dereferences it.
Deps::Deps(database::DB& database, const config::Config& config)
    : db(database),
      cfg(config),
      limiter(auth::NewLoginLimiter(auth::kLoginWindow)),
      auth(NewAuthHandler(database, config, *limiter)),
      server(NewServerHandler(database, config)),
      packages(NewPackageHandler(database)),
      accounts(NewAccountHandler(database, config)),
      cron(NewCronHandler(database)),
      vhosts(NewVhostHandler(database, config)),
      domains(NewDomainHandler(database, config)),
      git(NewGitHandler(database, std::chrono::seconds(config.GitTimeoutSeconds))),
      files(NewFileHandler(database, config)),
      databases(NewDBHandler(database, config)),
      phpIni(NewPHPIniHandler(database, config)),
      phpManager(NewPHPManagerHandler(database)),
      telemetry(NewTelemetryHandler(database)),
      terminal(std::make_unique<TerminalHandler>()),
      transfers(NewTransferHandler(database, config)),
      backups(NewBackupHandler(database)),
      restores(NewRestoreHandler(database, config)),
      snapshots(NewSnapshotHandler(database, config)) {}

// Defined here because destroying a unique_ptr needs the complete handler types, which the
// includes above supply.
Deps::~Deps() = default;

std::unique_ptr<Application> newApplication(database::DB& db, const config::Config& cfg) {
  return std::make_unique<Application>(db, cfg);
}

const std::vector<Seeder>& seeders() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<Seeder> list = {
      {"admin user", [](Deps& deps) { return deps.auth->Seed(); }},
      {"packages", [](Deps& deps) { return deps.packages->Seed(); }},
  };
  return list;
}

void seedAll(Deps& deps) {
  for (const Seeder& seeder : seeders()) {
    // The loop goes on after a failure, so a problem with the admin user does not keep the
    // packages from being seeded.
    if (auto seeded = seeder.seed(deps); !seeded) {
      log::printf("Warning: failed to seed {}: {}", seeder.what, seeded.error().message());
    }
  }
}

Result<void> buildRouter(Application& app) {
  const config::Config& cfg = app.deps.cfg;
  if (!cfg.FrontendURL.empty()) {
    // The middleware made here is thrown away; the call serves to reject a bad URL with a message
    // that names the setting. The router receives the plain URL further down. An empty setting
    // skips the test.
    if (auto cors = http::corsMiddleware(cfg.FrontendURL); !cors) {
      return std::unexpected(Error::wrap("Configuration error: TERVANE_FRONTEND_URL", cors.error()));
    }
  }
  http::RouterOptions options;
  options.trustedProxies = cfg.TrustedProxies;
  options.ipAllowList = auth::IPAllowList(cfg.AllowCIDRs);
  options.securityHeaders = auth::SecurityHeaders(cfg.TLS());
  options.frontendUrl = cfg.FrontendURL;
  // Only the address is stored, so the tree must outlive the router.
  options.tree = &http::webTree();
  auto router = http::Router::create(std::move(options));
  if (!router) return std::unexpected(Error::wrap("Failed to extract embedded static files", router.error()));

  // Before the first request, so that an unknown user name costs no more than a known one.
  auth::PrepareDummyHash();

  // The router has to be in its final place first: the groups are built from it, and the handlers
  // are registered through them.
  app.router = std::move(*router);
  RouteGroups& groups = app.groups.emplace(buildGroups(*app.router, app.deps.db));
  // Answered on the I/O thread: it only reads memory.
  app.router->root().get("/api/health", http::healthHandler).inlineSafe();
  registerRoutes(groups, app.deps);
  return {};
}

system::TickerWork panelTickerWork() {
  // The results are not looked at: each operation logs what it needs to.
  system::TickerWork work;
  work.telemetrySample = [](database::DB& db) { (void)system::LogTelemetrySample(db); };
  work.dueSnapshotSchedules = [](database::DB& db, system::Clock::WallTime tick) {
    snapshot::RunDueSnapshotSchedules(db, tick);
  };
  work.backupJob = [](database::DB& db, const std::string& id) { (void)backup::ExecuteBackupJob(db, id); };
  work.accountUsage = [](database::DB& db) { (void)system::SyncAllAccountsUsage(db); };
  work.expiredSessions = [](database::DB& db) { auth::PurgeExpiredSessions(db); };
  work.expiredSignOns = [](database::DB& db) { system::CleanupPhpMyAdminUsers(db); };
  // Runs the given task under the name "backup-job" in the background, so the ticker that starts
  // it need not wait for a backup to end.
  work.startTask = [](std::function<void()> task) { startBackgroundTask("backup-job", std::move(task)); };
  return work;
}

}  // namespace korvel::handlers
