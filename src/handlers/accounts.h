// The hosting-accounts area: packages, provisioning (the administrators' form and the command
// line share one routine), the account list, suspension, deletion, the client's password and
// own account, and disk and bandwidth usage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// --- Provisioning ---

// The host steps of provisioning, each replaceable so that tests can force a failure at any one
// of them; the defaults are the real host operations.
struct ProvisionHost {
  std::function<Result<void>(std::string_view username)> createUser;
  std::function<Result<void>(std::string_view username)> deleteUser;
  // The account's PHP folders and its pool of the default PHP version, then the site's vhost.
  std::function<Result<void>(std::string_view username)> writePool;
  std::function<Result<void>(std::string_view username)> removePools;
  std::function<Result<void>(std::string_view domain, std::string_view documentRoot, std::string_view nginxDir)>
      writeVhost;
  std::function<Result<void>(std::string_view domain, std::string_view nginxDir)> removeVhost;
  std::function<Result<void>(std::string_view user, std::string_view password)> ensureDBUser;
  std::function<Result<void>(std::string_view user)> dropDBUser;
  std::function<Result<std::string>(std::string_view password)> hashPassword;
};
const ProvisionHost& realProvisionHost();

// Makes the account on the host and in the panel, all or nothing: the system user, the PHP pool
// and vhost of the primary domain, the account's own MariaDB user, then its four panel rows in
// one transaction. A failure runs the undo steps of what was made, newest first, and returns
// "<step>: <cause>". An empty package id takes the cheapest package. Callers hold
// ProvisionLock from their name and domain checks to the end of this call.
Result<std::string> provisionAccount(database::DB& db, const config::Config& cfg, std::string_view username,
                                     std::string_view email, std::string_view domain, std::string_view password,
                                     std::string packageID, const ProvisionHost& host = realProvisionHost());

// Serialises account creation across the service and the command line, so that two creations
// never claim one name or domain and undo each other's host objects.
class ProvisionLock {
 public:
  static Result<ProvisionLock> Acquire();
  ProvisionLock(ProvisionLock&&) noexcept;
  ProvisionLock& operator=(ProvisionLock&&) = delete;
  ProvisionLock(const ProvisionLock&) = delete;
  ProvisionLock& operator=(const ProvisionLock&) = delete;
  ~ProvisionLock();

 private:
  ProvisionLock() = default;
  struct Held;
  std::unique_ptr<Held> held_;
};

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

  // A name for a new account from the wish (or the domain): lower-case letters and digits, "u"
  // before a leading digit, at most 10 characters, then 1, 2, ... appended until the name is
  // free in the panel, not reserved, and not in use on the host.
  std::string generateUniqueUsername(std::string_view domain, std::string_view wish);
  // The account's user name, checked with CheckUsername; NotFound "Account not found" when there
  // is no such account.
  Result<std::string> accountUser(std::string_view id);
  // Log rotation for every account's site logs.
  void refreshLogRotation();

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

// The request of the account create command.
struct CreateAccountOptions {
  std::string Domain;
  std::string Username;
  std::string Email;
  std::string Package;  // id or name; empty: the cheapest
  std::string Docroot;  // sub-folder of public_html to serve; empty: public_html itself
};

// What the account create command gets back: a username and password come with an error only
// when the account exists and a later step failed.
struct CreateAccountOutcome {
  std::string Username;
  std::string Password;
  std::optional<Error> Failure;
};

CreateAccountOutcome CreateAccountCommand(database::DB& db, const config::Config& cfg,
                                          const CreateAccountOptions& options);

struct RouteGroups;
struct Deps;
void registerPackageRoutes(RouteGroups& groups, Deps& deps);
void registerAccountRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
