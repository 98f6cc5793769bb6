/*
 * Answers the hosting-account routes, with account creation as the longest path. Creation checks
 * the form before it takes the provisioning lock, then tests the domain against the database and
 * the web server, settles the user name and hands over to the shared provisioning code. TRY leaves
 * a method at its first failure and passes the error on, so later steps may rely on the earlier
 * ones. The handler keeps references to the database and the configuration, and both must outlive
 * it.
 */
#include "handlers/accounts.h"

#include <nlohmann/json.hpp>

#include "accounts/create.h"
#include "accounts/provision.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "database/account_store.h"
#include "database/domain_store.h"
#include "database/package_store.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"
#include "system/safety.h"
#include "system/usage.h"

namespace korvel::handlers {

// --- Helpers of the accounts area ---

Result<std::string> AccountHandler::accountUser(std::string_view id) {
  // A failed query and a missing row leave by different ways: the query error is passed on, an
  // empty optional becomes the not-found answer.
  auto name = TRY(database::AccountStore(db_).Username(id));
  if (!name) return notFound("Account not found");
  TRY_VOID(system::CheckUsername(*name));
  return *name;
}

// --- Routes ---

std::unique_ptr<AccountHandler> NewAccountHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<AccountHandler>(db, cfg);
}

void registerAccountRoutes(RouteGroups& g, Deps& deps) {
  AccountHandler& a = *deps.accounts;
  // Guards the routes that create, change or delete an account; listing and measuring usage go
  // without it.
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/accounts", route(a, &AccountHandler::List));
  g.admin.post("/accounts", {fresh}, route(a, &AccountHandler::Create));
  g.admin.post("/accounts/recalculate-usage", route(a, &AccountHandler::RecalculateUsage));
  g.admin.put("/accounts/:id/suspend", {fresh}, route(a, &AccountHandler::Suspend));
  g.admin.put("/accounts/:id/unsuspend", {fresh}, route(a, &AccountHandler::Unsuspend));
  g.admin.del("/accounts/:id", {fresh}, route(a, &AccountHandler::Delete));
  g.admin.post("/accounts/:id/change-password", {fresh}, route(a, &AccountHandler::ChangePassword));
  g.client.get("/account", route(a, &AccountHandler::GetMyAccount));
}

Result<void> AccountHandler::List(http::Context& ctx) {
  // Only the exact text "true" starts a measurement. Its result is dropped, so the list is
  // answered even when measuring failed.
  if (ctx.request().query("refresh") == "true") (void)system::SyncAllAccountsUsage(db_);
  return answerList(ctx);
}

Result<void> AccountHandler::Create(http::Context& ctx) {
  auto [username, email, password, rawDomain, packageID] =
      TRY(http::bindTexts<5>(ctx,
                             {{{"username", http::Optional},
                               {"email", http::Required},
                               {"password", http::Required},
                               {"domain", http::Required},
                               {"packageId", http::Required}}},
                             "All fields are required (email, password, domain, packageId)"));
  // Normalised before the first check, so that the same spelling is validated, compared,
  // provisioned and returned.
  const std::string domain = accounts::normalisedDomain(rawDomain);
  if (!system::ValidDomain(domain)) return badInput("Invalid domain name");
  TRY_VOID(system::RefusePanelHostName(domain, cfg_));
  TRY_VOID(config::RefusePublicSuffix(cfg_.PublicSuffixes.get(), domain));
  if (!system::ValidEmail(email)) return badInput("Invalid e-mail address");
  if (std::string policy = auth::PasswordPolicy(password); !policy.empty()) return badInput(policy);
  if (!TRY(database::PackageStore(db_).Exists(packageID))) return badInput("Package not found");

  // From the domain check to the commit no other creation may run: it could take the same name
  // or domain, and its undo steps would then remove host objects of this one.
  auto lock = accounts::ProvisionLock::Acquire();
  if (!lock) return internal("Failed to create account: " + lock.error().message());
  // Either trace is enough for a conflict: a vhost on disk blocks the name even when no database
  // row has it.
  if (TRY(database::DomainStore(db_).NameExists(domain)) || system::VhostExists(domain, cfg_.NginxConfigDir)) {
    return conflict("Domain already exists");
  }
  TRY_VOID(accounts::RefuseDomainOverlap(db_, domain, ""));
  // Chosen under the lock, because a name found free earlier could be taken by another creation
  // before it is used.
  const std::string user = TRY(accounts::generateUniqueUsername(db_, domain, username));
  auto id = accounts::provisionAccount(db_, cfg_, user, email, domain, password, packageID);
  if (!id) return std::unexpected(id.error());
  accounts::refreshLogRotation(db_);
  // Built from the normalised domain and the final user name, which the optional form field need
  // not match.
  nlohmann::ordered_json out{{"id", *id},        {"username", user},   {"email", email},
                             {"domain", domain}, {"status", "active"}, {"message", "Account created successfully"}};
  ctx.json(201, out);
  return {};
}

}  // namespace korvel::handlers
