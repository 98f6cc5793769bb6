// PHP on the host: a domain's PHP version (DomainHandler::ChangePHPVersion, in php.cpp), the one
// global php.ini, and the list of PHP versions with the background installer of further ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

// The php.ini answers' limit: exactly 1 MiB is accepted.
inline constexpr std::size_t kMaxPHPIniBytes = 1048576;

class PHPIniHandler {
 public:
  PHPIniHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /api/admin/php-ini: {"config"}.
  Result<void> Get(http::Context& ctx);
  // POST /api/admin/php-ini {"config"}: checked, saved and PHP-FPM restarted.
  Result<void> Save(http::Context& ctx);

 private:
  [[maybe_unused]] database::DB& db_;
  [[maybe_unused]] const config::Config& cfg_;
};

class PHPManagerHandler {
 public:
  explicit PHPManagerHandler(database::DB& db) : db_(db) {}

  // GET /api/admin/php/versions: [{"version", "status", "logError"?, "updatedAt"}] of the six.
  Result<void> ListVersions(http::Context& ctx);
  // POST /api/admin/php/versions/install {"version"}: claims the version and starts the
  // installer in a task of its own.
  Result<void> InstallVersion(http::Context& ctx);

  // Installs the version and records the outcome in its row: "installed" with an empty log, or
  // "failed" with the installer's output.
  void runRemiPHPInstaller(const std::string& version);

 private:
  database::DB& db_;
};

// At the start of the process that owns the data directory: an installation that was running
// when the previous process ended can never finish, so its row says "failed" and the version
// may be installed again instead of answering 409 for ever.
void MarkInterruptedPHPInstalls(database::DB& db);

std::unique_ptr<PHPIniHandler> NewPHPIniHandler(database::DB& db, const config::Config& cfg);
std::unique_ptr<PHPManagerHandler> NewPHPManagerHandler(database::DB& db);

struct RouteGroups;
struct Deps;
void registerPHPRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
