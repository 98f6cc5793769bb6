// The domains of the hosting accounts: the listings with live certificate status, adding addon
// domains and subdomains within the package limits, renames, deletions, the served sub-folder of a
// domain's folder, and the DNS records the panel keeps for each domain. Administrators reach every
// domain, clients only the domains of their own account, through the one lookup LoadDomain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "database/domain_store.h"
#include "http/context.h"

namespace korvel::handlers {

// The domain of the route's ":id" as the caller may reach it: role "superadmin" any, every other
// role only the domains of the account in the request context. NotFound "Domain not found" (also
// for another account's domain) or "Domain has an invalid document root" (a stored folder outside
// the account's home, or none); a database failure is Internal.
Result<database::DomainSite> LoadDomain(database::DB& db, const http::Context& ctx);

// The folder the web server serves for a domain: its folder joined with the sub-folder, cleaned.
std::string servedRoot(std::string_view documentRoot, std::string_view subdir);

// The listing: every domain (accountID nothing) or one account's, ordered by type, then name,
// each with its live certificate status, which is stored when it changed. Never fails: a failed
// query lists nothing.
nlohmann::ordered_json listDomainEntries(database::DB& db, const config::Config& cfg,
                                         const std::optional<std::string>& accountID);

class DomainHandler {
 public:
  DomainHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /api/admin/domains and GET /api/domains: [listing entry].
  Result<void> ListAll(http::Context& ctx);
  Result<void> ListByAccount(http::Context& ctx);
  // POST /api/admin/domains and /api/domains {"accountId" (administrators), "name", "type"}:
  // 201 {"id", "name", "status", "type"}.
  Result<void> AddDomain(http::Context& ctx);
  // POST .../domains/:id/rename {"newName"}.
  Result<void> RenameDomain(http::Context& ctx);
  // DELETE .../domains/:id: every domain but a primary one.
  Result<void> DeleteDomain(http::Context& ctx);
  // POST .../domains/:id/docroot {"subdir"}: {"documentRoot", "message"}.
  Result<void> SetDocrootSubdir(http::Context& ctx);

  // POST .../domains/:id/php-version {"version"}: the site file (and the account's pools) for the
  // version, then the row (php.cpp).
  Result<void> ChangePHPVersion(http::Context& ctx);
  // POST .../domains/:id/wordpress {"dbName", "dbUser", "dbPassword", "title", "adminUser",
  // "adminPassword", "adminEmail"}: database, user, release, wp-config.php, the panel's plugins and
  // WP-CLI's installation (wordpress.cpp).
  Result<void> InstallWordPress(http::Context& ctx);
  // DELETE .../domains/:id/wordpress: the site's database and user when the account's, and every
  // file of the served folder (wordpress.cpp).
  Result<void> UninstallWordPress(http::Context& ctx);

  // GET .../domains/:id/dns (and the client's GET /api/dns/:id/records): [record entry].
  Result<void> ListDNSRecords(http::Context& ctx);
  // POST .../domains/:id/dns {"type", "name", "content", "ttl", "priority"}: 201 with the record.
  Result<void> AddDNSRecord(http::Context& ctx);
  // PUT .../domains/:id/dns/:recordId: every field replaced.
  Result<void> UpdateDNSRecord(http::Context& ctx);
  // DELETE .../domains/:id/dns/:recordId.
  Result<void> DeleteDNSRecord(http::Context& ctx);

  // The new domain's id, or the refusal with its status. Its folder is the account's home
  // followed by the name. Also used by transfers into an existing account.
  Result<std::string> addDomain(const std::string& accountID, std::string_view rawName, std::string_view type);

 private:
  // Whether the account may take the name (excludeID: the domain being renamed, "" when adding).
  Result<void> claimable(const std::string& name, const std::string& accountID, const std::string& excludeID);

  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<DomainHandler> NewDomainHandler(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
void registerDomainRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
