/*
 * Exercises the database layer against real SQLite files in a temporary folder: opening and
 * migrating, repairing older layouts, statements and transactions, pooled connections, time texts,
 * row identifiers, and the closing of backup runs left running. Tests that need a database share a
 * fixture that supplies a fresh path. Opening a file is what brings its schema up to date, so the
 * legacy tests first write an old layout with plain SQLite, then open it, then read the result
 * back. Expected rows are compared as text, several columns joined into one string by the SQL.
 */
#include "database/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/open_runs.h"
#include "config/paths.h"
#include "database/uuid.h"
#include "database/values.h"
#include "support/temp_dir.h"

namespace korvel::database {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The one row a query must give; a failed query or a missing row fails the test by exception.
template <typename... Args>
Row one(DB& db, std::string_view sql, const Args&... args) {
  // The result has two layers: the outer one fails when the SQL fails, the inner optional is empty
  // when the query ran but matched nothing. Both become exceptions here, so callers can use the
  // Row directly.
  auto row = db.queryRow(sql, args...);
  if (!row) throw std::runtime_error(row.error().message());
  std::optional<Row>& found = *row;
  if (!found) throw std::runtime_error("no row from " + std::string(sql));
  return std::move(*found);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no database file. A test's local DB is destroyed before the fixture, which means the connections
// close before dir_ goes away.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-db-");
    path_ = (dir_.path() / "panel.db").string();
  }

  // Uses EXPECT rather than ASSERT because ASSERT macros need a function returning void. A failed
  // open is recorded and gives nullptr, which is why callers follow with ASSERT_TRUE(db) before
  // touching it. The error text is only evaluated when the check fails, so error() is not asked of
  // a good result.
  std::unique_ptr<DB> open(const std::string& path) {
    auto db = DB::New(path);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  std::unique_ptr<DB> open() { return open(path_); }

  // A database as an earlier release left it, written without the panel's own code.
  void writeRaw(const std::string& script) {
    // The raw connection closes when this function returns, so the script is fully in the file
    // before DB::New opens it. OPEN_CREATE is needed because the fixture sets the path but does
    // not make the file.
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(script);
  }

  // Reads only the first column of each row, so callers that want more join the columns with || in
  // their SQL. Since || with a NULL gives NULL, an expression over nullable columns needs care. A
  // failed query is recorded as a test failure and gives an empty list.
  static std::vector<std::string> column(DB& db, const std::string& sql) {
    auto rows = db.query(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const Row& r : *rows) out.push_back(r.text(0));
    }
    return out;
  }

  // Puts the whole schema into one string in a fixed order, so two states of a database can be
  // compared with a single ==. The automatic indexes behind PRIMARY KEY and UNIQUE have a NULL
  // sql; without COALESCE the NULL would swallow their type and name as well.
  static std::string schemaOf(DB& db) {
    std::string out;
    for (const auto& line : column(db,
                                   "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                                   "ORDER BY type, name")) {
      out += line + "\n";
    }
    return out;
  }

  // An aggregate without GROUP BY gives exactly one row even when nothing matches, so a missing
  // table comes back as empty text instead of making one() throw.
  static std::string tableSQL(DB& db, const std::string& table) {
    return one(db, "SELECT COALESCE(MAX(sql), '') FROM sqlite_master WHERE type = 'table' AND name = ?", table).text(0);
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(DatabaseTest, FreshDatabaseHasTheWholeSchema) {
  auto db = open();
  ASSERT_TRUE(db);
  // ElementsAre wants the full list in this order, so adding, renaming or dropping a table in the
  // schema means changing this list too.
  EXPECT_THAT(
      column(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      ElementsAre("accounts", "audit_logs", "backup_destinations", "backup_jobs", "backup_logs", "database_users",
                  "databases", "dns_records", "domains", "git_credentials", "packages", "panel_settings",
                  "php_installs", "phpmyadmin_sessions", "restoration_logs", "schema_migrations", "sessions",
                  "snapshot_index", "snapshot_runs", "snapshot_schedules", "system_telemetry", "users"));
  // The filter on sql leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE, so
  // only explicitly created ones are listed.
  EXPECT_THAT(
      column(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      ElementsAre("idx_accounts_package", "idx_audit_logs_created", "idx_audit_logs_user", "idx_backup_jobs_account",
                  "idx_backup_jobs_destination", "idx_backup_logs_job", "idx_database_users_account",
                  "idx_databases_account", "idx_dns_records_domain", "idx_domains_account", "idx_sessions_token",
                  "idx_sessions_user", "idx_snapshot_runs_started"));

  // Columns that later statements add stand after the created ones.
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('users')"),
              ElementsAre("id", "username", "email", "password_hash", "role", "account_id", "created_at", "updated_at",
                          "last_login", "totp_secret", "totp_pending", "totp_enabled", "totp_last_counter"));
  // Here destination_id is the fourth column, while a table rebuilt from the legacy layout has it
  // last. Statements on backup_jobs must therefore name their columns and not count on positions.
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('backup_jobs')"),
              ElementsAre("id", "name", "account_id", "destination_id", "directory", "schedule", "db_include",
                          "retention_count", "next_run", "created_at"));
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('sessions')"),
              ElementsAre("id", "user_id", "token", "ip_address", "user_agent", "expires_at", "created_at", "last_seen",
                          "elevated_until", "impersonator_session_id", "setup_2fa_required"));
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('accounts') WHERE name = 'db_password'"),
              ElementsAre("db_password"));
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('backup_destinations')"),
              ElementsAre("id", "name", "host", "port", "username", "password", "remote_path", "created_at", "host_key",
                          "kind", "auth"));

  // Defaults and constraints that callers rely on.
  ASSERT_TRUE(db->exec("INSERT INTO packages (id, name) VALUES ('p', 'Basic')"));
  ASSERT_TRUE(
      db->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES ('a', 'u', 'e', 'd', 'p')"));
  // None of these three columns was given in the INSERT, so the values come from the table's
  // defaults. The created_at default must also be text that the time reader understands.
  const Row account = one(*db, "SELECT status, db_password, created_at FROM accounts WHERE id = 'a'");
  EXPECT_EQ(account.text(0), "pending");
  EXPECT_EQ(account.text(1), "");
  EXPECT_TRUE(account.time(2).has_value());
  auto badStatus = db->exec("UPDATE accounts SET status = 'deleted' WHERE id = 'a'");
  ASSERT_FALSE(badStatus);
  EXPECT_THAT(badStatus.error().message(), HasSubstr("CHECK constraint failed"));
  // SQLite leaves foreign key checks off by default and sets them per connection, so this failure
  // shows that connections handed out by DB have them switched on.
  auto orphan = db->exec("INSERT INTO domains (id, account_id, name) VALUES ('d', 'missing', 'x.test')");
  ASSERT_FALSE(orphan) << "foreign keys are enforced";
  EXPECT_THAT(orphan.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
  // No destination with the id 'dst' exists in this test, yet the row must be accepted: a run's
  // record does not depend on its destination's row.
  ASSERT_TRUE(
      db->exec("INSERT INTO snapshot_runs (id, destination_id, trigger, target, started_at, status) "
               "VALUES ('r', 'dst', 'cli', 'server', ?, 'running')",
               now()));
  EXPECT_EQ(column(*db, "SELECT journal_mode FROM pragma_journal_mode")[0], "wal");
}

// The inner scope closes the first DB, so the second open goes through the whole startup path on
// an existing file. Comparing the stored SQL text also catches a table that was needlessly altered
// or rebuilt, not just one that was added.
TEST_F(DatabaseTest, OpeningAgainChangesNothing) {
  std::string before;
  {
    auto db = open();
    ASSERT_TRUE(db);
    before = schemaOf(*db);
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(schemaOf(*db), before);
}

TEST_F(DatabaseTest, FolderAndFilesArePrivate) {
  const std::string nested = (dir_.path() / "x" / "y" / "panel.db").string();
  auto db = open(nested);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->SetSetting("k", "v"));  // a write, so that the WAL files exist

  // The folder holding the database must be exactly 0700, with no special bits either, hence the
  // mask 07777. For the outer folder, which is also created on the way, it is enough that group
  // and others have no access.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_.path() / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // The -wal and -shm files stand beside the database, and the WAL holds copies of its pages, so
  // they need the same mode. They are checked while db is still open because SQLite normally
  // removes them when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::stat((nested + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
  }
}

TEST_F(DatabaseTest, OpenFailuresNameTheStep) {
  { std::ofstream(path_) << "this is not an SQLite database, only some text long enough to fill a header block"; }
  // SQLite does not read a file's header when opening it, only at the first real access. Text in
  // place of a database is therefore noticed by the ping, and that is the step the message names.
  auto notADatabase = DB::New(path_);
  ASSERT_FALSE(notADatabase);
  EXPECT_THAT(notADatabase.error().message(), ::testing::StartsWith("failed to ping database: "));

  // A file where the folder should be.
  auto blocked = DB::New(path_ + "/inside/panel.db");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("failed to create db directory: mkdir "));
  // The parent folder of this path is path_ itself, still the text file written at the start of
  // the test, so mkdir is refused with a message that can be checked in full. The file must stay
  // until here and is removed only before the next case.
  auto fileAsFolder = DB::New(path_ + "/panel.db");
  ASSERT_FALSE(fileAsFolder);
  EXPECT_EQ(fileAsFolder.error().message(), "failed to create db directory: mkdir " + path_ + ": Not a directory");

  // A required statement that cannot run quotes its first 50 bytes.
  fs::remove(path_);
  // The existing sessions table has no token column, so the index over it cannot be created. The
  // quoted statement stops in the middle of the table name: "CREATE INDEX IF NOT EXISTS " is 27
  // bytes, "idx_sessions_token " brings it to 46, and "ON s" ends at 50.
  writeRaw("CREATE TABLE sessions (id TEXT PRIMARY KEY, user_id TEXT)");
  auto broken = DB::New(path_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "failed to run migrations: migration failed: "
            "CREATE INDEX IF NOT EXISTS idx_sessions_token ON s — no such column: token");
}

// A setting that was never stored is nullopt, so callers can tell it from any stored value.
// Setting the same key twice must replace the value and leave one row, not add a second.
TEST_F(DatabaseTest, Settings) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetSetting("require_admin_2fa"), std::nullopt);
  ASSERT_TRUE(db->SetSetting("require_admin_2fa", "1"));
  ASSERT_TRUE(db->SetSetting("require_admin_2fa", "0"));
  EXPECT_EQ(db->GetSetting("require_admin_2fa"), "0");
  EXPECT_THAT(column(*db, "SELECT key || '=' || value FROM panel_settings"), ElementsAre("require_admin_2fa=0"));
  // The quote, semicolon and dashes would break the statement if the key were pasted into the SQL.
  // Getting the value back under the same key shows that it travels as data.
  ASSERT_TRUE(db->SetSetting("odd ' key;--", ""));
  EXPECT_EQ(db->GetSetting("odd ' key;--"), "");
}

// The layout of releases that tied backup jobs to accounts.
const std::string kLegacyLayout = R"sql(
  CREATE TABLE packages (id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL);
  CREATE TABLE accounts (id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, email TEXT NOT NULL,
    domain TEXT NOT NULL, package_id TEXT NOT NULL REFERENCES packages(id));
  CREATE TABLE backup_destinations (id TEXT PRIMARY KEY, name TEXT NOT NULL, host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22, username TEXT NOT NULL, password TEXT NOT NULL,
    remote_path TEXT NOT NULL DEFAULT '/');
  CREATE TABLE backup_jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    account_id TEXT REFERENCES accounts(id) ON DELETE CASCADE, directory TEXT, schedule TEXT NOT NULL,
    db_include INTEGER NOT NULL DEFAULT 1, next_run DATETIME, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
  CREATE TABLE backup_logs (id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, status TEXT NOT NULL, size_bytes INTEGER DEFAULT 0,
    log_message TEXT);
  INSERT INTO packages VALUES ('p', 'Basic');
  INSERT INTO accounts VALUES ('a', 'alice', 'a@x.test', 'x.test', 'p');
  INSERT INTO backup_destinations (id, name, host, username, password) VALUES ('dst', 'Box', 'h', 'u', 'pw');
  INSERT INTO backup_jobs (id, name, account_id, directory, schedule) VALUES ('j1', 'Nightly', 'a', '/home', '0 3 * * *');
  INSERT INTO backup_jobs (id, name, account_id, directory, schedule, db_include)
    VALUES ('j2', 'Weekly', 'a', '/srv', '0 4 * * 0', 0);
  INSERT INTO backup_logs (id, job_id, status) VALUES ('l1', 'j1', 'success');
)sql";

TEST_F(DatabaseTest, LegacyBackupJobsAreRebuiltAndBackupLogsStillWork) {
  // The old layout has two jobs tied to an account by a cascading foreign key, one log for j1, a
  // single destination, and no destination_id or retention_count columns. Opening has to fix all
  // of this without losing a row.
  writeRaw(kLegacyLayout);
  auto db = open();
  ASSERT_TRUE(db);

  // ALTER TABLE offers no way to take a foreign key off a column, so a stored CREATE text without
  // REFERENCES means the table was rebuilt and its rows copied.
  const std::string jobs = tableSQL(*db, "backup_jobs");
  EXPECT_THAT(jobs, ::testing::Not(HasSubstr("REFERENCES")));
  EXPECT_THAT(column(*db, "SELECT name FROM pragma_table_info('backup_jobs')"),
              ElementsAre("id", "name", "account_id", "directory", "schedule", "db_include", "retention_count",
                          "next_run", "created_at", "destination_id"));
  // Traces the copy: j1 keeps the default db_include of 1 and j2 its explicit 0, so existing
  // values are carried over and not reset. Both get retention_count 0 and, as the file has one
  // destination, its id dst.
  EXPECT_THAT(column(*db,
                     "SELECT id || ' ' || name || ' ' || account_id || ' ' || db_include || ' ' || "
                     "retention_count || ' ' || destination_id FROM backup_jobs ORDER BY id"),
              ElementsAre("j1 Nightly a 1 0 dst", "j2 Weekly a 0 0 dst"));
  // Dropping a table drops its indexes too, so they have to be created after the rebuild, not
  // before it.
  EXPECT_THAT(column(*db,
                     "SELECT name FROM sqlite_master WHERE tbl_name = 'backup_jobs' AND type = 'index' AND "
                     "sql IS NOT NULL ORDER BY name"),
              ElementsAre("idx_backup_jobs_account", "idx_backup_jobs_destination"));

  // backup_logs still points at the live table: new log rows can be written and cascade.
  const std::string logs = tableSQL(*db, "backup_logs");
  // Renaming a table normally makes SQLite rewrite the foreign keys of other tables that point at
  // it. A rebuild that moves backup_jobs aside as backup_jobs_old can drag this reference along,
  // and it would then name a table that no longer exists.
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("backup_jobs_old")));
  auto inserted = db->exec("INSERT INTO backup_logs (id, job_id, status) VALUES ('l2', 'j2', 'running')");
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_FALSE(db->exec("INSERT INTO backup_logs (id, job_id, status) VALUES ('l3', 'nope', 'running')"));
  // Log l1 belongs to j1 and must vanish with it, while l2 belongs to j2 and stays. Together with
  // the refused l3 above, this shows that the key is both checked and cascading.
  ASSERT_TRUE(db->exec("DELETE FROM backup_jobs WHERE id = 'j1'"));
  EXPECT_THAT(column(*db, "SELECT id FROM backup_logs ORDER BY id"), ElementsAre("l2"));

  // Jobs no longer depend on their account's row.
  ASSERT_TRUE(
      db->exec("INSERT INTO backup_jobs (id, name, account_id, directory, schedule) VALUES ('j3', 'n', "
               "'gone', '/', '* * * * *')"));
  EXPECT_EQ(column(*db, "SELECT COUNT(*) FROM pragma_foreign_key_check")[0], "0");

  // And the repaired database is stable from now on.
  const std::string before = schemaOf(*db);
  // The reset has to come first: in a plain assignment the right side runs first, so the second DB
  // would open while the old one still held the file.
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(schemaOf(*db), before);
}

// One row that cannot be copied must undo the whole rebuild, yet not stop the database from
// opening. All three jobs stay, the old foreign key stays with them, and no backup_jobs_old is
// left behind.
TEST_F(DatabaseTest, LegacyBackupJobsThatCannotBeCopiedAreKept) {
  // A job without a directory cannot enter the new table (directory is NOT NULL there).
  writeRaw(kLegacyLayout +
           "INSERT INTO backup_jobs (id, name, account_id, directory, schedule) "
           "VALUES ('j9', 'Broken', 'a', NULL, '* * * * *');");
  auto db = open();
  ASSERT_TRUE(db);

  EXPECT_THAT(column(*db, "SELECT id FROM backup_jobs ORDER BY id"), ElementsAre("j1", "j2", "j9"));
  EXPECT_THAT(tableSQL(*db, "backup_jobs"), HasSubstr("REFERENCES accounts"));
  EXPECT_THAT(column(*db, "SELECT name FROM sqlite_master WHERE name LIKE 'backup_jobs_old%'"), ::testing::IsEmpty());
  // The later repairs still ran on the kept table.
  EXPECT_THAT(column(*db, "SELECT destination_id || ' ' || retention_count FROM backup_jobs WHERE id = 'j1'"),
              ElementsAre("dst 0"));
  // Shows that giving up the rebuild also left the reference in backup_logs pointing at a table
  // that exists.
  auto inserted = db->exec("INSERT INTO backup_logs (id, job_id, status) VALUES ('l2', 'j2', 'running')");
  EXPECT_TRUE(inserted) << inserted.error().message();
}

TEST_F(DatabaseTest, BackupLogsLeftPointingAtTheDroppedCopyAreRepaired) {
  // Recreates the damaged state directly: backup_logs refers to backup_jobs_old, which is not in
  // the file. The log row can still be inserted here because the raw connection does not switch
  // foreign key checks on.
  writeRaw(R"sql(
    CREATE TABLE backup_jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, account_id TEXT, directory TEXT NOT NULL,
      schedule TEXT NOT NULL, db_include INTEGER NOT NULL DEFAULT 1, retention_count INTEGER NOT NULL DEFAULT 0,
      next_run DATETIME, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, destination_id TEXT DEFAULT '');
    CREATE TABLE backup_logs (id TEXT PRIMARY KEY,
      job_id TEXT NOT NULL REFERENCES "backup_jobs_old"(id) ON DELETE CASCADE,
      timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, status TEXT NOT NULL, size_bytes INTEGER DEFAULT 0,
      log_message TEXT);
    INSERT INTO backup_jobs (id, name, directory, schedule) VALUES ('j1', 'n', '/', '* * * * *');
    INSERT INTO backup_logs (id, job_id, status, log_message) VALUES ('l1', 'j1', 'success', 'done');
  )sql");
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_THAT(tableSQL(*db, "backup_logs"), ::testing::Not(HasSubstr("backup_jobs_old")));
  EXPECT_THAT(column(*db, "SELECT id || ' ' || log_message FROM backup_logs"), ElementsAre("l1 done"));
  // With foreign keys enforced, this insert would fail with a missing table as long as the old
  // reference remained, so it tests the repair and not just the text of the schema.
  auto inserted = db->exec("INSERT INTO backup_logs (id, job_id, status) VALUES ('l2', 'j1', 'running')");
  EXPECT_TRUE(inserted) << inserted.error().message();
  // Contains is used rather than an exact list because the automatic index of the primary key is
  // listed here as well.
  EXPECT_THAT(column(*db, "SELECT name FROM sqlite_master WHERE tbl_name = 'backup_logs' AND type = 'index'"),
              ::testing::Contains("idx_backup_logs_job"));
}

TEST_F(DatabaseTest, JobsWithoutDestinationsGetNoneWhenNoneExists) {
  writeRaw(R"sql(
    CREATE TABLE backup_jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, account_id TEXT, directory TEXT NOT NULL,
      schedule TEXT NOT NULL, db_include INTEGER NOT NULL DEFAULT 1, next_run DATETIME,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO backup_jobs (id, name, directory, schedule) VALUES ('j1', 'n', '/', '* * * * *');
  )sql");
  auto db = open();
  ASSERT_TRUE(db);
  // Both columns are missing from the script and are added on opening. With no destination to
  // assign, destination_id must stay NULL instead of naming one that does not exist, while
  // retention_count gets 0.
  const Row row = one(*db, "SELECT destination_id, retention_count FROM backup_jobs");
  EXPECT_TRUE(row.isNull(0));
  EXPECT_EQ(row.int64(1), 0);
}

// Binds each kind of argument once (C string, string, string_view, int, int64, bool, double,
// float, blob, nullptr, nullopt and a filled optional) and reads the values back by position, by
// column name and as a typed tuple.
TEST_F(DatabaseTest, StatementHelpers) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB, opt TEXT)"));
  const std::string quote = "it's \"quoted\"; DROP TABLE t; --";
  EXPECT_EQ(db->exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", "a", 1, 1.5, Blob{{0, 1, 2}}, std::nullopt).value(), 1);
  EXPECT_EQ(db->exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::string("b"), std::int64_t{-7}, 2.0f, nullptr,
                     std::optional<std::string>(quote))
                .value(),
            1);
  EXPECT_EQ(db->exec("INSERT INTO t (id, n) VALUES (?, ?)", std::string_view("c"), true).value(), 1);

  auto rows = db->query("SELECT id, n, r, b, opt FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const auto first = (*rows)[0].as<std::string, std::int64_t, double, Blob, std::optional<std::string>>();
  EXPECT_EQ(first,
            std::make_tuple(std::string("a"), std::int64_t{1}, 1.5, Blob{{0, 1, 2}}, std::optional<std::string>()));
  EXPECT_EQ((*rows)[1].text("opt"), quote);
  EXPECT_EQ((*rows)[1].int64("n"), -7);
  EXPECT_TRUE((*rows)[1].isNull("b"));
  EXPECT_TRUE((*rows)[2].flag(1));
  // Asking for a column name the query did not give is a mistake in the calling code, so it throws
  // instead of returning an error value.
  EXPECT_THROW((void)(*rows)[0].text("missing"), std::out_of_range);

  // A list spread over an IN clause; the number of changed rows.
  const std::vector<Value> ids = {std::string("a"), std::string("c")};
  // The vector fills one placeholder per element, so the SQL must hold as many question marks as
  // the list has entries. Rows a and c go from 1 to 11 and b keeps -7, so the sum is 15 and the
  // count of changed rows is 2.
  EXPECT_EQ(db->exec("UPDATE t SET n = n + 10 WHERE id IN (?, ?)", ids).value(), 2);
  EXPECT_EQ(one(*db, "SELECT SUM(n) FROM t").int64(0), 11 + -7 + 11);
  auto none = db->queryRow("SELECT id FROM t WHERE id = ?", "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Mistakes are errors, not silent NULLs or crashes.
  auto tooFew = db->exec("INSERT INTO t (id, n) VALUES (?, ?)", "d");
  ASSERT_FALSE(tooFew);
  EXPECT_EQ(tooFew.error().message(), "sql: expected 2 arguments, got 1");
  EXPECT_FALSE(db->exec("INSERT INTO t (id) VALUES (?)", "e", "f"));
  auto syntax = db->query("SELEC nothing");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), ErrorKind::Internal);
  auto duplicate = db->exec("INSERT INTO t (id) VALUES (?)", "a");
  ASSERT_FALSE(duplicate);
  // A broken UNIQUE rule has its own kind, apart from the Internal given for a syntax error, so
  // callers can tell a duplicate from a failure without reading the message.
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Conflict);
  EXPECT_THAT(duplicate.error().message(), HasSubstr("UNIQUE constraint failed: t.id"));
}

TEST_F(DatabaseTest, TransactionsCommitOnlyOnSuccess) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  // Counts through the pool after the transaction has ended, so it sees what was really committed.
  auto count = [&] { return one(*db, "SELECT COUNT(*) FROM t").int64(0); };

  // The callback decides the outcome by its return value: a value commits and is passed on to the
  // caller, an error rolls back. TRY leaves the callback early with the error, and the free exec
  // keeps each statement on the transaction's own connection.
  auto committed = db->transaction([&](SQLite::Database& tx) -> Result<int> {
    TRY(exec(tx, "INSERT INTO t VALUES ('a')"));
    TRY(exec(tx, "INSERT INTO t VALUES ('b')"));
    return 42;
  });
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, 42);
  EXPECT_EQ(count(), 2);

  auto failed = db->transaction([&](SQLite::Database& tx) -> Result<void> {
    TRY(exec(tx, "INSERT INTO t VALUES ('c')"));
    TRY(exec(tx, "INSERT INTO t VALUES ('a')"));  // duplicate: the whole transaction goes
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(count(), 2);

  // An exception that does not come from SQLite still reaches the caller, but only after the
  // rollback: row d is not there afterwards. The SQLite exception in the next case comes back as
  // an error result instead.
  EXPECT_THROW((void)db->transaction([&](SQLite::Database& tx) -> Result<void> {
    TRY(exec(tx, "INSERT INTO t VALUES ('d')"));
    throw std::runtime_error("handler bug");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 2);

  // A raw SQLiteCpp call that throws inside the callback becomes an error and rolls back too.
  auto raw = db->transaction([&](SQLite::Database& tx) -> Result<void> {
    tx.exec("INSERT INTO t VALUES ('e')");
    tx.exec("INSERT INTO nowhere VALUES (1)");
    return {};
  });
  ASSERT_FALSE(raw);
  EXPECT_EQ(count(), 2);

  // Using the pool beside the transaction would wait for itself: refused at once.
  auto nested = db->transaction([&](SQLite::Database&) -> Result<void> {
    TRY(db->exec("INSERT INTO t VALUES ('f')"));
    return {};
  });
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().message(), HasSubstr("use the transaction's connection"));
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES ('g')")) << "the pool works again after the transaction";

  // A borrowed connection handed back with a transaction open is rolled back, not reused dirty.
  {
    auto conn = db->connection();
    ASSERT_TRUE(conn);
    (**conn).exec("BEGIN");
    (**conn).exec("INSERT INTO t VALUES ('h')");
  }
  // The rows are a, b and g. Had the open transaction survived on a reused connection, h would be
  // counted too, and the insert below would land inside that transaction or wait for its lock.
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES ('i')"));
}

TEST_F(DatabaseTest, ConcurrentWritersAllSucceed) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id TEXT PRIMARY KEY, writer INTEGER)"));

  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    // The writer number w is captured by value because the loop goes on changing it while the
    // thread runs. Everything else is captured by reference, which holds because all threads are
    // joined before those variables go out of scope.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        Result<void> done;
        // Even rounds write inside a transaction and odd rounds with a single statement, so both
        // paths compete for the write lock at the same time.
        if (i % 2 == 0) {
          done = db->transaction([&](SQLite::Database& tx) -> Result<void> {
            // Read, then write: without taking the write lock up front this is where a second
            // writer gets "database is locked" instead of waiting.
            TRY(query(tx, "SELECT COUNT(*) FROM t"));
            TRY(exec(tx, "INSERT INTO t VALUES (?, ?)", newUUID(), w));
            return {};
          });
        } else {
          auto n = db->exec("INSERT INTO t VALUES (?, ?)", newUUID(), w);
          if (!n) done = std::unexpected(n.error());
        }
        if (!done) {
          ADD_FAILURE() << done.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 40 writes each must leave 320 rows. The random ids keep the primary key from
  // clashing, so a lower count means a lost write.
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM t").int64(0), kThreads * kWrites);
}

// After a burst the pool keeps only the connections it was told to: the others are closed and
// their page caches and schemas freed (SQLite keeps the descriptors of a file other connections
// lock, for its next open, so the heap is what shows it). The pool still serves afterwards.
TEST_F(DatabaseTest, IdleConnectionsBeyondTheKeptOnesAreClosed) {
  auto db = open();  // one idle connection
  ASSERT_TRUE(db);
  // Gives the bytes malloc has handed out and not got back, as glibc counts them. Only differences
  // between readings matter.
  const auto heapInUse = [] { return static_cast<std::int64_t>(::mallinfo2().uordblks); };
  const std::int64_t beforeBurst = heapInUse();
  {
    std::vector<DB::Conn> burst;
    for (int i = 0; i < 6; ++i) {
      auto conn = db->connection();
      ASSERT_TRUE(conn) << conn.error().message();
      // Reading the schema fills the connection's caches as a handler's first query does.
      (*conn)->exec("SELECT COUNT(*) FROM sqlite_master");
      // Moving the connection into the vector keeps it borrowed beyond this round. Otherwise it
      // would go back at the end of the loop body and the next round would get the same one again.
      burst.push_back(std::move(*conn));
    }
  }
  const std::int64_t afterBurst = heapInUse();
  // Six connections were out at once and one of them was already open before the burst, so the
  // growth is shared by five new ones. The reading is taken after the vector is gone, when all six
  // are idle again.
  const std::int64_t perConnection = (afterBurst - beforeBurst) / 5;
  ASSERT_GT(perConnection, 0);
  // Keeping 2 of 6 closes 4. The check asks for a drop of more than 3 connections' worth, which
  // leaves room for uneven sizes but still fails if one too few is closed.
  db->closeIdleConnections(2);
  const std::int64_t kept = heapInUse();
  EXPECT_LT(kept, afterBurst - 3 * perConnection);
  db->closeIdleConnections(2);
  EXPECT_EQ(heapInUse(), kept);
  EXPECT_EQ(one(*db, "SELECT 1").int64(0), 1);
}

// Changes the time zone of the whole process for one scope. The environment alone is not enough:
// tzset must follow each change so the C library takes up the new zone. Copying is forbidden
// because each copy would restore the zone again in its destructor.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. An empty
    // optional means TZ was not set at all, and the destructor then removes it rather than setting
    // it to something.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST_F(DatabaseTest, BoundTimesAreStoredInUTCAndSortWithCurrentTimestamp) {
  const ScopedTimeZone zone("Pacific/Kiritimati");  // UTC+14: local text would sort a day ahead
  auto db = open();
  ASSERT_TRUE(db);
  using std::chrono::hours;
  const TimePoint t = now();
  // These comparisons are made on text, so they hold only if bound times are written in UTC like
  // CURRENT_TIMESTAMP. Written in this zone's local time, t minus one hour would read 13 hours
  // ahead and the first comparison would fail. The margin of an hour outweighs CURRENT_TIMESTAMP
  // having whole seconds only.
  const Row row = one(*db, "SELECT ?, ? < CURRENT_TIMESTAMP, ? > CURRENT_TIMESTAMP, ? < ?", t, t - hours(1),
                      t + hours(1), t - std::chrono::milliseconds(500), t);
  const std::string stored = row.text(0);
  EXPECT_THAT(stored, ::testing::EndsWith(" +0000 UTC"));
  EXPECT_EQ(row.time(0), t);
  EXPECT_TRUE(row.flag(1)) << stored;
  EXPECT_TRUE(row.flag(2)) << stored;
  EXPECT_TRUE(row.flag(3));

  // Whole seconds are written without a fraction and trailing zeros are dropped, yet the texts
  // still sort by time, because a space sorts before both a dot and a digit: ".12 +0000" comes
  // before ".125 +0000".
  EXPECT_EQ(formatTime(TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + hours(13) +
                       std::chrono::minutes(4) + std::chrono::seconds(5)),
            "2024-05-01 13:04:05 +0000 UTC");
  EXPECT_EQ(
      formatTime(TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + std::chrono::milliseconds(120)),
      "2024-05-01 00:00:00.12 +0000 UTC");
}

TEST(StoredTimes, ReadersAcceptEveryStoredForm) {
  using namespace std::chrono;
  const TimePoint base = TimePoint(sys_days(year(2024) / 5 / 1)) + hours(13) + minutes(4) + seconds(5);
  // An offset is taken off to reach UTC: 15:04:05 +0200, 18:34:05 +0530 and 09:04:05-04:00 all
  // mean 13:04:05. Zone names and a trailing m= part do not change the time, and digits beyond
  // nanoseconds are cut. Refused are impossible dates and hours, missing seconds, a dot without
  // digits, extra words, and a zone name without an offset. The bare number is the same instant in
  // Unix seconds and is refused too.
  const std::vector<std::pair<std::string, std::optional<TimePoint>>> cases = {
      {"2024-05-01 13:04:05", base},
      {"2024-05-01 13:04:05 +0000 UTC", base},
      {"2024-05-01 13:04:05.5 +0000 UTC", base + milliseconds(500)},
      {"2024-05-01 15:04:05.000000001 +0200 CEST", base + nanoseconds(1)},
      {"2024-05-01 15:04:05 +0200 CEST m=+12.345678901", base},
      {"2024-05-01 18:34:05 +0530 +0530", base},
      {"2024-05-01 13:04:05 +0000 UTC m=-0.000000001", base},
      {"2024-05-01T13:04:05Z", base},
      {"2024-05-01T09:04:05.25-04:00", base + milliseconds(250)},
      {"2024-05-01 13:04:05.123456789123", base + nanoseconds(123456789)},
      {"", std::nullopt},
      {"1714568645", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 13:04", std::nullopt},
      {"2024-05-01 13:04:05.", std::nullopt},
      {"2024-05-01 13:04:05 +0000 UTC junk more", std::nullopt},
      {"2024-05-01 13:04:05 UTC", std::nullopt},
      {"2024-05-01 13:04:05+0200", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseTime(text), want) << text;
}

// What a typed read of a time column gave, as text: the time, "none", or the error.
std::string rowTimeOutcome(const TimePoint& at) { return formatTime(at); }
std::string rowTimeOutcome(const std::optional<TimePoint>& at) { return at ? formatTime(*at) : "none"; }
// Unwraps a typed read and lets overloading pick the right form for T, so required and optional
// reads can be compared with the same kind of expected text.
template <typename T>
std::string rowTimeOutcome(const Result<T>& read) {
  return read ? rowTimeOutcome(*read) : "error: " + read.error().message();
}

// A stored time that cannot be read is an error for the caller to answer, never a time of the
// reader's choosing (the epoch would sort a damaged row first and look decades old).
TEST(StoredTimes, TypedReadsRefuseTextThatIsNoTime) {
  // One stored value with the outcome expected from a required and from an optional read. The two
  // differ only where nothing is stored: the required read fails, the optional one gives none.
  // Damaged text must fail in both, so it cannot pass for an absent time.
  struct RowTimeCase {
    Value stored;
    std::string required;
    std::string optional;
  };
  // The year 9999 entry is a well-formed date, but a 64-bit count of nanoseconds since 1970 ends
  // in 2262. It must be refused rather than wrap around to some other date.
  const std::vector<RowTimeCase> cases = {
      {std::string("2024-05-01 13:04:05"), "2024-05-01 13:04:05 +0000 UTC", "2024-05-01 13:04:05 +0000 UTC"},
      {std::string("yesterday"), "error: column at is not a readable time", "error: column at is not a readable time"},
      {std::string("9999-12-31 23:59:59"), "error: column at is not a readable time",
       "error: column at is not a readable time"},
      {std::int64_t{1714568645}, "error: column at is not a readable time", "error: column at is not a readable time"},
      {std::string(), "error: column at holds no time", "none"},
      {std::monostate{}, "error: column at holds no time", "none"},
  };
  // Rows are built by hand here, without a database. The column is called "at" because the
  // expected errors quote the column's name.
  const auto columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"at"});
  for (const RowTimeCase& c : cases) {
    const Row row(columns, {c.stored});
    const std::string shown = row.text(0);
    EXPECT_EQ(rowTimeOutcome(row.get<TimePoint>(0)), c.required) << shown;
    EXPECT_EQ(rowTimeOutcome(row.get<std::optional<TimePoint>>(0)), c.optional) << shown;
  }
}

TEST(RowIdentifiers, AreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newUUID();
    // The length is asserted first so the fixed positions below exist: 32 hex digits and 4 hyphens
    // make 36. Index 14 holds the version digit, and index 19 starts with the variant bits 10,
    // which leaves 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Puts the process data directory back when a test that changed it ends.
struct DataDirRestorer {
  // Read when the object is made, so a test must create the restorer before it calls setDataDir;
  // made afterwards, it would save the changed folder and put that back.
  std::string saved = config::dataDir();
  DataDirRestorer() = default;
  DataDirRestorer(const DataDirRestorer&) = delete;
  DataDirRestorer& operator=(const DataDirRestorer&) = delete;
  ~DataDirRestorer() { config::setDataDir(saved); }
};

TEST_F(DatabaseTest, MarkInterruptedBackupsClosesOnlyRunsLeftRunning) {
  auto db = open();
  ASSERT_TRUE(db);
  const DataDirRestorer restorer;
  config::setDataDir(dir_.string());
  // A folder whose name fits the pattern of a dump file. It must survive, since only plain files
  // are to be removed.
  fs::create_directories(dir_.path() / "tmp" / "dump-folder.sql");
  // Of these, dump-1.sql and dump-.sql have both the dump- prefix and the .sql ending and must go.
  // The other three miss one of the two and must stay.
  for (const char* name : {"dump-1.sql", "dump-.sql", "dump-2.sql.gz", "other.sql", "dump-x.txt"}) {
    std::ofstream(dir_.path() / "tmp" / name) << "x";
  }

  ASSERT_TRUE(db->exec("INSERT INTO backup_jobs (id, name, directory, schedule) VALUES ('j', 'n', '/', '* * * * *')"));
  ASSERT_TRUE(
      db->exec("INSERT INTO backup_logs (id, job_id, status, log_message) VALUES "
               "('l1', 'j', 'running', 'Starting…'), ('l2', 'j', 'running', NULL), "
               "('l3', 'j', 'success', 'done'), ('l4', 'j', 'failed', 'boom')"));
  const TimePoint started = now() - std::chrono::hours(1);
  // The three running rows differ in their trigger: the schedule and manual runs are to be closed,
  // while the one started from cli must be left as it is.
  ASSERT_TRUE(
      db->exec("INSERT INTO snapshot_runs (id, schedule_id, destination_id, trigger, target, started_at, "
               "status, message) VALUES "
               "('r1', 's', 'd', 'schedule', 'all', ?, 'running', 'half'), "
               "('r2', '', 'd', 'manual', 'all', ?, 'running', ''), "
               "('r3', '', 'd', 'cli', 'all', ?, 'running', 'still going'), "
               "('r4', '', 'd', 'manual', 'all', ?, 'success', 'ok')",
               started, started, started, started));

  backup::MarkInterruptedBackups(*db);

  // The notice goes in front of the old message so that the last progress text is kept. Row l2 had
  // a NULL message and must end up with the notice alone; joined without care, the NULL would have
  // wiped out the notice too.
  EXPECT_THAT(column(*db, "SELECT id || '|' || status || '|' || log_message FROM backup_logs ORDER BY id"),
              ElementsAre("l1|failed|Interrupted: the panel restarted during this backup. Starting…",
                          "l2|failed|Interrupted: the panel restarted during this backup. ", "l3|success|done",
                          "l4|failed|boom"));
  // The last field is 1 when finished_at is set. Row r4 was stored without one and keeps it that
  // way, which shows that rows already finished are not touched.
  EXPECT_THAT(column(*db,
                     "SELECT id || '|' || status || '|' || message || '|' || (finished_at IS NOT NULL) FROM "
                     "snapshot_runs ORDER BY id"),
              ElementsAre("r1|failed|Interrupted: the panel restarted during this run. half|1",
                          "r2|failed|Interrupted: the panel restarted during this run. |1", "r3|running|still going|0",
                          "r4|success|ok|0"));
  const auto finished = one(*db, "SELECT finished_at FROM snapshot_runs WHERE id = 'r1'").time(0);
  ASSERT_TRUE(finished.has_value());
  EXPECT_GT(finished.value_or(TimePoint{}), started);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "tmp"))
    left.push_back(entry.path().filename().string());
  // A directory iterator gives names in no particular order, so they are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("dump-2.sql.gz", "dump-folder.sql", "dump-x.txt", "other.sql"));

  // Nothing left to close: a second call changes nothing and does not fail on the missing files.
  const auto before = column(*db, "SELECT id || status || message FROM snapshot_runs ORDER BY id");
  // The rows closed by the first call are now failed and no longer match, so the notice is not put
  // in front of their messages a second time.
  backup::MarkInterruptedBackups(*db);
  EXPECT_EQ(column(*db, "SELECT id || status || message FROM snapshot_runs ORDER BY id"), before);
}

}  // namespace
}  // namespace korvel::database
