/*
 * Reads and replaces a domain's nginx configuration and issues its certificate. Each handler
 * starts with load(), which finds the site and checks its owner and document root, and then passes
 * the result to the system functions that do the work. Issuing also writes the resulting
 * certificate state to the database.
 */
#include "handlers/vhost.h"

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/files.h"
#include "system/nginx.h"
#include "system/safety.h"
#include "system/ssl.h"

namespace korvel::handlers {

std::unique_ptr<VhostHandler> NewVhostHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<VhostHandler>(db, cfg);
}

// IssueSSL serves both groups, so for clients the ownership test in load() decides which domains
// they reach. The configuration routes exist for administrators only.
void registerVhostRoutes(RouteGroups& g, Deps& deps) {
  VhostHandler& v = *deps.vhosts;
  g.admin.get("/domains/:id/nginx-config", route(v, &VhostHandler::GetNginxConfig));
  g.admin.post("/domains/:id/nginx-config", {auth::RequireFreshAuth()}, route(v, &VhostHandler::SaveNginxConfig));
  g.admin.post("/domains/:id/ssl", route(v, &VhostHandler::IssueSSL));
  g.client.post("/domains/:id/ssl", route(v, &VhostHandler::IssueSSL));
}

Result<database::DomainSite> VhostHandler::load(const http::Context& ctx) {
  auto found = database::DomainStore(db_).SiteByID(ctx.param("id"));
  if (!found) return internal("Failed to read the domain: " + found.error().message());
  std::optional<database::DomainSite>& row = *found;
  if (!row) return notFound("Domain not found");
  database::DomainSite site = std::move(*row);
  // Another account's domain gets the same answer as a missing one, so the reply does not reveal
  // that it exists.
  if (ctx.text(http::ctxkey::role) != "superadmin" && site.AccountID != ctx.text(http::ctxkey::accountId)) {
    return notFound("Domain not found");
  }
  // The username is checked first because the home path is built from it. The document root must
  // then be non-empty and lie within that home.
  if (!system::CheckUsername(site.AccountUsername) || site.DocumentRoot.empty() ||
      !system::IsWithin(system::HomeDir(site.AccountUsername), site.DocumentRoot)) {
    return notFound("Domain has an invalid document root");
  }
  return site;
}

Result<void> VhostHandler::GetNginxConfig(http::Context& ctx) {
  const database::DomainSite site = TRY(load(ctx));
  auto read = system::readServiceFile(system::vhostPath(cfg_.NginxConfigDir, site.Name));
  // A failed read and an absent file are separate results but get the same answer.
  if (!read) return notFound("No configuration file for this domain");
  const std::optional<std::string>& text = *read;
  if (!text) return notFound("No configuration file for this domain");
  ctx.json(200, nlohmann::json{{"config", *text}});
  return {};
}

Result<void> VhostHandler::SaveNginxConfig(http::Context& ctx) {
  const database::DomainSite site = TRY(load(ctx));
  auto [config] = TRY(http::bindTexts<1>(ctx, {{{"config", http::Required}}}, "Configuration content is required"));
  // Text of exactly kMaxVhostText bytes still passes; longer text is refused before the
  // configuration is applied.
  if (config.size() > kMaxVhostText) return badInput("Configuration content is required");
  if (auto applied = system::ApplyVhost(site.Name, config, cfg_.NginxConfigDir); !applied) {
    return badInput(applied.error().message());
  }
  ctx.message("Configuration saved successfully");
  return {};
}

Result<void> VhostHandler::IssueSSL(http::Context& ctx) {
  const database::DomainSite site = TRY(load(ctx));
  // The subfolder is added only when set: "/home/bob/public_html" with "web" gives
  // "/home/bob/public_html/web".
  const std::string root =
      site.DocrootSubdir.empty() ? site.DocumentRoot : site.DocumentRoot + "/" + site.DocrootSubdir;
  if (auto issued = system::IssueCertbotSSL(site.Name, root, site.AccountEmail, cfg_.NginxConfigDir, site.PHPVersion);
      !issued) {
    return internal("Failed to issue SSL: " + issued.error().message());
  }
  // The state is read back rather than assumed from the successful request. It is stored before
  // the test below, so a certificate that is not active is recorded as such; a failure to store it
  // is ignored.
  const system::CertState state = system::CertStatus(site.Name, cfg_.NginxConfigDir);
  (void)database::DomainStore(db_).SetSSLStatus(site.ID, state.status, database::now());
  if (state.status != "active")
    return internal("Certificate request finished but HTTPS is not active for " + site.Name);
  ctx.message("SSL certificate issued successfully and HTTPS configured");
  return {};
}

}  // namespace korvel::handlers
