#include "database/schema.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "common/log.h"
#include "database/db.h"

namespace korvel::database {
namespace {

// One column or table constraint per line, so that a failing statement's quoted beginning is
// readable in the start-up error.
std::string createTable(std::string_view name, std::initializer_list<std::string_view> lines) {
  // IF NOT EXISTS leaves an existing table exactly as it is, so a column added to one of the lists
  // below reaches new databases only. Older ones need an ALTER TABLE in migrate or
  // closingStatements as well.
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql += name;
  sql += " (";
  bool first = true;
  for (std::string_view line : lines) {
    // The comma goes before each line but the first, since SQLite rejects a trailing comma: the
    // lines "a TEXT" and "b TEXT" become "a TEXT,b TEXT", apart from the line breaks and tabs.
    if (!first) sql += ',';
    first = false;
    sql += "\n\t\t\t";
    sql += line;
  }
  sql += "\n\t\t)";
  return sql;
}

// SQLite compares only the index name for IF NOT EXISTS. Giving an existing name another column
// therefore changes nothing on a database that already has the index; a changed index needs a new
// name or a DROP first.
std::string createIndex(std::string_view name, std::string_view table, std::string_view column) {
  return std::string("CREATE INDEX IF NOT EXISTS ")
             .append(name)
             .append(" ON ")
             .append(table)
             .append("(")
             .append(column) +
         ")";
}

// CURRENT_TIMESTAMP is in UTC, as "YYYY-MM-DD HH:MM:SS".
constexpr std::string_view kCreatedAt = "created_at DATETIME DEFAULT CURRENT_TIMESTAMP";
// The default applies on insert only and no trigger is created here, so an UPDATE has to set
// updated_at itself.
constexpr std::string_view kUpdatedAt = "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP";
// SQLite cannot alter a CHECK in place, so a further state added here would still be refused by
// existing databases until their accounts table is rebuilt.
constexpr std::string_view kAccountStatus =
    "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('active', 'suspended', 'terminated', 'pending'))";
// Columns are named on both sides so that the copy does not depend on their order in the old
// table. COALESCE is needed because the new retention_count is NOT NULL and a single NULL would
// fail the whole copy. destination_id is left out because the table this fills does not have it
// yet.
constexpr const char* kCopyLegacyJobs =
    "INSERT INTO backup_jobs (id, name, account_id, directory, schedule, db_include, retention_count, next_run, "
    "created_at) SELECT id, name, account_id, directory, schedule, db_include, COALESCE(retention_count, 0), "
    "next_run, created_at FROM backup_jobs_old";
constexpr const char* kCopyBackupLogs =
    "INSERT INTO backup_logs (id, job_id, timestamp, status, size_bytes, log_message) SELECT id, job_id, timestamp, "
    "status, size_bytes, log_message FROM backup_logs_old";

// Every statement here must succeed on old databases too. An index may therefore name only columns
// that the oldest kept layout already has: a table that exists is not given new columns at this
// point, and an index on a missing one would end the migration. That is why the index on
// backup_jobs.destination_id is created later in migrate. Indexes come after the tables because
// CREATE INDEX fails when its table is missing.
std::vector<std::string> requiredStatements() {
  return {
      createTable("users", {"id TEXT PRIMARY KEY", "username TEXT UNIQUE NOT NULL", "email TEXT UNIQUE NOT NULL",
                            "password_hash TEXT NOT NULL",
                            "role TEXT NOT NULL DEFAULT 'client' CHECK(role IN ('superadmin', 'reseller', 'client'))",
                            "account_id TEXT", kCreatedAt, kUpdatedAt, "last_login DATETIME"}),
      createTable("packages",
                  {"id TEXT PRIMARY KEY", "name TEXT UNIQUE NOT NULL", "disk_quota_mb INTEGER NOT NULL DEFAULT 5120",
                   "bandwidth_mb INTEGER NOT NULL DEFAULT 51200", "max_domains INTEGER NOT NULL DEFAULT 1",
                   "max_subdomains INTEGER NOT NULL DEFAULT 5", "max_dns_records INTEGER NOT NULL DEFAULT 50",
                   "max_emails INTEGER NOT NULL DEFAULT 5", "price REAL NOT NULL DEFAULT 0", kCreatedAt, kUpdatedAt}),
      createTable("accounts", {"id TEXT PRIMARY KEY", "username TEXT UNIQUE NOT NULL", "email TEXT NOT NULL",
                               "domain TEXT NOT NULL", "package_id TEXT NOT NULL REFERENCES packages(id)",
                               kAccountStatus, "disk_used_mb INTEGER DEFAULT 0", "bandwidth_used_mb INTEGER DEFAULT 0",
                               "ip TEXT", "home_path TEXT", kCreatedAt, kUpdatedAt}),
      createTable("domains",
                  {"id TEXT PRIMARY KEY", "account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE",
                   "name TEXT UNIQUE NOT NULL",
                   "type TEXT NOT NULL DEFAULT 'primary' CHECK(type IN ('primary', 'addon', 'subdomain'))",
                   "document_root TEXT",
                   "status TEXT NOT NULL DEFAULT 'active' CHECK(status IN ('active', 'inactive', 'pending'))",
                   "ssl_status TEXT NOT NULL DEFAULT 'none' CHECK(ssl_status IN ('active', 'expired', 'none'))",
                   "php_version TEXT NOT NULL DEFAULT 'default'", kCreatedAt, kUpdatedAt}),
      createTable("dns_records",
                  {"id TEXT PRIMARY KEY", "domain_id TEXT NOT NULL REFERENCES domains(id) ON DELETE CASCADE",
                   "type TEXT NOT NULL CHECK(type IN ('A', 'AAAA', 'CNAME', 'MX', 'TXT', 'NS', 'SRV', 'CAA'))",
                   "name TEXT NOT NULL", "content TEXT NOT NULL", "ttl INTEGER NOT NULL DEFAULT 3600",
                   "priority INTEGER", kCreatedAt, kUpdatedAt}),
      createTable("sessions", {"id TEXT PRIMARY KEY", "user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE",
                               "token TEXT UNIQUE NOT NULL", "ip_address TEXT", "user_agent TEXT",
                               "expires_at DATETIME NOT NULL", kCreatedAt}),
      createTable("audit_logs", {"id TEXT PRIMARY KEY", "user_id TEXT REFERENCES users(id)", "action TEXT NOT NULL",
                                 "target_type TEXT", "target_id TEXT", "details TEXT", "ip_address TEXT", kCreatedAt}),
      createTable("databases",
                  {"id TEXT PRIMARY KEY", "account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE",
                   "name TEXT UNIQUE NOT NULL", kCreatedAt}),
      createTable("database_users",
                  {"id TEXT PRIMARY KEY", "account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE",
                   "username TEXT UNIQUE NOT NULL", kCreatedAt}),
      createTable(
          "backup_destinations",
          {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "host TEXT NOT NULL", "port INTEGER NOT NULL DEFAULT 22",
           "username TEXT NOT NULL", "password TEXT NOT NULL", "remote_path TEXT NOT NULL DEFAULT '/'", kCreatedAt}),
      createTable("backup_jobs",
                  {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "account_id TEXT", "destination_id TEXT",
                   "directory TEXT NOT NULL", "schedule TEXT NOT NULL", "db_include INTEGER NOT NULL DEFAULT 1",
                   "retention_count INTEGER NOT NULL DEFAULT 0", "next_run DATETIME", kCreatedAt}),
      createTable("backup_logs",
                  {"id TEXT PRIMARY KEY", "job_id TEXT NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE",
                   "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP", "status TEXT NOT NULL",
                   "size_bytes INTEGER DEFAULT 0", "log_message TEXT"}),
      createTable("system_telemetry", {"timestamp INTEGER NOT NULL", "cpu_percent REAL NOT NULL",
                                       "ram_percent REAL NOT NULL", "disk_percent REAL NOT NULL"}),
      createTable("php_installs", {"version TEXT PRIMARY KEY", "status TEXT NOT NULL", "log_error TEXT", kUpdatedAt}),
      createTable("phpmyadmin_sessions", {"id TEXT PRIMARY KEY", "db_user TEXT NOT NULL", "db_pass TEXT NOT NULL",
                                          "expires_at DATETIME NOT NULL"}),
      createIndex("idx_accounts_package", "accounts", "package_id"),
      createIndex("idx_domains_account", "domains", "account_id"),
      createIndex("idx_dns_records_domain", "dns_records", "domain_id"),
      createIndex("idx_sessions_user", "sessions", "user_id"),
      createIndex("idx_sessions_token", "sessions", "token"),
      createIndex("idx_audit_logs_user", "audit_logs", "user_id"),
      createIndex("idx_databases_account", "databases", "account_id"),
      createIndex("idx_database_users_account", "database_users", "account_id"),
      createIndex("idx_backup_jobs_account", "backup_jobs", "account_id"),
      createIndex("idx_backup_logs_job", "backup_logs", "job_id"),
  };
}

// current_step and log_output may be NULL, which is why RestoreStore wraps both in COALESCE when
// it reads or appends.
std::string restorationLogsTable() {
  return createTable("restoration_logs", {"id TEXT PRIMARY KEY", "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP",
                                          "restore_type TEXT NOT NULL", "target TEXT NOT NULL", "status TEXT NOT NULL",
                                          "current_step TEXT", "log_output TEXT"});
}

// path is NOT NULL with '' as its default because SQLite treats NULLs as distinct in a UNIQUE
// constraint: two rows with the same account and a NULL path would both be accepted. account_id
// has no foreign key, so deleting an account does not remove these rows.
std::string gitCredentialsTable() {
  return createTable("git_credentials",
                     {"id TEXT PRIMARY KEY", "account_id TEXT NOT NULL", "path TEXT NOT NULL DEFAULT ''",
                      "repo_url TEXT NOT NULL DEFAULT ''", "git_user TEXT NOT NULL DEFAULT ''",
                      "git_token TEXT NOT NULL DEFAULT ''", kCreatedAt, kUpdatedAt, "UNIQUE(account_id, path)"});
}

// From the second start on, each ADD COLUMN fails with a duplicate column error, which bestEffort
// drops. SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL,
// hence the '' and 0 defaults. Keep an index after the table it belongs to, as with snapshot_runs.
// The column name "trigger" is quoted because it is an SQL keyword.
std::vector<std::string> closingStatements() {
  return {
      "ALTER TABLE sessions ADD COLUMN last_seen DATETIME",
      "ALTER TABLE sessions ADD COLUMN elevated_until DATETIME",
      "ALTER TABLE sessions ADD COLUMN impersonator_session_id TEXT DEFAULT ''",
      "ALTER TABLE sessions ADD COLUMN setup_2fa_required INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE users ADD COLUMN totp_secret TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN totp_pending TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN totp_enabled INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE users ADD COLUMN totp_last_counter INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE backup_destinations ADD COLUMN host_key TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE domains ADD COLUMN docroot_subdir TEXT NOT NULL DEFAULT ''",
      // The account a temporary phpMyAdmin user was made for, so that suspending or deleting the
      // account can drop it at once.
      "ALTER TABLE phpmyadmin_sessions ADD COLUMN account_id TEXT NOT NULL DEFAULT ''",
      createTable("schema_migrations", {"version TEXT PRIMARY KEY", "applied_at DATETIME DEFAULT CURRENT_TIMESTAMP"}),
      createIndex("idx_audit_logs_created", "audit_logs", "created_at"),
      createTable("panel_settings", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL", kUpdatedAt}),
      "ALTER TABLE backup_destinations ADD COLUMN kind TEXT NOT NULL DEFAULT 'sftp'",
      "ALTER TABLE backup_destinations ADD COLUMN auth TEXT NOT NULL DEFAULT 'password'",
      createTable("snapshot_schedules",
                  {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "destination_id TEXT NOT NULL",
                   "accounts TEXT NOT NULL DEFAULT 'all'", "schedule TEXT NOT NULL",
                   "include_server INTEGER NOT NULL DEFAULT 1", "keep_last INTEGER NOT NULL DEFAULT 0",
                   "keep_daily INTEGER NOT NULL DEFAULT 7", "keep_weekly INTEGER NOT NULL DEFAULT 4",
                   "keep_monthly INTEGER NOT NULL DEFAULT 3", "enabled INTEGER NOT NULL DEFAULT 1", "last_run DATETIME",
                   "last_status TEXT NOT NULL DEFAULT ''", kCreatedAt}),
      createTable("snapshot_runs", {"id TEXT PRIMARY KEY", "schedule_id TEXT NOT NULL DEFAULT ''",
                                    "destination_id TEXT NOT NULL", "\"trigger\" TEXT NOT NULL", "target TEXT NOT NULL",
                                    "started_at DATETIME NOT NULL", "finished_at DATETIME", "status TEXT NOT NULL",
                                    "message TEXT NOT NULL DEFAULT ''", "new_bytes INTEGER NOT NULL DEFAULT 0"}),
      createIndex("idx_snapshot_runs_started", "snapshot_runs", "started_at"),
      createTable("snapshot_index",
                  {"destination_id TEXT NOT NULL", "kind TEXT NOT NULL", "username TEXT NOT NULL DEFAULT ''",
                   "snap_id TEXT NOT NULL", "created_at DATETIME NOT NULL", "status TEXT NOT NULL",
                   "files INTEGER NOT NULL DEFAULT 0", "bytes INTEGER NOT NULL DEFAULT 0",
                   "new_bytes INTEGER NOT NULL DEFAULT 0", "databases INTEGER NOT NULL DEFAULT 0",
                   "problems TEXT NOT NULL DEFAULT ''", "PRIMARY KEY (destination_id, kind, username, snap_id)"}),
  };
}

// Runs a statement whose failure is expected on current databases (a column that already
// exists) or is survivable.
void bestEffort(SQLite::Database& conn, std::string_view sql) { (void)exec(conn, sql); }

// Returns the CREATE statement as SQLite stores it, which lets the rebuilds recognise an old
// layout by its text. A failed query and a missing table both give an empty string, and both
// callers then leave the table alone.
std::string tableDefinition(SQLite::Database& conn, std::string_view table) {
  auto row = queryRow(conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", table);
  if (!row) return {};
  // There are two layers to unwrap: the outer result fails when the query does, the inner optional
  // is empty when no table has that name.
  const std::optional<Row>& found = *row;
  if (!found) return {};
  return found->text(0);
}

bool hasColumn(SQLite::Database& conn, std::string_view table, std::string_view column) {
  auto row = queryRow(conn, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?", table, column);
  if (!row) return false;
  const std::optional<Row>& found = *row;
  return found.has_value() && found->int64(0) == 1;
}

// Replaces a table through a renamed copy, all or nothing. Renaming must not touch the other
// tables: since SQLite 3.26 a rename rewrites every foreign key that points at the renamed table
// (backup_logs would then reference the copy that is about to be dropped, and every later insert
// there fails) unless foreign keys are off and legacy rename rules are on. The transaction
// guarantees that a copy that fails leaves the original table, rows and all, as it was.
Result<void> rebuildTable(SQLite::Database& conn, std::initializer_list<std::string> statements) {
  // SQLite ignores a change of foreign_keys inside a transaction, so it has to be switched off
  // before begin and back on after commit or rollback. If this statement fails nothing has been
  // changed yet, so returning at once is fine.
  TRY(exec(conn, "PRAGMA foreign_keys = OFF"));
  // Foreign keys are switched on whatever their state was before. The cascades declared in this
  // schema depend on that for the rest of the connection's life.
  auto restorePragmas = [&] {
    bestEffort(conn, "PRAGMA legacy_alter_table = OFF");
    bestEffort(conn, "PRAGMA foreign_keys = ON");
  };
  auto result = [&]() -> Result<void> {
    TRY(exec(conn, "PRAGMA legacy_alter_table = ON"));
    TRY_VOID(detail::begin(conn));
    for (const std::string& sql : statements) {
      auto done = exec(conn, sql);
      if (!done) {
        detail::rollback(conn);
        return std::unexpected(done.error());
      }
    }
    return detail::commit(conn);
  }();
  restorePragmas();
  return result;
}

// Releases before destinations existed tied backup jobs to accounts by a foreign key; jobs now
// refer to accounts and destinations by value only.
void rebuildLegacyBackupJobs(SQLite::Database& conn) {
  const std::string definition = tableDefinition(conn, "backup_jobs");
  // The match is on the exact text "REFERENCES accounts". The rebuilt table no longer contains it,
  // so the rebuild happens once and later starts return here.
  if (definition.empty() || definition.find("REFERENCES accounts") == std::string::npos) return;
  // The order of the statements is fixed: the rename frees the name, the copy needs both tables,
  // and the index comes after the drop. Until then the old index still holds its name, so IF NOT
  // EXISTS would skip the new one and the drop would leave the table without any. The new table
  // lacks destination_id, which migrate adds afterwards.
  auto rebuilt = rebuildTable(
      conn,
      {
          "ALTER TABLE backup_jobs RENAME TO backup_jobs_old",
          createTable("backup_jobs",
                      {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "account_id TEXT", "directory TEXT NOT NULL",
                       "schedule TEXT NOT NULL", "db_include INTEGER NOT NULL DEFAULT 1",
                       "retention_count INTEGER NOT NULL DEFAULT 0", "next_run DATETIME", std::string(kCreatedAt)}),
          kCopyLegacyJobs,
          "DROP TABLE backup_jobs_old",
          // The old table's index went with it.
          createIndex("idx_backup_jobs_account", "backup_jobs", "account_id"),
      });
  // A failed rebuild is only logged. The old table is still usable, so the start goes on and the
  // next one tries again.
  if (!rebuilt) log::printf("Warning: backup_jobs left in its old layout: {}", rebuilt.error().message());
}

// An earlier rebuild of backup_jobs, run under the newer rename rules, left backup_logs
// referencing the dropped "backup_jobs_old", so that every insert of a backup log failed.
void repairBackupLogsReference(SQLite::Database& conn) {
  const std::string definition = tableDefinition(conn, "backup_logs");
  // An empty definition contains no match either, so a missing table ends here as well.
  if (definition.find("backup_jobs_old") == std::string::npos) return;
  // Foreign keys are off during the copy, so log rows whose job no longer exists are carried over
  // instead of making the copy fail. The new definition names backup_jobs again, so the check
  // above does not match at the next start.
  auto rebuilt = rebuildTable(
      conn, {
                "ALTER TABLE backup_logs RENAME TO backup_logs_old",
                createTable("backup_logs",
                            {"id TEXT PRIMARY KEY", "job_id TEXT NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE",
                             "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP", "status TEXT NOT NULL",
                             "size_bytes INTEGER DEFAULT 0", "log_message TEXT"}),
                kCopyBackupLogs,
                "DROP TABLE backup_logs_old",
                createIndex("idx_backup_logs_job", "backup_logs", "job_id"),
            });
  if (!rebuilt) log::printf("Warning: backup_logs reference not repaired: {}", rebuilt.error().message());
}

}  // namespace

Result<void> migrate(SQLite::Database& conn) {
  // The statements are not wrapped in a transaction here. After a failure the tables already
  // created stay, and the next start passes over them through IF NOT EXISTS.
  for (const std::string& sql : requiredStatements()) {
    auto done = exec(conn, sql);
    if (!done) {
      // Fifty characters are enough to show which statement failed: for the users table the quote
      // runs from "CREATE TABLE IF NOT EXISTS users (" to "id TEXT PRIM" on the next line.
      return std::unexpected(
          Error(ErrorKind::Internal, "migration failed: " + sql.substr(0, 50) + " — " + done.error().message()));
    }
  }

  // New databases already have this column from createTable, so the statement fails there and
  // matters only for older ones.
  bestEffort(conn, "ALTER TABLE domains ADD COLUMN php_version TEXT NOT NULL DEFAULT 'default'");
  // The accounts list in requiredStatements has no db_password, so new databases get the column
  // here too, and RestoreStore::InsertAccount relies on it.
  bestEffort(conn, "ALTER TABLE accounts ADD COLUMN db_password TEXT NOT NULL DEFAULT ''");
  // Has to come before the rebuild of backup_jobs: its copy selects retention_count from the old
  // table and would fail if the column were missing.
  bestEffort(conn, "ALTER TABLE backup_jobs ADD COLUMN retention_count INTEGER NOT NULL DEFAULT 0");
  bestEffort(conn, restorationLogsTable());

  // Jobs go first, so that the second call examines backup_logs as the jobs rebuild left it.
  rebuildLegacyBackupJobs(conn);
  repairBackupLogsReference(conn);

  // The columns are checked only now because the rebuild may have replaced the table since the
  // ALTER above.
  if (!hasColumn(conn, "backup_jobs", "retention_count")) {
    bestEffort(conn, "ALTER TABLE backup_jobs ADD COLUMN retention_count INTEGER NOT NULL DEFAULT 0");
  }
  // The check also guards the UPDATE, which runs only in a start that finds the column missing.
  // Otherwise a job left without a destination later on would be given one at the next start.
  // Added with '' as default, the column is '' in every old row, and the UPDATE then fills it. The
  // subquery has no ORDER BY, so which destination counts as first is up to SQLite.
  if (!hasColumn(conn, "backup_jobs", "destination_id")) {
    bestEffort(conn, "ALTER TABLE backup_jobs ADD COLUMN destination_id TEXT DEFAULT ''");
    // Jobs from before destinations existed go to the first destination there is (none: NULL).
    bestEffort(conn,
               "UPDATE backup_jobs SET destination_id = (SELECT id FROM backup_destinations LIMIT 1) "
               "WHERE destination_id IS NULL OR destination_id = ''");
  }
  // Must follow the block above, since on an old database destination_id does not exist before it.
  bestEffort(conn, createIndex("idx_backup_jobs_destination", "backup_jobs", "destination_id"));
  bestEffort(conn, gitCredentialsTable());

  // Each statement stands alone: one that fails, as repeated ADD COLUMNs do, does not keep the
  // following ones from running, and migrate still reports success.
  for (const std::string& sql : closingStatements()) bestEffort(conn, sql);
  return {};
}

}  // namespace korvel::database
