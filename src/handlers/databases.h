// The MariaDB databases and database users of the hosting accounts, for clients (their own
// account) and administrators (one chosen account, or the whole server for listing, renaming and
// deleting), and the phpMyAdmin sign-on of any logged-in user.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

// The account a request acts on; `admin` is the whole-server scope of an administrator.
struct AccountScope {
  bool admin = false;
  std::string accountID;
  std::string username;
};

class DBHandler {
 public:
  DBHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /databases: {"databases": [{id, name}], "users": [{id, username}], "prefix"}.
  Result<void> List(http::Context& ctx);
  // POST /databases {"name"}: 201 {id, name}.
  Result<void> CreateDatabase(http::Context& ctx);
  // POST /databases/:id/rename {"newName"}: {id, name, message}.
  Result<void> RenameDatabase(http::Context& ctx);
  // POST /databases/users {"username", "password"}: 201 {id, username}.
  Result<void> CreateDatabaseUser(http::Context& ctx);
  // DELETE /databases/:id
  Result<void> DeleteDatabase(http::Context& ctx);
  // DELETE /databases/users/:id
  Result<void> DeleteDatabaseUser(http::Context& ctx);
  // POST /databases/users/:id/change-password {"password"}
  Result<void> ChangeDatabaseUserPassword(http::Context& ctx);
  // POST /databases/phpmyadmin/sso {"accountId"?}: {"url"}.
  Result<void> PhpMyAdminSSO(http::Context& ctx);

  // The account of the request: the client's own; for an administrator the accountId of the
  // query or, failing that, of a JSON body ("" or "admin": the whole server).
  Result<AccountScope> scope(const http::Context& ctx);
  // Records the server's databases and users that belong to the account (or to every account)
  // and are not recorded yet. Never fails: a failing listing is skipped.
  void syncAccount(const AccountScope& s);
  void syncAll();

 private:
  database::DB& db_;
  [[maybe_unused]] const config::Config& cfg_;
};

// Database names and users are checked and then made one request at a time (creations, renames,
// the WordPress installer), so that two requests for one name cannot both pass the check, and a
// creation that fails never drops what another request made.
std::mutex& databaseNamesLock();

// Whether the account (id and username) may take the database user `name`, a name accountName
// gave, and set its password. Refused: a user the panel keeps for itself, and a user that is
// recorded in the panel or exists on the server ("Database user already exists", 409), and a
// name that belongs to another account by the longest-prefix rule (400). With `reuseOwn`, a user
// recorded for this very account is accepted. Callers hold databaseNamesLock() until the user is
// made and recorded.
Result<void> claimDatabaseUser(database::DB& db, std::string_view accountID, std::string_view username,
                               std::string_view name, bool reuseOwn = false);

// Whether the panel may drop the database user `name` for the account: recorded for it, owned by
// it by the longest-prefix rule, and not a user the panel keeps for itself.
Result<bool> accountOwnsDatabaseUser(database::DB& db, std::string_view accountID, std::string_view username,
                                     std::string_view name);

std::unique_ptr<DBHandler> NewDBHandler(database::DB& db, const config::Config& cfg);

// The host name of a sign-on URL: the Host header without its port, or "localhost" when that is
// not a valid host name.
std::string signOnHost(std::string_view hostHeader);

struct RouteGroups;
struct Deps;
void registerDatabaseRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
