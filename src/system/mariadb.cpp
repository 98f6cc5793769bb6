// Databases and database users: each operation checks its names, builds its statements from
// quoted values only and sends them as one batch, so that a batch succeeds or fails as one call.
#include "system/mariadb.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "system/mariadb_internal.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// The two refusals below keep the wording the same wherever a name fails its check; each converts
// to the error of whatever Result type the caller returns.
std::unexpected<Error> invalidDatabaseName() { return badInput("invalid database name"); }
std::unexpected<Error> invalidDatabaseUser() { return badInput("invalid database user name"); }

// 'user'@'host', the form every user statement names an account by.
std::string userAtHost(std::string_view user, std::string_view host) { return SQLString(user) + "@" + SQLString(host); }

// Words the counts for an error text: 2 views, 1 trigger and no others give "2 views, 1 trigger".
// Kinds with a count of zero are left out, so all zeros would give an empty text; RenameDatabase
// calls it only when the sum is above 0.
std::string objectList(const mariadb_detail::DatabaseObjects& objects) {
  std::vector<std::string> parts;
  auto add = [&](long count, std::string_view one, std::string_view many) {
    if (count > 0) parts.push_back(fmt::format("{} {}", count, count == 1 ? one : many));
  };
  add(objects.views, "view", "views");
  add(objects.triggers, "trigger", "triggers");
  add(objects.routines, "stored routine", "stored routines");
  add(objects.events, "event", "events");
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

bool isReservedDBUser(std::string_view user) {
  return std::find(reservedDBUsers.begin(), reservedDBUsers.end(), user) != reservedDBUsers.end();
}

// An empty name counts as claimed, so it is refused along with the real clashes.
bool accountNameClaimsReservedMariaDBName(std::string_view account) {
  if (account.empty() || isReservedDBUser(account)) return true;
  // The underscore is part of the comparison: "performance" becomes "performance_" and hits
  // performance_schema, while "perf" becomes "perf_" and hits nothing.
  const std::string prefix = std::string(account) + "_";
  const auto underAccount = [&prefix](std::string_view user) { return user.starts_with(prefix); };
  // Only schema names with an underscore can begin with "<account>_", so mysql and sys have no
  // place in this list.
  constexpr std::array<std::string_view, 2> kSchemasWithPrefix{"information_schema", "performance_schema"};
  return std::any_of(reservedDBUsers.begin(), reservedDBUsers.end(), underAccount) ||
         std::any_of(kSchemasWithPrefix.begin(), kSchemasWithPrefix.end(), underAccount) ||
         underAccount(kDumpLoaderPrefix);
}

// Both forms of a request lead to one name: for account bob, "shop" and " bob_shop " each give
// "bob_shop". Only one prefix is taken off, so "bob_bob_shop" stays as it is.
Result<std::string> accountName(std::string_view account, std::string_view requested, std::size_t max) {
  // Trimming comes before the prefix test, since a leading space would hide the prefix and it
  // would then be added a second time.
  std::string_view rest = mariadb_detail::trimSpace(requested);
  const std::string prefix = std::string(account) + "_";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  std::string name = prefix + std::string(rest);
  // The empty rest needs its own test: a request of "bob_" or of blanks alone would otherwise
  // yield the bare prefix "bob_". The limit is compared with the full name, prefix included.
  if (rest.empty() || name.size() > max || !ValidDBName(name)) {
    return badInput(fmt::format("use letters, digits and underscore only (max {} characters including the {}_ prefix)",
                                max, account));
  }
  return name;
}

// In the database part of a GRANT, _ and % are wildcards, so those in the account name are
// escaped: an unescaped bob_x would also match the databases of an account bobax.
std::string AccountDBPattern(std::string_view account) {
  std::string pattern;
  for (const char c : account) {
    if (c == '_' || c == '%') pattern += '\\';
    pattern += c;
  }
  // The separating underscore is escaped and only the final % stays a wildcard. With a plain
  // underscore, the grant for bob would also cover bobby_shop.
  pattern += "\\_%";
  return SQLIdent(pattern);
}

// The result is a view into an element of usernames, so it is valid only while that vector lives
// unchanged.
std::string_view owningAccount(std::string_view name, const std::vector<std::string>& usernames) {
  std::string_view best;
  for (const std::string& user : usernames) {
    // A candidate must be longer than the best so far, which makes the result independent of the
    // list's order. The name must have at least one character after the underscore, so "bob_"
    // belongs to nobody; this also keeps the index in the next test within the name.
    if (user.empty() || user.size() <= best.size() || name.size() <= user.size() + 1) continue;
    if (name.starts_with(user) && name[user.size()] == '_') best = user;
  }
  return best;
}

std::string validDBPassword(std::string_view password) {
  if (password.size() < 10) return "Database password must be at least 10 characters";
  if (!ValidSecretText(password)) return "Database password contains unsupported characters";
  return {};
}

// --- Databases ---

Result<void> CreateDatabase(std::string_view name) {
  if (!ValidDBName(name)) return invalidDatabaseName();
  // An existing database makes this succeed too, and it keeps the character set and collation it
  // already has.
  return RunSQL(fmt::format("CREATE DATABASE IF NOT EXISTS {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;",
                            SQLIdent(name)));
}

Result<void> DropDatabase(std::string_view name) {
  // Names come from the panel or from the server's own listing, where a client's database user
  // may have made names the panel never would under its prefix (bob_my-db): those can go too, but
  // never one of the server's own schemas.
  if (!droppableDatabaseName(name)) return invalidDatabaseName();
  // The database's dump loader stays only while objects of the database name it; with the
  // database they are gone. In the same batch, so it goes only once the database has.
  return RunSQL(fmt::format("DROP DATABASE IF EXISTS {};\n{}FLUSH PRIVILEGES;", SQLIdent(name),
                            mariadb_detail::dropDumpLoaderStatements(mariadb_detail::dumpLoaderName(name))));
}

// The order protects the data: check, create the target, move the tables, and drop the old
// database last. Each step returns on failure, so the drop is reached only after the move has
// succeeded.
Result<void> RenameDatabase(std::string_view oldName, std::string_view newName) {
  if (!ValidDBName(oldName) || !ValidDBName(newName)) return invalidDatabaseName();
  // Renaming onto itself would move nothing and then drop the only copy.
  if (oldName == newName) return badInput("the new database name is the same as the old one");
  const mariadb_detail::DatabaseObjects objects = TRY(mariadb_detail::databaseObjects(oldName));
  if (!objects.exists) return notFound(fmt::format("database {} does not exist", oldName));
  // RENAME TABLE moves base tables only: views and tables with triggers refuse to change
  // database, and routines and events would be dropped with the old database.
  if (objects.views + objects.triggers + objects.routines + objects.events > 0) {
    return badInput(
        fmt::format("database {} holds {}; views, triggers, stored routines and events cannot be moved by a rename, "
                    "so the rename was refused (dump and re-import the database instead)",
                    oldName, objectList(objects)));
  }

  // Up to here the server has only been read, so a refused rename leaves no empty new database
  // behind.
  TRY_VOID(CreateDatabase(newName));
  // SHOW TABLES would list views as well, but the check above has ruled them out, so each line is
  // a base table.
  const std::vector<std::string> tables = TRY(QueryLines(fmt::format("SHOW TABLES FROM {};", SQLIdent(oldName))));
  // RENAME TABLE needs at least one pair. An old database without tables skips the move and is
  // simply dropped.
  if (!tables.empty()) {
    std::vector<std::string> items;
    items.reserve(tables.size());
    for (const std::string& table : tables) {
      items.push_back(
          fmt::format("{}.{} TO {}.{}", SQLIdent(oldName), SQLIdent(table), SQLIdent(newName), SQLIdent(table)));
    }
    // All pairs go into one statement, such as `a`.`t1` TO `b`.`t1`, `a`.`t2` TO `b`.`t2`, because
    // the server reverses the earlier renames of a statement when a later one fails. One statement
    // per table could leave them split over both databases.
    TRY_VOID(RunSQL(fmt::format("RENAME TABLE {};", fmt::join(items, ", "))));
  }
  return DropDatabase(oldName);
}

Result<std::vector<std::string>> ListDatabasesWithPrefix(std::string_view account) {
  return QueryLines(fmt::format("SHOW DATABASES LIKE {};", SQLLikePrefix(account)));
}

Result<std::vector<std::string>> ListAllDatabases() { return QueryLines("SHOW DATABASES;"); }

Result<bool> DatabaseExists(std::string_view name) {
  if (!ValidDBName(name)) return invalidDatabaseName();
  const std::string count = TRY(QuerySQL(
      fmt::format("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = {};", SQLString(name))));
  // The count arrives as text. An empty answer, as the development form gives, means that there is
  // no such database.
  return !count.empty() && count != "0";
}

Result<MariaDBGlobals> ReadMariaDBGlobals() {
  const std::string row = TRY(QuerySQL("SELECT @@GLOBAL.sql_mode, @@GLOBAL.max_connections;"));
  // The row is the two columns with a tab between them. A SQL mode is a comma-separated list
  // without tabs, so the first tab ends it; an answer without a tab is an error rather than a set
  // of defaults.
  const std::size_t tab = row.find('\t');
  if (tab == std::string::npos) return internal("MariaDB gave unexpected settings");
  MariaDBGlobals out;
  out.sqlMode = row.substr(0, tab);
  const std::string_view limit = std::string_view(row).substr(tab + 1);
  if (std::from_chars(limit.data(), limit.data() + limit.size(), out.maxConnections).ec != std::errc()) {
    return internal("MariaDB gave unexpected settings");
  }
  return out;
}

Result<bool> MariaDBKnowsZone(std::string_view zone) {
  Result<std::string> count =
      QuerySQL(fmt::format("SELECT COUNT(*) FROM mysql.time_zone_name WHERE Name = {};", SQLString(zone)));
  if (!count) return std::unexpected(count.error());
  // Unlike in DatabaseExists, an empty answer counts as true here, so in the development form
  // every zone is known.
  return *count != "0";
}

Result<void> LoadMariaDBZoneTables(std::string_view tzinfoSql) {
  // The time-zone statements name their tables without a database, so mysql must be the current
  // one first. The text that follows is sent as it stands, not quoted: the caller must pass
  // nothing but that tool's output.
  std::string sql = "USE mysql;\n";
  sql += tzinfoSql;
  return RunSQL(sql);
}

// A named time zone is accepted only when the server's zone tables hold it, so
// LoadMariaDBZoneTables has to come first where MariaDBKnowsZone says no. SET GLOBAL lasts until
// the server restarts, and open sessions keep their own time zone and SQL mode.
Result<void> SetMariaDBGlobals(std::string_view timeZone, std::string_view sqlMode, std::uint64_t bufferPoolBytes,
                               std::int64_t maxConnections) {
  std::string sql =
      fmt::format("SET GLOBAL time_zone = {};\nSET GLOBAL sql_mode = {};\n", SQLString(timeZone), SQLString(sqlMode));
  if (bufferPoolBytes > 0) sql += fmt::format("SET GLOBAL innodb_buffer_pool_size = {};\n", bufferPoolBytes);
  if (maxConnections > 0) sql += fmt::format("SET GLOBAL max_connections = {};\n", maxConnections);
  return RunSQL(sql);
}

bool isSystemSchema(std::string_view name) {
  return name == "information_schema" || name == "performance_schema" || name == "mysql" || name == "sys";
}

bool droppableDatabaseName(std::string_view name) {
  constexpr std::string_view kNeverInName = "`'\"\\/.;";
  // The range leaves out spaces, control characters and DEL. Bytes from 0x80 up fail as well,
  // whether char is signed (they are negative) or not (they are above 0x7f).
  const bool plain = std::ranges::all_of(
      name, [&](char c) { return c > ' ' && c < 0x7f && kNeverInName.find(c) == std::string_view::npos; });
  // all_of is true for an empty name, hence the separate test for it.
  return !name.empty() && name.size() <= 64 && plain && !isSystemSchema(name);
}

// --- Database users ---

Result<void> EnsureDBUser(std::string_view user, std::string_view password, std::string_view account,
                          std::span<const std::string> databases) {
  // All names are checked before any SQL is built, so one bad entry in the list means that nothing
  // is sent.
  if (!ValidDBUser(user)) return invalidDatabaseUser();
  if (!account.empty() && !ValidLinuxUsername(account)) return badInput("invalid account username");
  for (const std::string& db : databases) {
    if (!ValidDBName(db)) return invalidDatabaseName();
  }
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = userAtHost(user, host);
    sql += fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n", u, SQLString(password));
    // CREATE USER IF NOT EXISTS leaves an existing user's password alone; this statement makes the
    // given one apply in both cases.
    sql += fmt::format("ALTER USER {} IDENTIFIED BY {};\n", u, SQLString(password));
    // Without an account the user gets no grants at all, and the listed databases are not used
    // either.
    if (account.empty()) continue;
    // As a pattern, this grant also covers databases the account creates later, with no further
    // statement.
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", AccountDBPattern(account), u);
    for (const std::string& db : databases) {
      sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", SQLIdent(db), u);
    }
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

std::string ExactDBGrantName(std::string_view database) {
  std::string pattern;
  for (const char c : database) {
    // The backslash is the escape character of the pattern, so it must be escaped too: a_b%c
    // becomes a\_b\%c.
    if (c == '\\' || c == '_' || c == '%') pattern += '\\';
    pattern += c;
  }
  return SQLIdent(pattern);
}

Result<void> CreateDBUserOnDatabases(std::string_view user, std::string_view password,
                                     std::span<const std::string> databases) {
  if (!ValidDBUser(user) || isReservedDBUser(user)) return invalidDatabaseUser();
  for (const std::string& db : databases) {
    // Looser than ValidDBName, so that databases with names the panel would not choose can be
    // listed too; the grant relies on ExactDBGrantName for escaping and quoting. The 64 bytes are
    // measured before escaping, which can make the text longer.
    if (db.empty() || db.size() > 64 || isSystemSchema(db)) return invalidDatabaseName();
  }
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = userAtHost(user, host);
    // Deliberately without IF NOT EXISTS, and ahead of the grants for its host. Two databases give
    // one CREATE USER and two GRANT statements for each host.
    sql += fmt::format("CREATE USER {} IDENTIFIED BY {};\n", u, SQLString(password));
    for (const std::string& db : databases) {
      sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", ExactDBGrantName(db), u);
    }
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

Result<void> SetDBUserPassword(std::string_view user, std::string_view password) {
  if (!ValidDBUser(user)) return invalidDatabaseUser();
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    // IF EXISTS works per host, so a user present on only one of them still gets the new password.
    sql += fmt::format("ALTER USER IF EXISTS {} IDENTIFIED BY {};\n", userAtHost(user, host), SQLString(password));
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

Result<void> DropDBUser(std::string_view user) {
  if (!ValidDBUser(user)) return invalidDatabaseUser();
  std::string sql;
  // The hosts are picked by index to add "%", so a host added to dbUserHosts must be added here as
  // well.
  for (const std::string_view host : {dbUserHosts[0], dbUserHosts[1], std::string_view("%")}) {
    sql += fmt::format("DROP USER IF EXISTS {};\n", userAtHost(user, host));
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

// Locking refuses new logins only: the password and the grants stay for the unlock, and
// connections already open go on.
Result<void> SetDBUserLocked(std::string_view user, bool locked) {
  if (!ValidDBUser(user)) return invalidDatabaseUser();
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    sql += fmt::format("ALTER USER IF EXISTS {} ACCOUNT {};\n", userAtHost(user, host), locked ? "LOCK" : "UNLOCK");
  }
  return RunSQL(sql);
}

Result<std::vector<std::string>> ListUsersWithPrefix(std::string_view account) {
  // mysql.user has a row per user and host, so without DISTINCT a user made for both hosts would
  // appear twice.
  return QueryLines(fmt::format("SELECT DISTINCT User FROM mysql.user WHERE User LIKE {};", SQLLikePrefix(account)));
}

Result<std::vector<std::string>> ListAllUsers() { return QueryLines("SELECT DISTINCT User FROM mysql.user;"); }

Result<std::string> DBUserPasswordHash(std::string_view user) {
  if (!ValidDBUser(user)) return invalidDatabaseUser();
  // One host is enough, because the functions here that set a password give both hosts the same
  // one.
  return QuerySQL(fmt::format(
      "SELECT authentication_string FROM mysql.user WHERE User={} AND Host='localhost' LIMIT 1;", SQLString(user)));
}

Result<void> CreateDBUserWithHash(std::string_view user, std::string_view hash, std::string_view account) {
  if (!ValidDBUser(user) || !ValidLinuxUsername(account)) return badInput("invalid user name");
  // 41 is the asterisk plus 40 digits. Only the length and the asterisk are tested here; the
  // digits are left to the server.
  if (hash.size() != 41 || !hash.starts_with('*')) return badInput("unsupported password hash");
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = userAtHost(user, host);
    // Dropping first lets the plain CREATE USER succeed and clears old grants, so the user ends up
    // with the account's pattern grant alone.
    sql += fmt::format("DROP USER IF EXISTS {};\n", u);
    // BY PASSWORD stores the hash as given, so the old password keeps working without being known;
    // a plain IDENTIFIED BY would hash the hash.
    sql += fmt::format("CREATE USER {} IDENTIFIED BY PASSWORD {};\n", u, SQLString(hash));
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", AccountDBPattern(account), u);
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

namespace mariadb_detail {

namespace {

// One count per kind of object, each limited to the definers when some are named.
std::string objectCountsQuery(std::string_view db, const std::vector<std::string>& definers) {
  const std::string name = SQLString(db);
  std::string only;
  // Without definers the condition stays empty, since IN () is not valid SQL. With a@localhost and
  // b@localhost it reads AND DEFINER IN ('a@localhost', 'b@localhost').
  if (!definers.empty()) {
    std::string quoted;
    for (const std::string& definer : definers) quoted += (quoted.empty() ? "" : ", ") + SQLString(definer);
    only = " AND DEFINER IN (" + quoted + ")";
  }
  // Five sub-selects make one row of five columns, and databaseObjects reads them by position, so
  // the order must match there. The first has no definer condition: a schema has no definer.
  return fmt::format(
      "SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = {0}), "
      "(SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = {0}{1}), "
      "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = {0}{1}), "
      "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = {0}{1}), "
      "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = {0}{1});",
      name, only);
}

}  // namespace

// Reads the row by splitting at tabs: "1", "2", "0", "3", "0" means that the database exists with
// 2 views, no triggers, 3 routines and no events.
Result<DatabaseObjects> databaseObjects(std::string_view db, const std::vector<std::string>& definers) {
  const std::string row = TRY(QuerySQL(objectCountsQuery(db, definers)));
  DatabaseObjects objects;
  if (row.empty()) return objects;  // the development form answers nothing
  std::vector<long> counts;
  std::string_view rest = row;
  while (true) {
    const std::size_t tab = rest.find('\t');
    // For the last column tab is npos, and substr then takes all that remains.
    const std::string_view field = rest.substr(0, tab);
    long value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be a number, so an empty field or "3x" is an error. Reading it as 0
    // could let RenameDatabase go on and drop objects it cannot move.
    if (ec != std::errc() || end != field.data() + field.size()) {
      return internal(fmt::format("unexpected answer when reading the objects of database {}", db));
    }
    counts.push_back(value);
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // last field would be read forever.
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // Also guards the fixed indexes below.
  if (counts.size() != 5) return internal(fmt::format("unexpected answer when reading the objects of database {}", db));
  objects.exists = counts[0] > 0;
  objects.views = counts[1];
  objects.triggers = counts[2];
  objects.routines = counts[3];
  objects.events = counts[4];
  return objects;
}

}  // namespace mariadb_detail

}  // namespace korvel::system
