/*
 * Manages the MariaDB databases and users of hosting accounts and signs a browser on to
 * phpMyAdmin. A request is first tied to an account or to the whole server; the other routes use
 * scope for this, the sign-on its own role check. The server and the panel's records are separate
 * stores: listing adopts server names the panel lacks, creation changes the server first and
 * undoes that if recording fails, and deletion drops on the server before removing the record. A
 * name belongs to the account with the longest matching prefix. Creating and renaming hold
 * databaseNamesLock from the existence checks to the record.
 */
#include "handlers/databases.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "auth/middleware.h"
#include "database/account_store.h"
#include "database/database_store.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/mariadb.h"
#include "system/phpmyadmin.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

constexpr std::size_t kDatabaseNameMax = 64;
constexpr std::size_t kDatabaseUserMax = 32;
constexpr std::string_view kSelectAccountFirst = "Select a hosting account first";
constexpr std::string_view kDatabaseNotFound = "Database not found";
constexpr std::string_view kDBUserNotFound = "database user not found";

// The member argument sets the key that carries the name, "name" for databases and "username" for
// users. Starting from an explicit array makes an empty result "[]" and not null.
nlohmann::ordered_json databasesRowsJson(const std::vector<database::DBObjectRow>& rows, std::string_view member) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::DBObjectRow& r : rows) out.push_back({{"id", r.ID}, {std::string(member), r.Name}});
  return out;
}

std::vector<std::string> databasesUsernames(const std::vector<database::AccountIdentity>& accounts) {
  std::vector<std::string> names;
  names.reserve(accounts.size());
  for (const database::AccountIdentity& a : accounts) names.push_back(a.Username);
  return names;
}

// The server's names that belong to an account by the longest-prefix rule and are not recorded;
// with `only` set, just those of that account.
std::vector<database::AdoptedName> databasesToAdopt(const std::vector<std::string>& serverNames,
                                                    const std::vector<std::string>& recorded,
                                                    const std::vector<database::AccountIdentity>& accounts, bool users,
                                                    std::string_view only = {}) {
  // Recorded names go into a hash set, so that each server name costs one lookup and not a scan of
  // all records.
  const std::unordered_set<std::string> known(recorded.begin(), recorded.end());
  const std::vector<std::string> usernames = databasesUsernames(accounts);
  std::vector<database::AdoptedName> out;
  for (const std::string& name : serverNames) {
    if (known.contains(name)) continue;
    // The flag picks the rules for the kind of name: users are checked against the reserved users,
    // databases against the system schemas. Names failing them are skipped silently, so they are
    // never adopted.
    if (users ? (!system::ValidDBUser(name) || system::isReservedDBUser(name))
              : (!system::ValidDBName(name) || system::isSystemSchema(name))) {
      continue;
    }
    // With accounts bob and bob_x, the name bob_x_blog is owned by bob_x. A sync limited to bob
    // therefore skips it, although it also starts with "bob_". This is why all usernames are
    // needed even when one account is synced.
    const std::string_view owner = system::owningAccount(name, usernames);
    if (owner.empty() || (!only.empty() && owner != only)) continue;
    // The rule yields a username, while an adopted name is recorded under an account ID, so the
    // username is mapped back here.
    for (const database::AccountIdentity& a : accounts) {
      if (a.Username == owner) {
        out.push_back({a.ID, name});
        break;
      }
    }
  }
  return out;
}

// Refuses a new name that, by the longest-prefix rule, belongs to another account (bob asking
// for x_shop gets bob_x_shop, which is bob_x's).
Result<void> databasesNameIsOwn(database::DB& db, std::string_view name, std::string_view username) {
  // A failed read refuses the name: without the full list of usernames, a longer prefix of another
  // account could not be noticed.
  auto accounts = database::AccountStore(db).Usernames();
  if (!accounts) return internal("Failed to read the hosting accounts");
  if (system::owningAccount(name, *accounts) != username) {
    return badInput(fmt::format("{} belongs to another hosting account's names; choose another name", name));
  }
  return {};
}

}  // namespace

// One mutex for the whole process, built on first use, which the language makes safe between
// threads. Checking that a name is free and then taking it are separate steps, so they must happen
// under one hold of this lock.
std::mutex& databaseNamesLock() {
  static std::mutex m;
  return m;
}

// Decides whether the account may take this user name, and creates nothing itself. The caller
// should hold databaseNamesLock until the user is made and recorded, as CreateDatabaseUser does,
// or the answer may be outdated by then. The refusals for reserved, recorded and existing names
// share one text, so they don't tell which case applied.
Result<void> claimDatabaseUser(database::DB& db, std::string_view accountID, std::string_view username,
                               std::string_view name, bool reuseOwn) {
  constexpr std::string_view kTaken = "Database user already exists";
  TRY_VOID(databasesNameIsOwn(db, name, username));
  if (system::isReservedDBUser(name)) return conflict(std::string(kTaken));
  database::DatabaseStore store(db);
  if (TRY(store.UserRecorded(name))) {
    // Without reuseOwn a recorded name is a conflict even for the account that has it. With
    // reuseOwn it is accepted if the record is this account's, and the server is not asked whether
    // the user exists.
    if (!reuseOwn) return conflict(std::string(kTaken));
    const std::optional<std::string> own = TRY(store.FindUser(name, accountID));
    // FindUser is also given the id of a route elsewhere, so the name it returns is compared with
    // the one asked for.
    if (own && *own == name) return {};
    return conflict(std::string(kTaken));
  }
  // A user someone made on the server by hand is not the account's to re-password.
  auto exists = system::DBUserExists(name);
  if (!exists) return internal("Failed to create database user: " + exists.error().message());
  if (*exists) return conflict(std::string(kTaken));
  return {};
}

// Answers false for a name that is invalid, reserved, owned by another account under the prefix
// rule, or not recorded for this account. An error means only that the question could not be
// answered, so callers must keep it apart from false.
Result<bool> accountOwnsDatabaseUser(database::DB& db, std::string_view accountID, std::string_view username,
                                     std::string_view name) {
  if (!system::ValidDBUser(name) || system::isReservedDBUser(name)) return false;
  auto accounts = database::AccountStore(db).Usernames();
  if (!accounts) return internal("Failed to read the hosting accounts");
  // The prefix rule and the record must both agree: a fitting prefix alone does not prove that the
  // panel knows the user, and a record alone does not prove that the name is the account's.
  if (system::owningAccount(name, *accounts) != username) return false;
  const std::optional<std::string> recorded = TRY(database::DatabaseStore(db).FindUser(name, accountID));
  return recorded && *recorded == name;
}

std::unique_ptr<DBHandler> NewDBHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<DBHandler>(db, cfg);
}

void registerDatabaseRoutes(RouteGroups& g, Deps& deps) {
  DBHandler& d = *deps.databases;
  // Put in front of the routes that delete something or change a password; listing, creating and
  // renaming go without it.
  const http::Handler fresh = auth::RequireFreshAuth();
  // Administrators and clients share the same methods; scope tells them apart by the role in the
  // request.
  for (http::RouteGroup* group : {&g.admin, &g.client}) {
    group->get("/databases", route(d, &DBHandler::List));
    group->post("/databases", route(d, &DBHandler::CreateDatabase));
    group->post("/databases/:id/rename", route(d, &DBHandler::RenameDatabase));
    group->post("/databases/users", route(d, &DBHandler::CreateDatabaseUser));
    group->del("/databases/:id", {fresh}, route(d, &DBHandler::DeleteDatabase));
    group->del("/databases/users/:id", {fresh}, route(d, &DBHandler::DeleteDatabaseUser));
    group->post("/databases/users/:id/change-password", {fresh}, route(d, &DBHandler::ChangeDatabaseUserPassword));
  }
  // Registered once on the session group, since the method itself handles both roles.
  g.session.post("/databases/phpmyadmin/sso", route(d, &DBHandler::PhpMyAdminSSO));
}

// --- Scope and adoption ---

Result<AccountScope> DBHandler::scope(const http::Context& ctx) {
  const bool administrator = ctx.text(http::ctxkey::role) == "superadmin";
  std::string id;
  if (administrator) {
    // The query comes first and the JSON body is read only if the query names no account. A body
    // that cannot be parsed counts as naming none, which for an administrator means the whole
    // server.
    id = ctx.request().query("accountId").value_or("");
    const auto type = ctx.request().header("Content-Type");
    if (id.empty() && type && type->starts_with("application/json")) {
      if (auto in = http::bindJson(ctx)) id = in->text("accountId").value_or("");
    }
    // In this scope accountID and username are empty, so code that needs an account must test
    // admin first or take the owner from the record it finds.
    if (id.empty() || id == "admin") return AccountScope{.admin = true, .accountID = {}, .username = {}};
  } else {
    // A client's account comes from the session alone; an accountId sent in the query or body has
    // no effect.
    id = std::string(ctx.text(http::ctxkey::accountId));
  }
  const std::optional<std::string> username = TRY(database::AccountStore(db_).Username(id));
  // The username becomes part of database names and server lookups, so a stored one that is not a
  // valid Linux username is refused like a missing account.
  if (!username || !system::ValidLinuxUsername(*username)) {
    return forbidden(administrator ? "selected account not found" : "hosting account not found");
  }
  return AccountScope{.admin = false, .accountID = id, .username = *username};
}

// Records the server names of one account that the panel lacks. It is best effort: on any failure
// that step is skipped and the listing goes on with what is already recorded. Databases and users
// are handled separately, so a failure in one does not hold up the other.
void DBHandler::syncAccount(const AccountScope& s) {
  auto accounts = database::AccountStore(db_).Identities();
  if (!accounts) return;
  database::DatabaseStore store(db_);
  if (auto names = system::ListDatabasesWithPrefix(s.username)) {
    // Adoption needs the recorded names too. If they cannot be read nothing is adopted, since
    // every server name would then look new.
    if (auto recorded = store.AllDatabaseNames()) {
      (void)store.AdoptDatabases(databasesToAdopt(*names, *recorded, *accounts, false, s.username));
    }
  }
  if (auto names = system::ListUsersWithPrefix(s.username)) {
    if (auto recorded = store.AllUserNames())
      (void)store.AdoptUsers(databasesToAdopt(*names, *recorded, *accounts, true, s.username));
  }
}

void DBHandler::syncAll() {
  // One listing of the server for all accounts: the names are matched to their accounts here,
  // not by one query per account.
  auto accounts = database::AccountStore(db_).Identities();
  // Without accounts no name can have an owner, so the server is not asked.
  if (!accounts || accounts->empty()) return;
  database::DatabaseStore store(db_);
  if (auto names = system::ListAllDatabases()) {
    if (auto recorded = store.AllDatabaseNames()) {
      (void)store.AdoptDatabases(databasesToAdopt(*names, *recorded, *accounts, false));
    }
  }
  if (auto names = system::ListAllUsers()) {
    if (auto recorded = store.AllUserNames())
      (void)store.AdoptUsers(databasesToAdopt(*names, *recorded, *accounts, true));
  }
}

// --- Routes ---

Result<void> DBHandler::List(http::Context& ctx) {
  const AccountScope s = TRY(scope(ctx));
  // Syncing comes before the reads below, so that names adopted now already appear in this answer.
  if (s.admin) {
    syncAll();
  } else {
    syncAccount(s);
  }
  database::DatabaseStore store(db_);
  const std::vector<database::DBObjectRow> databases = TRY(store.Databases(s.accountID));
  const std::vector<database::DBObjectRow> users = TRY(store.Users(s.accountID));
  // The prefix is "bob_" for account bob and empty for the whole server, where names have no
  // common prefix.
  ctx.json(200, nlohmann::ordered_json{{"databases", databasesRowsJson(databases, "name")},
                                       {"users", databasesRowsJson(users, "username")},
                                       {"prefix", s.admin ? std::string() : s.username + "_"}});
  return {};
}

Result<void> DBHandler::CreateDatabase(http::Context& ctx) {
  auto s = scope(ctx);
  // Any failure of scope gets this same answer, as does an administrator who chose no account: a
  // new database must have an owner.
  if (!s || s->admin) return badInput(std::string(kSelectAccountFirst));
  auto [requested] = TRY(http::bindTexts<1>(ctx, {{{"name", http::Required}}}, "Database name is required"));
  // The full name is built from the username and the requested part, and the later checks all work
  // on the full name, not on what was typed.
  const std::string name = TRY(system::accountName(s->username, requested, kDatabaseNameMax));
  TRY_VOID(databasesNameIsOwn(db_, name, s->username));

  const std::lock_guard lock(databaseNamesLock());
  database::DatabaseStore store(db_);
  // Both stores are asked because either may hold a name the other lacks. Only when both say no is
  // the name free.
  if (TRY(store.DatabaseRecorded(name))) return conflict("Database already exists");
  // A database the server has but the panel does not record is someone's data: never take it
  // over here (the listing adopts it) and never drop it below.
  auto exists = system::DatabaseExists(name);
  if (!exists) return internal("Failed to create database: " + exists.error().message());
  if (*exists) return conflict("Database already exists");
  if (auto made = system::CreateDatabase(name); !made) {
    return internal("Failed to create database: " + made.error().message());
  }
  auto id = store.InsertDatabase(s->accountID, name);
  // Dropping is right here because the checks under this lock found no such database, so the one
  // dropped is the one just made and still empty.
  if (!id) {
    (void)system::DropDatabase(name);
    return internal("Failed to save database metadata");
  }
  ctx.json(201, nlohmann::ordered_json{{"id", *id}, {"name", name}});
  return {};
}

Result<void> DBHandler::CreateDatabaseUser(http::Context& ctx) {
  auto s = scope(ctx);
  if (!s || s->admin) return badInput(std::string(kSelectAccountFirst));
  auto [requested, password] = TRY(http::bindTexts<2>(
      ctx, {{{"username", http::Required}, {"password", http::Required}}}, "Username and password are required"));
  const std::string name = TRY(system::accountName(s->username, requested, kDatabaseUserMax));
  // The validator returns the reason for a refusal as text, and an empty string means the password
  // is accepted.
  if (std::string refusal = system::validDBPassword(password); !refusal.empty()) return badInput(refusal);

  const std::lock_guard lock(databaseNamesLock());
  // EnsureDBUser would re-password a user someone made on the server by hand and hand it over.
  TRY_VOID(claimDatabaseUser(db_, s->accountID, s->username, name));
  database::DatabaseStore store(db_);
  if (auto made = system::EnsureDBUser(name, password, s->username); !made) {
    return internal("Failed to create database user: " + made.error().message());
  }
  auto id = store.InsertUser(s->accountID, name);
  // claimDatabaseUser was called without reuseOwn, so a user that existed before cannot get this
  // far; the drop removes only the one just made.
  if (!id) {
    (void)system::DropDBUser(name);
    return internal("Failed to save user metadata");
  }
  ctx.json(201, nlohmann::ordered_json{{"id", *id}, {"username", name}});
  return {};
}

Result<void> DBHandler::RenameDatabase(http::Context& ctx) {
  const AccountScope s = TRY(scope(ctx));
  auto [requested] = TRY(http::bindTexts<1>(ctx, {{{"newName", http::Required}}}, "New database name is required"));
  const std::string key(ctx.param("id"));
  database::DatabaseStore store(db_);
  const std::optional<database::FoundDatabase> found = TRY(store.FindDatabase(key, s.accountID));
  if (!found || !system::ValidDBName(found->Name)) return notFound(std::string(kDatabaseNotFound));
  // The owner is read from the found record and not from the scope, because an administrator
  // working on the whole server has no username there. The new name thus keeps its owner's prefix
  // whoever renames it.
  const std::optional<std::string> owner = TRY(database::AccountStore(db_).Username(found->AccountID));
  if (!owner || owner->empty()) return badInput("Database has no owning account");
  const std::string name = TRY(system::accountName(*owner, requested, kDatabaseNameMax));
  // This must come before the existence checks, which would find the database itself and report a
  // conflict.
  if (name == found->Name) {
    ctx.json(200, nlohmann::ordered_json{{"id", key}, {"name", name}, {"message", "Database name unchanged"}});
    return {};
  }
  TRY_VOID(databasesNameIsOwn(db_, name, *owner));

  const std::lock_guard lock(databaseNamesLock());
  // The target name must be free in both stores, as for a new database.
  if (TRY(store.DatabaseRecorded(name))) return conflict("A database with this name already exists");
  // Tables would be moved into a database that the panel does not record.
  auto exists = system::DatabaseExists(name);
  if (!exists) return internal("Rename failed: " + exists.error().message());
  if (*exists) return conflict("A database with this name already exists");
  if (auto renamed = system::RenameDatabase(found->Name, name); !renamed) {
    return internal("Rename failed: " + renamed.error().message());
  }
  (void)store.RenameDatabase(found->Name, name);
  ctx.json(200, nlohmann::ordered_json{{"id", key}, {"name", name}, {"message", "Database renamed successfully"}});
  return {};
}

Result<void> DBHandler::DeleteDatabase(http::Context& ctx) {
  const AccountScope s = TRY(scope(ctx));
  database::DatabaseStore store(db_);
  const std::optional<database::FoundDatabase> found = TRY(store.FindDatabase(ctx.param("id"), s.accountID));
  // An ID outside the account's scope and a recorded name that is not valid give the same answer
  // as an unknown ID, and the server is not touched.
  if (!found || !system::ValidDBName(found->Name)) return notFound(std::string(kDatabaseNotFound));
  // The server goes first: if the drop fails, the record stays and the deletion can be tried
  // again.
  if (auto dropped = system::DropDatabase(found->Name); !dropped) {
    return internal("Failed to drop database: " + dropped.error().message());
  }
  (void)store.DeleteDatabase(found->Name);
  ctx.message("Database deleted successfully");
  return {};
}

namespace {

// Turns the ID of a route into a user name within the scope, for the deletion and the password
// change. A recorded name that is reserved or invalid is reported as not found, so those routes
// cannot reach such a user on the server.
Result<std::string> databasesFindUser(database::DB& db, const AccountScope& s, std::string_view key) {
  const std::optional<std::string> found = TRY(database::DatabaseStore(db).FindUser(key, s.accountID));
  if (!found || system::isReservedDBUser(*found) || !system::ValidDBUser(*found)) {
    return notFound(std::string(kDBUserNotFound));
  }
  return *found;
}

}  // namespace

Result<void> DBHandler::DeleteDatabaseUser(http::Context& ctx) {
  const AccountScope s = TRY(scope(ctx));
  const std::string name = TRY(databasesFindUser(db_, s, ctx.param("id")));
  // As with databases, the record is removed only after the server has dropped the user.
  if (auto dropped = system::DropDBUser(name); !dropped) {
    return internal("Failed to drop user: " + dropped.error().message());
  }
  (void)database::DatabaseStore(db_).DeleteUser(name);
  ctx.message("Database user deleted successfully");
  return {};
}

Result<void> DBHandler::ChangeDatabaseUserPassword(http::Context& ctx) {
  const AccountScope s = TRY(scope(ctx));
  const std::string name = TRY(databasesFindUser(db_, s, ctx.param("id")));
  auto [password] = TRY(http::bindTexts<1>(ctx, {{{"password", http::Required}}}, "Password is required"));
  if (std::string refusal = system::validDBPassword(password); !refusal.empty()) return badInput(refusal);
  // Only the server is changed; nothing about the password is written to the panel's records.
  if (auto changed = system::SetDBUserPassword(name, password); !changed) {
    return internal("Failed to change password: " + changed.error().message());
  }
  ctx.message("Database user password updated successfully");
  return {};
}

// --- phpMyAdmin sign-on ---

std::string signOnHost(std::string_view hostHeader) {
  std::string_view host = hostHeader;
  const std::size_t colon = host.rfind(':');
  // A port is cut only if no other colon comes before it: "panel.test:8443" becomes "panel.test",
  // while an IPv6 address such as "::1" is left whole, as its last group is not a port.
  if (colon != std::string_view::npos && host.substr(0, colon).find(':') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // The host comes from the request and goes into the returned URL, so anything that is not a
  // valid hostname is replaced.
  if (!system::ValidHostname(host)) return "localhost";
  return std::string(host);
}

Result<void> DBHandler::PhpMyAdminSSO(http::Context& ctx) {
  std::string requested;
  // The body is optional: a missing or unreadable one counts as no account requested.
  if (auto in = http::bindJson(ctx)) requested = in->text("accountId").value_or("");
  const bool administrator = ctx.text(http::ctxkey::role) == "superadmin";
  // No credentials are made for an address where nothing answers.
  if (auto ready = system::EnsurePhpMyAdmin(cfg_.TLSCert, cfg_.TLSKey); !ready) {
    return internal("phpMyAdmin is not available: " + ready.error().message());
  }

  // An administrator for the whole server gets a temporary user of the server's databases, never
  // the panel's own MariaDB administrator: what an account keeps in its databases (a view calling
  // an SQL SECURITY INVOKER function) runs with the rights of whoever opens it.
  const bool wholeServer =
      administrator && (requested.empty() || requested == "admin") && ctx.text(http::ctxkey::impersonatorId).empty();
  std::string accountID;  // empty for the whole server
  std::string username;
  if (!wholeServer) {
    // A client's requested accountId is ignored in favour of the session's. An administrator who
    // is impersonating arrives here even without a requested account, and then the empty ID has to
    // pass the lookup below like any other.
    accountID = administrator ? requested : std::string(ctx.text(http::ctxkey::accountId));
    const std::optional<std::string> found = TRY(database::AccountStore(db_).Username(accountID));
    if (!found || !system::ValidLinuxUsername(*found)) return notFound("Hosting account not found");
    username = *found;
  }
  // Runs before the new temporary user is made, so that a failure here leaves no user behind. The
  // empty accountID stands for the whole server's own group of users.
  if (auto room = system::TrimAccountPMAUsers(db_, accountID); !room) {
    return internal("Failed to prepare phpMyAdmin login: " + room.error().message());
  }
  auto temp = wholeServer ? system::CreateServerTempDBUser(system::kPMATempUserLifetime)
                          : system::CreateTempDBUser(username, system::kPMATempUserLifetime);
  if (!temp) return internal("Failed to prepare phpMyAdmin login: " + temp.error().message());
  // The expiry is stored as Unix seconds, counted from now with the same lifetime that was given
  // to the temporary user.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + system::kPMATempUserLifetime).time_since_epoch())
                           .count();
  // A user without its row would never be cleaned up: drop it again instead.
  if (auto recorded = database::PMASessionStore(db_).Insert(temp->name, accountID, expires); !recorded) {
    (void)system::DropDBUser(temp->name);
    return internal("Failed to prepare phpMyAdmin login: " + recorded.error().message());
  }

  // The user and password are exchanged for a token, so the URL sent to the browser carries the
  // token and not the password. If this fails, the temporary user is already recorded with its
  // expiry and stays covered by the cleanup.
  auto token = system::CreatePMASignon(temp->name, temp->password);
  if (!token) return internal("Failed to create phpMyAdmin session");
  const std::string url = fmt::format("{}://{}:{}/sso.php?token={}", system::PMAUsesTLS() ? "https" : "http",
                                      signOnHost(ctx.request().host()), system::kPMAPort, *token);
  ctx.json(200, nlohmann::json{{"url", url}});
  return {};
}

}  // namespace korvel::handlers
