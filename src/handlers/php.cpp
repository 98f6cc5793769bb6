/*
 * Manages PHP on the host: the version each domain runs, the one php.ini, and the installation of
 * further versions. Switching a domain depends on order: its pool is written before the virtual
 * host that points to it, and pools no longer needed go last. An installation is claimed in the
 * database by the request, then runs in a background task that records the outcome in the same
 * row, which the version list reads. A successful one also adds pools for accounts whose sites
 * chose the version beforehand.
 */
#include "handlers/php.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "common/background.h"
#include "common/log.h"
#include "common/time_text.h"
#include "database/domain_store.h"
#include "database/php_install_store.h"
#include "handlers/domains.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/nginx.h"
#include "system/php_host.h"
#include "system/phpfpm.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

// The word a failed installation leaves in its row; a new attempt may overwrite it.
constexpr std::string_view kPHPInstallFailed = "failed";

// "YYYY-MM-DD hh:mm:ss" in the host's local time.
std::string phpLocalClock(database::TimePoint at) {
  // to_time_t accepts only system_clock's own duration, hence the cast first.
  return text::dateTimeText(
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)),
      text::Zone::Local);
}

// The whole text must match an entry: with "8.2" in the list, "8.2.1" is still refused.
bool phpSupported(std::string_view version) {
  return std::find(system::SupportedPHPVersions.begin(), system::SupportedPHPVersions.end(), version) !=
         system::SupportedPHPVersions.end();
}

// Makes the account's pools those of its sites' versions, with the named site on the given one.
void phpSyncAccountPools(const std::string& username, const std::vector<database::SiteRecord>& sites,
                         const std::string& siteName, const std::string& siteVersion) {
  // The given version replaces the stored one for the named site, because the list was read before
  // the switch. With sites a and b both on 8.1 and a moving to 8.3, the result is {8.3, 8.1}; if a
  // were the only site, 8.1 would drop out and its pool with it. Several sites on one version
  // leave duplicates in the list.
  std::vector<std::string> versions;
  versions.reserve(sites.size());
  for (const database::SiteRecord& s : sites) versions.push_back(s.Name == siteName ? siteVersion : s.PHPVersion);
  // A failure is only logged, so callers carry on and cannot tell that the pools are out of step.
  if (auto synced = system::SyncPHPPools(username, versions); !synced) {
    log::printf("Warning: PHP-FPM pools of {}: {}", username, synced.error().message());
  }
}

// A version installed after sites chose it: the pools of every account with such a site, so that
// those sites answer without being switched again.
void phpInstallAddPools(database::DB& db, const std::string& version) {
  auto rows = database::DomainStore(db).List(std::nullopt);
  if (!rows) {
    log::printf("Warning: PHP {}: reading the sites failed: {}", version, rows.error().message());
    return;
  }
  // The listing has a row per domain, so an account with three sites on this version would
  // otherwise have its pool written three times.
  std::vector<std::string> done;
  for (const database::DomainListRow& row : *rows) {
    if (row.AccountUsername.empty() || !system::SamePHPFPM(row.PHPVersion, version)) continue;
    if (std::find(done.begin(), done.end(), row.AccountUsername) != done.end()) continue;
    // Noted before the write, so an account whose write fails is logged once and not tried again
    // for its next site.
    done.push_back(row.AccountUsername);
    if (auto written = system::WritePHPPool(row.AccountUsername, version); !written) {
      log::printf("Warning: PHP {} pool of {}: {}", version, row.AccountUsername, written.error().message());
    }
  }
}

// The logError key is left out when there is no text, so clients must treat it as optional.
nlohmann::ordered_json phpVersionEntry(std::string_view version, std::string_view status, std::string_view logError,
                                       database::TimePoint at) {
  nlohmann::ordered_json entry{{"version", version}, {"status", status}};
  if (!logError.empty()) entry["logError"] = logError;
  entry["updatedAt"] = phpLocalClock(at);
  return entry;
}

}  // namespace

std::unique_ptr<PHPIniHandler> NewPHPIniHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<PHPIniHandler>(db, cfg);
}

std::unique_ptr<PHPManagerHandler> NewPHPManagerHandler(database::DB& db) {
  return std::make_unique<PHPManagerHandler>(db);
}

void registerPHPRoutes(RouteGroups& g, Deps& deps) {
  PHPIniHandler& ini = *deps.phpIni;
  PHPManagerHandler& manager = *deps.phpManager;
  g.admin.get("/php-ini", route(ini, &PHPIniHandler::Get));
  // Both routes that change the host ask for fresh authentication; the two that only read do not.
  g.admin.post("/php-ini", {auth::RequireFreshAuth()}, route(ini, &PHPIniHandler::Save));
  g.admin.get("/php/versions", route(manager, &PHPManagerHandler::ListVersions));
  g.admin.post("/php/versions/install", {auth::RequireFreshAuth()}, route(manager, &PHPManagerHandler::InstallVersion));
}

// --- A domain's version ---

Result<void> DomainHandler::ChangePHPVersion(http::Context& ctx) {
  // This copy keeps the domain's old PHP version, which the rollback below needs.
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  constexpr std::string_view kBad = "Unsupported PHP version";
  constexpr std::string_view kFailed = "Failed to switch PHP version: ";
  auto [version] = TRY(http::bindTexts<1>(ctx, {{{"version", http::Required}}}, kBad));
  // Checked before the text reaches the pool and nginx writers. A version that is valid but not
  // installed is accepted.
  if (!system::ValidPHPVersion(version)) return badInput(std::string(kBad));

  database::DomainStore store(db_);
  // Read before anything changes, so a failure here leaves pools, nginx and the database as they
  // were.
  const std::vector<database::SiteRecord> sites = TRY(store.SitesOfAccount(site.AccountID));
  // The pool comes first: a site whose virtual host names a socket no pool serves answers 502.
  // A version that is not installed yet gets its pools when it is (phpInstallAddPools).
  const bool pooled = system::PHPFPMInstalled(version);
  if (pooled) {
    if (auto written = system::WritePHPPool(site.AccountUsername, version); !written) {
      return internal(std::string(kFailed) + written.error().message());
    }
  }
  const std::string root = servedRoot(site.DocumentRoot, site.DocrootSubdir);
  if (auto written = system::WriteNginxConfig(site.Name, root, cfg_.NginxConfigDir, version); !written) {
    // Undoes the pool written above by syncing with the old version. If a site on 8.1 fails to
    // move to 8.3, the account goes back to 8.1, and the 8.3 pool stays only if another of its
    // sites uses it. Without pooled, nothing was written and nothing needs undoing.
    if (pooled) phpSyncAccountPools(site.AccountUsername, sites, site.Name, site.PHPVersion);
    return internal(std::string(kFailed) + written.error().message());
  }
  // The virtual host already names the new version at this point, so a failed save is logged and
  // the request still succeeds.
  if (auto saved = store.SetPHPVersion(site.ID, version, database::now()); !saved) {
    log::printf("Warning: storing PHP {} for domain {} failed: {}", version, site.Name, saved.error().message());
  }
  // A version no site uses any more loses its pool.
  phpSyncAccountPools(site.AccountUsername, sites, site.Name, version);
  ctx.message("Domain php version successfully changed to PHP " + version);
  return {};
}

// --- php.ini ---

Result<void> PHPIniHandler::Get(http::Context& ctx) {
  auto text = system::ReadPHPIni();
  if (!text) return internal("Failed to read php.ini configuration file: " + text.error().message());
  ctx.json(200, nlohmann::json{{"config", *text}});
  return {};
}

Result<void> PHPIniHandler::Save(http::Context& ctx) {
  auto [config] = TRY(http::bindTexts<1>(ctx, {{{"config", http::Required}}}, "Configuration content is required"));
  // The limit is inclusive: 1048576 bytes pass and 1048577 are refused. A NUL byte is refused at
  // any size.
  if (config.size() > kMaxPHPIniBytes || config.find('\0') != std::string::npos) {
    return badInput("Invalid configuration");
  }
  if (auto saved = system::SavePHPIni(config); !saved) {
    return internal("Failed to write php.ini: " + saved.error().message());
  }
  ctx.message("php.ini saved and PHP-FPM restarted successfully");
  return {};
}

// --- Versions ---

Result<void> PHPManagerHandler::ListVersions(http::Context& ctx) {
  database::PHPInstallStore store(db_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view version : system::SupportedPHPVersions) {
    // One reading serves both the stored row and the answer, so a version first found now shows
    // the same time on the next call.
    const database::TimePoint at = database::now();
    auto row = store.Find(version);
    // The outer test is for a failed query, the inner one for a missing row; either way the host
    // itself is asked below. A row that exists wins over that check, whatever its status.
    if (row && *row) {
      const database::PHPInstallRow& r = **row;
      out.push_back(phpVersionEntry(version, r.Status, r.LogError, r.UpdatedAt));
      continue;
    }
    std::string_view status = "not_installed";
    // PHP found on the host without a row is recorded as installed, so later calls read it from
    // the table. "not_installed" is never stored here, so that check is repeated on each call.
    if (system::checkPHPSystemInstalled(version)) {
      status = "installed";
      (void)store.Put(version, status, "", at);
    }
    out.push_back(phpVersionEntry(version, status, "", at));
  }
  ctx.json(200, out);
  return {};
}

Result<void> PHPManagerHandler::InstallVersion(http::Context& ctx) {
  auto [version] = TRY(http::bindTexts<1>(ctx, {{{"version", http::Required}}}, "PHP Version parameter is required"));
  if (!phpSupported(version)) return badInput("Unsupported PHP Version. Choose from 7.4 to 8.4.");
  // The result has two layers: an error means the claim could not be made and answers 500, while a
  // contained text is the status that blocks it and answers 409. A blocking "installed" reads "PHP
  // version is already installed". Only an empty optional lets the installer start.
  auto claimed = database::PHPInstallStore(db_).ClaimInstall(version, database::now());
  if (!claimed) return internal("Failed to update installer status");
  const std::optional<std::string> blocking = *claimed;
  if (blocking) return conflict("PHP version is already " + *blocking);
  // The version is captured by value because the task outlives this request. It also uses this, so
  // the handler must live until the task ends.
  startBackgroundTask(
      "php-install", [this, version] { runRemiPHPInstaller(version); },
      [version](std::string_view what) { log::printf("Error: PHP {} installer: {}", version, what); });
  ctx.message("PHP version installation started in background");
  return {};
}

// Call it before requests are served. It passes no list of running tasks to the store, so it has
// no means of sparing an installation that this process has already begun.
void MarkInterruptedPHPInstalls(database::DB& db) {
  auto marked = database::PHPInstallStore(db).FailInterrupted(
      kPHPInstallFailed, "The panel stopped before the installation finished. Install the version again.",
      database::now());
  if (!marked) log::printf("Warning: marking interrupted PHP installations failed: {}", marked.error().message());
}

void PHPManagerHandler::runRemiPHPInstaller(const std::string& version) {
  log::printf("PHP {}: installation started", version);
  Result<void> installed = system::InstallPHPVersion(version);
  database::PHPInstallStore store(db_);
  // Either outcome replaces the claim made by InstallVersion. The result is kept and checked at
  // the end, so a failed write does not keep the pools from being added.
  Result<void> recorded = installed
                              ? store.Put(version, "installed", "", database::now())
                              : store.Put(version, kPHPInstallFailed, installed.error().message(), database::now());
  if (installed) {
    log::printf("PHP {}: installed", version);
    // ChangePHPVersion writes no pool for a version that is not installed, so sites that chose it
    // early get theirs here.
    phpInstallAddPools(db_, version);
  } else {
    log::printf("PHP {}: installation failed", version);
  }
  if (!recorded)
    log::printf("Warning: recording the PHP {} installation failed: {}", version, recorded.error().message());
}

}  // namespace korvel::handlers
