// Start-up: the one entry of the executable. Decides from the first argument whether this run is
// a command-line task or the service, then brings the service up in a fixed order.
#include <sys/stat.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backup/open_runs.h"
#include "cli/dispatch.h"
#include "cli/service_env.h"
#include "common/log.h"
#include "common/memory.h"
#include "config/config.h"
#include "config/datadir_lock.h"
#include "database/db.h"
#include "handlers/application.h"
#include "handlers/php.h"
#include "http/server.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/outside_sources.h"
#include "system/panel_ssl.h"
#include "system/phpfpm.h"
#include "system/server_admin.h"
#include "system/service_manager.h"
#include "system/ssl.h"
#include "system/tickers.h"
#include "upgrade/upgrade.h"

namespace {

using namespace korvel;

int startup(std::span<const std::string> args) {
  // certbot's challenge hook: no configuration, data directory or database of its own.
  if (auto status = system::RunChallengeHook(args)) return *status;
  const bool commandLine = cli::isCommandLineRun(args);
  if (commandLine) cli::loadServiceEnv();

  auto loaded = config::Load();
  if (!loaded) log::fatalf("Configuration error: {}", loaded.error().message());
  loaded->PublicSuffixes = config::LoadPublicSuffixes(loaded->PublicSuffixFile);
  const config::Config cfg = std::move(*loaded);
  config::applyDataDirSettings(cfg);
  system::decideHostForm();
  if (!system::devMode()) {
    system::detectServiceManager();
    system::detectPHPFPMHostLayout();
    system::detectServerHostLayout();
    system::readOutsideSourceOverrides();
  }

  if (commandLine && args[0] == "dr-restore") {
    config::SecureDataDir();
    return cli::runDisasterRecovery(cfg, args.subspan(1));
  }
  if (commandLine) {
    struct stat st {};
    if (::stat(cfg.DBPath.c_str(), &st) != 0) {
      log::fatalf("panel database not found at {} (run as root on the panel server)", cfg.DBPath);
    }
  }
  config::SecureDataDir();

  auto opened = database::DB::New(cfg.DBPath);
  if (!opened) log::fatalf("Failed to initialize database: {}", opened.error().message());
  std::unique_ptr<database::DB> db = std::move(*opened);

  if (auto status = cli::dispatch(*db, cfg, args)) return *status;

  log::printf("Host operations: {} form", system::devMode() ? "development" : "Linux");
  // Only the process that owns the data directory may close its runs and clean its scratch files.
  auto dataDirLock = config::tryLockDataDir();
  if (!dataDirLock) log::printf("Warning: {}", dataDirLock.error().message());

  // The password is not needed here; later users read it from its file.
  if (auto admin = system::SetupMariaDBAdmin(); !admin) {
    log::printf("Warning: MariaDB admin setup failed: {}", admin.error().message());
  }
  upgrade::Run(*db, cfg);

  std::unique_ptr<handlers::Application> app = handlers::newApplication(*db, cfg);
  handlers::seedAll(app->deps);
  if (auto routed = handlers::buildRouter(*app); !routed) log::fatal(routed.error().message());

  if (dataDirLock) backup::MarkInterruptedBackups(*db);
  if (dataDirLock) handlers::MarkInterruptedPHPInstalls(*db);
  // A second process on the same data directory must not run the first one's schedules again.
  if (dataDirLock) system::StartTickers(*db, handlers::panelTickerWork());

  http::ServerOptions options;
  options.address = cfg.Host + ":" + std::to_string(cfg.Port);
  options.spoolDir = config::PrivateTmpDir();
  // A burst of requests opens a database connection per handler running at once; once the
  // burst is over two are enough for the next requests and the tickers. Once no handler has run
  // for a while, none is kept: the two used through the burst have their caches spread over the
  // heap, where they hold far more memory than a connection opened afresh.
  options.whenIdle = [&db = *db] { db.closeIdleConnections(2); };
  options.whenQuiet = [&db = *db] { db.closeIdleConnections(0); };
  log::printf("Korvel listening on {} (TLS: {})", options.address, cfg.TLS() ? "true" : "false");

  std::unique_ptr<system::CertReloader> certificates;
  if (cfg.TLS()) {
    auto reloader = system::NewCertReloader(cfg.TLSCert, cfg.TLSKey);
    if (!reloader) log::fatalf("panel TLS certificate: {}", reloader.error().message());
    certificates = std::move(*reloader);
    options.tls = [reloader = certificates.get()](SSL* connection) { return reloader->GetCertificate(connection); };
  }

  http::Server server(std::move(options), *app->router);
  if (auto listening = server.listen(); !listening) log::fatalf("Server stopped: {}", listening.error().message());
  Error stopped = server.run();
  log::fatalf("Server stopped: {}", stopped.message());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every thread's first allocation picks its arena.
  korvel::memory::limitArenasToProcessors();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return startup(args);
}
