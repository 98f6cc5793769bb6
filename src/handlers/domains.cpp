/*
 * Lists, adds, renames, deletes and re-roots hosted sites by keeping three things in step: the
 * site's folder, its web server file and its database row. A request for an existing domain first
 * goes through LoadDomain, which turns the route's id into a row the caller may reach. Additions
 * and renames then hold ProvisionLock while claimable checks the name, the server is changed and
 * the row is written last. A deletion works the other way round: web server file, certificate,
 * folder, then row. The handler keeps no state of its own beyond the references to the database
 * and the configuration.
 */
#include "handlers/domains.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "accounts/create.h"
#include "accounts/provision.h"
#include "audit/audit.h"
#include "auth/middleware.h"
#include "common/escape.h"
#include "common/log.h"
#include "common/text.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/linux_user.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"
#include "system/safety.h"
#include "system/site_folders.h"
#include "system/ssl.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kDomainsNotFound = "Domain not found";
constexpr std::string_view kDomainsBadRoot = "Domain has an invalid document root";
constexpr std::string_view kDomainsBadSubdir = "Use a relative folder like public or app/public";

// Trimmed of white space and lower-cased, the one stored form of a domain name.
std::string domainsNormalName(std::string_view raw) { return text::asciiLower(text::trimUnicodeSpace(raw)); }

// A stored time that does not parse is passed on as it stands, so one odd row does not fail the
// listing.
std::string domainsTimeText(std::string_view stored) {
  if (auto at = database::parseTime(stored)) return audit::formatRFC3339(*at);
  return std::string(stored);
}

bool domainsIsAdmin(const http::Context& ctx) { return ctx.text(http::ctxkey::role) == "superadmin"; }

// Building an entry is not a pure read: it looks up the certificate and the site's files on the
// host, and may write the certificate status back to the row.
nlohmann::ordered_json domainsEntry(database::DB& db, const config::Config& cfg, const database::DomainListRow& row) {
  const std::string served = servedRoot(row.DocumentRoot, row.DocrootSubdir);
  const system::CertState cert = system::CertStatus(row.Name, cfg.NginxConfigDir);
  // The stored status is a copy of what the host reports. A failed write is ignored because the
  // entry below uses the live value, and the next listing finds the same difference and tries
  // again.
  if (cert.status != row.SSLStatus) (void)database::DomainStore(db).RefreshSSLStatus(row.ID, cert.status);
  // Stays JSON null when there is no expiry date, so the "sslExpires" member is present either
  // way.
  nlohmann::ordered_json expires = nullptr;
  if (cert.notAfter) {
    // The certificate's time may have another resolution than the database clock, so it is cast to
    // the duration formatRFC3339 is given elsewhere.
    expires = audit::formatRFC3339(std::chrono::time_point_cast<database::TimePoint::duration>(*cert.notAfter));
  }
  return nlohmann::ordered_json{
      {"id", row.ID},
      {"accountId", row.AccountID},
      {"name", row.Name},
      {"type", row.Type},
      {"status", row.Status},
      {"phpVersion", row.PHPVersion},
      {"documentRoot", served},
      {"docrootSubdir", row.DocrootSubdir},
      {"sslStatus", cert.status},
      {"sslExpires", expires},
      {"createdAt", domainsTimeText(row.CreatedAt)},
      {"accountUsername", row.AccountUsername},
      {"wpInstalled",
       !row.AccountUsername.empty() && system::SiteFileExists(row.AccountUsername, served, "wp-config.php")},
  };
}

}  // namespace

std::unique_ptr<DomainHandler> NewDomainHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<DomainHandler>(db, cfg);
}

// Needs deps.domains to be set already, as it is dereferenced at once.
void registerDomainRoutes(RouteGroups& g, Deps& deps) {
  DomainHandler& d = *deps.domains;
  g.admin.get("/domains", route(d, &DomainHandler::ListAll));
  g.client.get("/domains", route(d, &DomainHandler::ListByAccount));
  // Both groups get the same paths and handlers. What separates an administrator from a client is
  // the role and account in the request context, which LoadDomain and AddDomain read.
  for (http::RouteGroup* group : {&g.admin, &g.client}) {
    group->post("/domains", route(d, &DomainHandler::AddDomain));
    group->post("/domains/:id/rename", route(d, &DomainHandler::RenameDomain));
    // Deleting a domain and uninstalling WordPress both remove files, and these two routes carry
    // the additional RequireFreshAuth step.
    group->del("/domains/:id", {auth::RequireFreshAuth()}, route(d, &DomainHandler::DeleteDomain));
    group->post("/domains/:id/docroot", route(d, &DomainHandler::SetDocrootSubdir));
    group->get("/domains/:id/dns", route(d, &DomainHandler::ListDNSRecords));
    group->post("/domains/:id/dns", route(d, &DomainHandler::AddDNSRecord));
    group->put("/domains/:id/dns/:recordId", route(d, &DomainHandler::UpdateDNSRecord));
    group->del("/domains/:id/dns/:recordId", route(d, &DomainHandler::DeleteDNSRecord));
    group->post("/domains/:id/php-version", route(d, &DomainHandler::ChangePHPVersion));
    group->post("/domains/:id/wordpress", route(d, &DomainHandler::InstallWordPress));
    group->del("/domains/:id/wordpress", {auth::RequireFreshAuth()}, route(d, &DomainHandler::UninstallWordPress));
  }
  // A second path to the same listing: ":id" is the domain's id here too, since LoadDomain reads
  // that parameter.
  g.client.get("/dns/:id/records", route(d, &DomainHandler::ListDNSRecords));
}

Result<database::DomainSite> LoadDomain(database::DB& db, const http::Context& ctx) {
  auto found = database::DomainStore(db).SiteByID(ctx.param("id"));
  if (!found) return internal("Failed to read the domain: " + found.error().message());
  // The result holds an optional: a failed query has already left as Internal, while an empty
  // optional means that no row has this id.
  std::optional<database::DomainSite> row = std::move(*found);
  if (!row) return notFound(std::string(kDomainsNotFound));
  database::DomainSite site = std::move(*row);
  // Another account's domain gets the same answer as a missing one, so a client cannot learn which
  // ids exist.
  if (!domainsIsAdmin(ctx) && site.AccountID != ctx.text(http::ctxkey::accountId)) {
    return notFound(std::string(kDomainsNotFound));
  }
  // The handlers go on to create, move and delete folders from these two stored values. A row with
  // a bad user name, or a folder outside the home, is stopped here before any of that starts.
  if (!system::CheckUsername(site.AccountUsername) || site.DocumentRoot.empty() ||
      !system::IsWithin(system::HomeDir(site.AccountUsername), site.DocumentRoot)) {
    return notFound(std::string(kDomainsBadRoot));
  }
  return site;
}

// With "/srv/a/x.org" and "app/public" the result is "/srv/a/x.org/app/public". An empty
// sub-folder gives the document root back unchanged, without cleaning it.
std::string servedRoot(std::string_view documentRoot, std::string_view subdir) {
  if (subdir.empty()) return std::string(documentRoot);
  return system::CleanPath(std::string(documentRoot) + "/" + std::string(subdir));
}

nlohmann::ordered_json listDomainEntries(database::DB& db, const config::Config& cfg,
                                         const std::optional<std::string>& accountID) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto rows = database::DomainStore(db).List(accountID);
  if (!rows) {
    // The caller gets an empty array, which looks the same as an account without domains; the log
    // line is the one trace of the failure.
    log::printf("Warning: domain listing failed: {}", rows.error().message());
    return out;
  }
  for (const database::DomainListRow& row : *rows) out.push_back(domainsEntry(db, cfg, row));
  return out;
}

Result<void> DomainHandler::ListAll(http::Context& ctx) {
  ctx.json(200, listDomainEntries(db_, cfg_, std::nullopt));
  return {};
}

Result<void> DomainHandler::ListByAccount(http::Context& ctx) {
  ctx.json(200, listDomainEntries(db_, cfg_, std::string(ctx.text(http::ctxkey::accountId))));
  return {};
}

// --- Adding ---

Result<void> DomainHandler::claimable(const std::string& name, const std::string& accountID,
                                      const std::string& excludeID) {
  // Both callers hold ProvisionLock here and keep it until the row is written, because the answers
  // below are good only while no other claim can run.
  TRY_VOID(system::RefusePanelHostName(name, cfg_));
  database::DomainStore store(db_);
  auto taken = store.NameTakenExcept(name, excludeID);
  if (!taken) return internal("Failed to check the domain name: " + taken.error().message());
  if (*taken) return conflict("Domain already exists");
  // Names that cannot be read must not count as free: the check guards other accounts' sites.
  TRY_VOID(accounts::RefuseDomainOverlap(db_, name, accountID));
  // Catches a site file that has no domain row. In a rename the domain's own file still bears the
  // old name, so it does not get in the way.
  if (system::VhostExists(name, cfg_.NginxConfigDir)) {
    return conflict("A web server configuration for this name already exists on the server");
  }
  return {};
}

Result<std::string> DomainHandler::addDomain(const std::string& accountID, std::string_view rawName,
                                             std::string_view type) {
  if (type != "addon" && type != "subdomain") return badInput("Type must be 'addon' or 'subdomain'");
  const std::string name = domainsNormalName(rawName);
  if (!system::ValidDomain(name)) return badInput("Invalid domain name format");
  // Runs on the normalised name, as do the later checks, so "Example.ORG " and "example.org" are
  // judged alike.
  TRY_VOID(config::RefusePublicSuffix(cfg_.PublicSuffixes.get(), name));

  database::DomainStore store(db_);
  auto owner = store.OwnerForNewDomain(accountID);
  if (!owner) return internal("Failed to read the hosting account: " + owner.error().message());
  const std::optional<database::DomainOwner> found = *owner;
  if (!found) return notFound("Hosting account not found");
  auto counts = store.CountsOfAccount(accountID);
  if (!counts) return internal("Failed to count the account's domains: " + counts.error().message());
  const database::DomainOwner& account = *found;
  // A limit of 0 or less means no limit. With a limit of 5, an account holding 4 addon domains may
  // add one and an account holding 5 is refused. Addon domains and subdomains are counted against
  // separate limits.
  if (type == "addon" && account.MaxDomains > 0 && counts->Domains >= account.MaxDomains) {
    return forbidden(fmt::format("Package limit reached ({} domains)", account.MaxDomains));
  }
  if (type == "subdomain" && account.MaxSubdomains > 0 && counts->Subdomains >= account.MaxSubdomains) {
    return forbidden(fmt::format("Package limit reached ({} subdomains)", account.MaxSubdomains));
  }

  // From the name checks to the insert no other claim may run: a loser of the insert would
  // remove the site file of the winner when it undoes its own.
  auto lock = accounts::ProvisionLock::Acquire();
  if (!lock) return internal("Failed to save domain: " + lock.error().message());
  // The empty id excludes no row, so any existing domain of this name counts as taken.
  TRY_VOID(claimable(name, accountID, ""));

  const std::string folder = system::HomeDir(account.Username) + "/" + name;
  if (auto made = system::MakeSiteFolder(account.Username, folder); !made) {
    return internal("Failed to create document root: " + made.error().message());
  }
  if (auto served = system::WriteNginxConfig(name, folder, cfg_.NginxConfigDir, "default"); !served) {
    return internal("Failed to configure web server: " + served.error().message());
  }
  const std::string id = database::newUUID();
  const database::TimePoint at = database::now();
  // When the insert fails, the site file written above is taken away again. Left in place, it
  // would make claimable refuse the same name on the next try.
  if (auto saved = store.Insert({id, accountID, name, std::string(type), folder, at}); !saved) {
    (void)system::RemoveNginxConfig(name, cfg_.NginxConfigDir);
    return internal("Failed to save domain");
  }
  return id;
}

Result<void> DomainHandler::AddDomain(http::Context& ctx) {
  constexpr std::string_view kBad = "Domain name and type are required";
  auto in = http::bindJson(ctx);
  if (!in) return badInput(std::string(kBad));
  auto name = in->text("name", http::Required);
  auto type = in->text("type", http::Required);
  // Read for clients too, so an accountId of the wrong JSON type refuses the body whoever sends
  // it.
  auto bodyAccount = in->text("accountId");
  if (!name || !type || !bodyAccount) return badInput(std::string(kBad));
  // A client's own accountId member is ignored in favour of the account in the request context; an
  // administrator's empty or unknown one is left to addDomain to refuse.
  const std::string accountID = domainsIsAdmin(ctx) ? *bodyAccount : std::string(ctx.text(http::ctxkey::accountId));
  const std::string id = TRY(addDomain(accountID, *name, *type));
  // addDomain gives back the id alone, so the name is normalised once more to show the caller the
  // stored form.
  ctx.json(201, nlohmann::json{{"id", id}, {"name", domainsNormalName(*name)}, {"type", *type}, {"status", "active"}});
  return {};
}

// --- Renaming ---

Result<void> DomainHandler::RenameDomain(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  auto [rawName] = TRY(http::bindTexts<1>(ctx, {{{"newName", http::Required}}}, "New domain name is required"));
  const std::string name = domainsNormalName(rawName);
  if (!system::ValidDomain(name)) return badInput("Invalid domain name format");
  // Must come before claimable, which would find the domain's own site file and answer with a
  // conflict.
  if (name == site.Name) {
    ctx.message("Domain unchanged");
    return {};
  }
  TRY_VOID(config::RefusePublicSuffix(cfg_.PublicSuffixes.get(), name));
  auto lock = accounts::ProvisionLock::Acquire();
  if (!lock) return internal("Failed to rename domain: " + lock.error().message());
  // Passing the domain's own id keeps its row from counting as a rival for the name.
  TRY_VOID(claimable(name, site.AccountID, site.ID));

  const std::string oldBase = system::CleanPath(site.DocumentRoot);
  std::string newBase = site.DocumentRoot;
  bool moved = false;
  // The folder follows the name only if it was named after the domain: for old.org renamed to
  // new.org, "/srv/a/old.org" becomes "/srv/a/new.org", while "/srv/a/shop" stays. A primary
  // domain's folder stays in any case.
  if (site.Type != "primary" && text::pathLeaf(oldBase) == site.Name) {
    newBase = std::string(text::pathParent(oldBase)) + "/" + name;
    if (auto move = system::MoveSiteFolder(site.AccountUsername, oldBase, newBase); move) {
      // Set for a real move only. When the old folder is missing, newBase keeps the new path,
      // which is then served and stored, but there is nothing to move back on failure.
      moved = true;
    } else if (move.error().kind() != ErrorKind::NotFound) {
      return internal("Failed to rename folder: " + move.error().message());
    }
  }
  const std::string served = servedRoot(newBase, site.DocrootSubdir);
  // A folder that moved, or was made before the web server was given its folders, is served
  // from now on: it must be one the web server may read. A missing folder goes on as before.
  Result<void> written = system::OpenSiteFolderToWebServer(site.AccountUsername, served);
  if (!written && written.error().kind() == ErrorKind::NotFound) written = {};
  // The old name's site file is still in place at this point and goes only after the new one is
  // written, so a failure here leaves the old configuration standing.
  if (written) written = system::WriteNginxConfig(name, served, cfg_.NginxConfigDir, site.PHPVersion);
  if (!written) {
    // Puts the folder back where the old site file and the unchanged row expect it. If that fails
    // too, the log names both paths for a repair by hand.
    if (moved) {
      if (auto back = system::MoveSiteFolder(site.AccountUsername, newBase, oldBase); !back) {
        log::printf("Warning: moving {} back to {} failed: {}", newBase, oldBase, back.error().message());
      }
    }
    return internal("Failed to configure web server: " + written.error().message());
  }
  (void)system::RemoveNginxConfig(site.Name, cfg_.NginxConfigDir);
  // The certificate was issued for the old name and does not cover the new one, hence the closing
  // message about SSL.
  system::DeleteCertificate(site.Name, site.AccountUsername);

  // The account id is filled in for a primary domain alone; for other types it is empty.
  const database::DomainRename change{site.ID, name, newBase, site.Type == "primary" ? site.AccountID : "",
                                      database::now()};
  // The server already works under the new name by now and is not turned back; the error text says
  // so.
  if (auto saved = database::DomainStore(db_).Rename(change); !saved) {
    return internal("Renamed on server but failed to save: " + saved.error().message());
  }
  ctx.message("Domain renamed. Issue SSL again for the new name.");
  return {};
}

// --- Deleting ---

Result<void> DomainHandler::DeleteDomain(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  if (site.Type == "primary") {
    return badInput("Primary domains cannot be deleted. Delete the hosting account to remove it.");
  }
  // Goes first and stops the deletion on failure, while the folder, certificate and row are still
  // untouched.
  if (auto removed = system::RemoveNginxConfig(site.Name, cfg_.NginxConfigDir); !removed) {
    return internal("Failed to remove web server config: " + removed.error().message());
  }
  system::DeleteCertificate(site.Name, site.AccountUsername);

  const std::string base = system::CleanPath(site.DocumentRoot);
  // The home itself and a folder called public_html are kept even when an addon domain points at
  // them, since removing them would take more than this one site.
  if (base != system::CleanPath(system::HomeDir(site.AccountUsername)) && text::pathLeaf(base) != "public_html") {
    if (auto gone = system::RemoveSiteFolder(site.AccountUsername, base); !gone) {
      log::printf("Warning: removing the folder of domain {} failed: {}", site.Name, gone.error().message());
    }
  }
  if (auto deleted = database::DomainStore(db_).Delete(site.ID); !deleted) {
    log::printf("Warning: removing the rows of domain {} failed: {}", site.Name, deleted.error().message());
  }
  ctx.message("Domain deleted successfully");
  return {};
}

// --- The served sub-folder ---

Result<void> DomainHandler::SetDocrootSubdir(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  std::string subdir;
  // An unreadable body, a missing member and one that is not text all count as "", which sets the
  // domain back to its own folder.
  if (auto in = http::bindJson(ctx); in) subdir = in->text("subdir").value_or("");
  std::string_view trimmed = text::trimUnicodeSpace(subdir);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // " /app/public/ " has become "app/public", and "/" has become "", which again means the
  // domain's own folder.
  subdir = std::string(trimmed);
  if (!subdir.empty() && !system::ValidDocrootSubdir(subdir)) return badInput(std::string(kDomainsBadSubdir));

  const std::string served = servedRoot(site.DocumentRoot, subdir);
  if (!subdir.empty()) {
    // Made before the site file points to it. A refusal is reported as bad input, since the folder
    // was the caller's choice.
    if (auto made = system::MakeSiteFolder(site.AccountUsername, served); !made) {
      return badInput("Cannot use that folder: " + made.error().message());
    }
  }
  // Keeps the domain's PHP version and changes the served folder. The row is written after this
  // succeeds, so a failure leaves the stored sub-folder as it was.
  if (auto written = system::WriteNginxConfig(site.Name, served, cfg_.NginxConfigDir, site.PHPVersion); !written) {
    return internal(written.error().message());
  }
  if (auto stored = database::DomainStore(db_).SetDocrootSubdirByID(site.ID, subdir, database::now()); !stored) {
    log::printf("Warning: storing the served folder of domain {} failed: {}", site.Name, stored.error().message());
  }
  ctx.json(200, nlohmann::json{{"message", "Document root updated"}, {"documentRoot", served}});
  return {};
}

}  // namespace korvel::handlers
