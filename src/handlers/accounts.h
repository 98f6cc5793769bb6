// The hosting-accounts area: packages, the creation form (its provisioning lives in
// accounts/provision.h, shared with the command line), the account list, suspension, deletion,
// the client's password and own account, and disk and bandwidth usage.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

// --- Packages ---

class PackageHandler {
 public:
  explicit PackageHandler(database::DB& db) : db_(db) {}

  // GET /api/admin/packages: every package with its account count, cheapest first.
  Result<void> List(http::Context& ctx);
  // POST /api/admin/packages: 201 with the new package.
  Result<void> Create(http::Context& ctx);
  // PUT /api/admin/packages/:id: every member is written; one left out becomes 0.
  Result<void> Update(http::Context& ctx);
  // DELETE /api/admin/packages/:id: refused while any account, of any status, uses it.
  Result<void> Delete(http::Context& ctx);
  // Start-up: fills an empty table with Starter, Business and Enterprise. Never fails.
  Result<void> Seed();

 private:
  database::DB& db_;
};

std::unique_ptr<PackageHandler> NewPackageHandler(database::DB& db);

// --- Accounts ---

class AccountHandler {
 public:
  AccountHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /api/admin/accounts (refresh=true measures usage first).
  Result<void> List(http::Context& ctx);
  // POST /api/admin/accounts.
  Result<void> Create(http::Context& ctx);
  // PUT /api/admin/accounts/:id/suspend and /unsuspend.
  Result<void> Suspend(http::Context& ctx);
  Result<void> Unsuspend(http::Context& ctx);
  // DELETE /api/admin/accounts/:id.
  Result<void> Delete(http::Context& ctx);
  // POST /api/admin/accounts/:id/change-password.
  Result<void> ChangePassword(http::Context& ctx);
  // POST /api/admin/accounts/recalculate-usage.
  Result<void> RecalculateUsage(http::Context& ctx);
  // GET /api/account: the client's own account.
  Result<void> GetMyAccount(http::Context& ctx);

  // The account's user name, checked with CheckUsername; NotFound "Account not found" when there
  // is no such account.
  Result<std::string> accountUser(std::string_view id);

  // The host and panel work behind the routes, callable without a request.
  // Moves the account between "active" and "suspended" and switches its host objects; false
  // when it was not in the other status.
  Result<bool> setSuspended(std::string_view id, bool suspend);
  // Removes the account's host objects and rows; the warnings of the host steps that failed.
  Result<std::vector<std::string>> deleteAccount(std::string_view id);

 private:
  void setVhostsSuspended(std::string_view id, bool suspend);
  Result<void> answerList(http::Context& ctx);

  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<AccountHandler> NewAccountHandler(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
void registerPackageRoutes(RouteGroups& groups, Deps& deps);
void registerAccountRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
