// The MariaDB layer: the one path through which the panel talks to the host's MariaDB server.
// Every operation checks its names first, quotes every value with the functions of safety.h and
// sends its statements as one text to runMySQL. The layer keeps no state between calls; the only
// lasting things are the two administrative credential files in the data directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/process.h"

namespace korvel::system {

// --- Fixed names ---

// The panel's own administrative MariaDB account.
inline constexpr std::string_view kMariaDBAdminUser = "korvel_admin";
// Every database user the panel makes exists once for each of these hosts, in this order.
inline constexpr std::array<std::string_view, 2> dbUserHosts{"localhost", "127.0.0.1"};
// MariaDB users the panel never finds, gives to an account or drops (exact case).
inline constexpr std::array<std::string_view, 8> reservedDBUsers{
    "root", "korvel_admin", "mysql", "mariadb.sys", "mysql.sys", "mysql.session", "mysql.infoschema", "PUBLIC"};
bool isReservedDBUser(std::string_view user);
// True when a hosting account of this name would hold a MariaDB name the panel or the server keeps
// for itself: its own user (the name alone) is reserved, or a reserved user, the dump loaders'
// prefix or one of MariaDB's own schemas is the name followed by "_" and more, which the account's
// names and grants would then cover ("korvel" would own korvel_admin, "performance" the schema
// performance_schema). No account may take such a name.
bool accountNameClaimsReservedMariaDBName(std::string_view account);

// --- Text runners ---

// Runs the statements of `sql`, in order, and returns what the server printed: one row per line,
// columns separated by tabs, no heading. Development form: prints "[MOCK SQL] <redacted sql>" and
// returns "". A refused statement gives an error whose quoted values are masked.
Result<std::string> runMySQL(std::string_view sql);
// runMySQL with the output dropped.
Result<void> RunSQL(std::string_view sql);
// The output of runMySQL with white space trimmed at both ends.
Result<std::string> QuerySQL(std::string_view sql);
// The trimmed output split into lines, each trimmed, empty ones dropped.
Result<std::vector<std::string>> QueryLines(std::string_view sql);

// A copy of the SQL text for printing in which every single-quoted literal reads '***'.
std::string redactSQL(std::string_view sql);
// A server or client error text made safe to show: everything from the first opening quote to the
// last closing quote (apostrophes inside words do not count) reads '***', so no value that came
// from a statement, however the server cut or quoted it, survives.
std::string maskQuotedValues(std::string_view text);

// How the MariaDB client programs are reached. The default is the host's client defaults; tests
// point connectionArgs at a server of their own ("--socket=..."). Process-wide.
struct MySQLClient {
  std::string program = "mysql";
  std::string dumpProgram = "mysqldump";
  // Placed after the option-file argument of every client run (mysql and mysqldump).
  std::vector<std::string> connectionArgs;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
};
void SetMySQLClient(MySQLClient client);
MySQLClient mysqlClient();

// For tests: every runMySQL call goes to `runner` instead (an empty function restores the real one).
using MySQLRunner = std::function<Result<std::string>(std::string_view sql)>;
void setMySQLRunnerForTesting(MySQLRunner runner);

// --- Naming ---

// The name of a database (max 64) or database user (max 32) an account asks for: the account name,
// "_" and the requested name, trimmed and with one leading "<account>_" removed.
Result<std::string> accountName(std::string_view account, std::string_view requested, std::size_t max);
// The backquoted grant pattern matching every database named "<account>_...", e.g. `my\_shop\_%`.
std::string AccountDBPattern(std::string_view account);

// The account, of `usernames`, that owns a database or database user `name`: the one with the
// longest user name U for which the name begins with U + "_" (accounts bob and bob_x both match
// bob_x_shop; it belongs to bob_x). Empty when none matches.
std::string_view owningAccount(std::string_view name, const std::vector<std::string>& usernames);

// Why a database user's password is refused, or "" when it is acceptable: fewer than 10 bytes,
// or refused by ValidSecretText (more than 512 bytes, NUL, CR or LF).
std::string validDBPassword(std::string_view password);

// --- Databases ---

Result<void> CreateDatabase(std::string_view name);
// Drops the database and then its dump loader user (ImportDatabaseDump) when there is one; any
// droppableDatabaseName.
Result<void> DropDatabase(std::string_view name);
// Moves every table of `oldName` into `newName` and drops `oldName`. Refused (nothing sent but the
// check) when the names are equal, when `oldName` does not exist, or when it holds views,
// triggers, stored routines or events, which a table rename cannot carry along.
Result<void> RenameDatabase(std::string_view oldName, std::string_view newName);
Result<std::vector<std::string>> ListDatabasesWithPrefix(std::string_view account);
// Every database of the server, in one query. Development form: none.
Result<std::vector<std::string>> ListAllDatabases();
// True when the server has a database of this name. Development form: the query is mocked and
// finds nothing.
Result<bool> DatabaseExists(std::string_view name);

// The server-wide settings the panel manages, as the running server has them.
struct MariaDBGlobals {
  std::string sqlMode;
  std::int64_t maxConnections = 0;
};
Result<MariaDBGlobals> ReadMariaDBGlobals();
// Whether the server's time-zone tables know the zone by name.
Result<bool> MariaDBKnowsZone(std::string_view zone);
// Loads time-zone tables as mariadb-tzinfo-to-sql writes them.
Result<void> LoadMariaDBZoneTables(std::string_view tzinfoSql);
// Applies the time zone and the SQL mode, and the buffer pool and connection limit when above 0,
// to the running server at once.
Result<void> SetMariaDBGlobals(std::string_view timeZone, std::string_view sqlMode, std::uint64_t bufferPoolBytes,
                               std::int64_t maxConnections);
// MariaDB's own schemas, never adopted into or dropped for an account.
bool isSystemSchema(std::string_view name);
// A name DropDatabase takes: what ValidDBName allows and what else a client's own database user
// may have made (printable ASCII without quotes, backslash, slash, dot or semicolon), up to 64
// bytes, never a system schema.
bool droppableDatabaseName(std::string_view name);

// --- Database users ---

// Creates the user on both hosts when missing, sets its password and, for a non-empty account,
// grants it everything on the account's databases and on each database listed.
Result<void> EnsureDBUser(std::string_view user, std::string_view password, std::string_view account,
                          std::span<const std::string> databases = {});
// A new user on both hosts (an existing one of that name is an error, so no earlier grant is
// inherited) holding every privilege except GRANT OPTION on exactly each database listed (wildcard
// characters in a name are escaped, so a grant never reaches a database of a similar name) and
// no global privilege at all: it cannot manage users, write MariaDB's own schemas or reach a
// database created later. MariaDB's own schemas and names longer than 64 bytes are refused.
Result<void> CreateDBUserOnDatabases(std::string_view user, std::string_view password,
                                     std::span<const std::string> databases);
// The backquoted database part of a grant naming exactly this database, e.g. `my\_shop`.
std::string ExactDBGrantName(std::string_view database);
// A missing user is no error.
Result<void> SetDBUserPassword(std::string_view user, std::string_view password);
// Drops the user on both hosts and on "%"; a missing user is no error.
Result<void> DropDBUser(std::string_view user);
Result<void> SetDBUserLocked(std::string_view user, bool locked);
Result<std::vector<std::string>> ListUsersWithPrefix(std::string_view account);
// Every user name of the server (each name once), in one query. Development form: none.
Result<std::vector<std::string>> ListAllUsers();
// The stored password hash of user@localhost; empty when there is no such user.
Result<std::string> DBUserPasswordHash(std::string_view user);
// True when MariaDB has a user of this name on any host. The name is only quoted, not checked
// against ValidDBUser: a user someone made by hand under a name the panel would not choose still
// counts. Development form: the query is mocked and finds nothing.
Result<bool> DBUserExists(std::string_view user);
// Recreates the user on both hosts from a MariaDB native password hash ("*" and 40 hex digits)
// with all privileges on the account's databases.
Result<void> CreateDBUserWithHash(std::string_view user, std::string_view hash, std::string_view account);

// --- Loading dumps from outside ---

// The user name prefix of the users that load dumps: the prefix and the database's name. Such a
// user is unlocked only while a load runs; it stays, locked, while objects it defines remain.
inline constexpr std::string_view kDumpLoaderPrefix = "KRST_";

// Loads an SQL dump read from `next` (an empty piece ends it) into `database`, created first when
// missing. A dump is foreign input: it is run by that database's loader user, which holds every
// right on that one database and nothing else (no FILE, SUPER, SET USER, GRANT OPTION or user
// administration, no other database), through the mysql client with --sandbox and --database,
// never --force, its credentials in a private option file that is the only one the client reads.
// The DEFINER clauses of the dump's views, triggers, routines and events are rewritten on the
// way to name the loader itself (DumpDefinerFilter), the only definer it may name. The first
// failing statement stops the load and is returned ("import <database>: <client error>"). When the
// load ends, on every path, the option file is removed and the loader is dropped, or, when objects
// name it as their definer, locked with a fresh password. One load per database at a time.
// Linux form only: callers print the development form's line themselves.
Result<void> ImportDatabaseDump(std::string_view database, const std::function<Result<std::string>()>& next);

// Removes the option files that a process killed during a load left behind, drops the loaders no
// object names as its definer and locks the others with fresh passwords. Start-up calls it with
// the other scratch clean-ups; errors are ignored.
void DropStaleDumpLoaders();

// --- Administrative credentials and dumps ---

// "<dataDir>/mysql_admin.pass" and "<dataDir>/mysql_admin.cnf".
std::string adminPassFile();
std::string adminCnfFile();
// The client option file for the password: [client], the user and the password in double quotes
// with \ " and line breaks escaped. Fails for a password holding other control characters.
Result<std::string> adminOptionFileText(std::string_view password);
// Keeps (or first creates) the administrative password, rewrites the option file from it and, on a
// Linux host, makes MariaDB accept korvel_admin with it. Returns the password.
Result<std::string> SetupMariaDBAdmin();
// The trimmed content of mysql_admin.pass, read at every call.
Result<std::string> GetMariaDBAdminPassword();
// "--defaults-extra-file=<mysql_admin.cnf>" when that file exists, else nothing.
std::vector<std::string> mysqlBaseArgs();
// The unstarted mysqldump command for one database.
Result<Command> MySQLDumpCommand(std::string_view db);

}  // namespace korvel::system
