/*
 * Writes and reads the rows behind a restore: a progress log that grows line by line, and the
 * panel rows of the account being rebuilt. Foreign keys set the order of calls: an account goes in
 * before its domains, databases and database users, and a domain before its DNS records.
 * DeleteAccountRows clears an old account in one transaction, while the inserts are separate
 * statements, so a restore that stops halfway leaves the rows written so far.
 */
#include "database/restore_store.h"

namespace korvel::database {
// In SQLite NULL || 'x' is NULL, so without the COALESCE a row whose log_output is NULL would
// never gain any text. No separator is added, so a line must bring its own line break. A result of
// 0 means that no row has this id.
Result<int> RestoreStore::AppendProgress(std::string_view id, std::string_view status, std::string_view step,
                                         std::string_view line) {
  return db_.exec(
      "UPDATE restoration_logs SET status = ?, current_step = ?, log_output = COALESCE(log_output,'') || ? "
      "WHERE id = ?",
      status, step, line, id);
}

Result<void> RestoreStore::InsertProgress(const RestorationLogRow& row) {
  TRY(
      db_.exec("INSERT INTO restoration_logs (id, timestamp, restore_type, target, status, current_step, log_output) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               row.ID, row.Timestamp, row.RestoreType, row.Target, row.Status, row.CurrentStep, row.LogOutput));
  return {};
}

Result<std::optional<RestorationLogRow>> RestoreStore::Log(std::string_view id) {
  // current_step, log_output and timestamp are nullable in the schema, so NULL is read as an empty
  // string; the other columns are NOT NULL. An unknown id is an empty result, not an error.
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT restore_type, target, status, COALESCE(current_step, '') AS current_step, "
                       "COALESCE(log_output, '') AS log_output, COALESCE(timestamp, '') AS timestamp "
                       "FROM restoration_logs WHERE id = ?",
                       id));
  if (!row) return std::optional<RestorationLogRow>();
  return std::optional<RestorationLogRow>(RestorationLogRow{.ID = std::string(id),
                                                            .Timestamp = row->text("timestamp"),
                                                            .RestoreType = row->text("restore_type"),
                                                            .Target = row->text("target"),
                                                            .Status = row->text("status"),
                                                            .CurrentStep = row->text("current_step"),
                                                            .LogOutput = row->text("log_output")});
}

// Sets 'active' explicitly because the column would otherwise default to 'pending'. The package
// must already have a row, and a username that is already taken makes the insert fail.
Result<void> RestoreStore::InsertAccount(const RestoredAccount& a) {
  TRY(
      db_.exec("INSERT INTO accounts (id, username, email, domain, package_id, status, home_path, db_password) "
               "VALUES (?, ?, ?, ?, ?, 'active', ?, '')",
               a.ID, a.Username, a.Email, a.Domain, a.PackageID, a.HomePath));
  return {};
}

Result<void> RestoreStore::InsertLogin(const RestoredLogin& u) {
  TRY(db_.exec(
      "INSERT INTO users (id, username, email, password_hash, role, account_id) VALUES (?, ?, ?, ?, 'client', ?)", u.ID,
      u.Username, u.Email, u.PasswordHash, u.AccountID));
  return {};
}

Result<void> RestoreStore::DeleteAccountRows(std::string_view accountID) {
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    // Sessions and audit entries are found through the account's users, so both statements must
    // run before those users are deleted; afterwards the subquery would match nothing.
    TRY(exec(tx, "DELETE FROM sessions WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)", accountID));
    // audit_logs.user_id references users with no ON DELETE action, so with foreign keys enforced
    // a remaining link would make the delete of the user fail.
    TRY(exec(tx, "UPDATE audit_logs SET user_id = NULL WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)",
             accountID));
    // users.account_id is a plain column without a foreign key, so deleting the account would not
    // remove its logins.
    TRY(exec(tx, "DELETE FROM users WHERE account_id = ?", accountID));
    // The dependent rows go through ON DELETE CASCADE, which SQLite carries out only while
    // foreign_keys is on for the connection.
    TRY(exec(tx, "DELETE FROM accounts WHERE id = ?", accountID));
    return {};
  });
}

// Type has to be 'primary', 'addon' or 'subdomain', or the CHECK on the column rejects the row.
// Names are unique across all accounts, so a domain that another account holds is an error here.
Result<void> RestoreStore::InsertDomain(const RestoredDomain& d) {
  TRY(db_.exec(
      "INSERT INTO domains (id, account_id, name, type, document_root, docroot_subdir, php_version, ssl_status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'none')",
      d.ID, d.AccountID, d.Name, d.Type, d.DocumentRoot, d.DocrootSubdir, d.PHPVersion));
  return {};
}

Result<std::vector<RestoredSite>> RestoreStore::SitesOfAccount(std::string_view accountID) {
  // Without an ORDER BY the order of the sites is not defined. php_version needs no COALESCE
  // because the column is NOT NULL.
  const std::vector<Row> rows =
      TRY(db_.query("SELECT name, COALESCE(document_root, '') AS document_root, COALESCE(docroot_subdir,'') AS subdir, "
                    "php_version FROM domains WHERE account_id = ?",
                    accountID));
  std::vector<RestoredSite> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back({.Name = r.text("name"),
                   .DocumentRoot = r.text("document_root"),
                   .DocrootSubdir = r.text("subdir"),
                   .PHPVersion = r.text("php_version")});
  }
  return out;
}

Result<std::vector<std::string>> RestoreStore::DomainIDsOfAccount(std::string_view accountID) {
  const std::vector<Row> rows = TRY(db_.query("SELECT id FROM domains WHERE account_id = ?", accountID));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text("id"));
  return out;
}

Result<void> RestoreStore::DeleteDNSOfDomain(std::string_view domainID) {
  TRY(db_.exec("DELETE FROM dns_records WHERE domain_id = ?", domainID));
  return {};
}

// TTL is always bound, so the 3600 of a record that sets none comes from the struct and not from
// the column default.
Result<void> RestoreStore::InsertDNS(std::string_view id, const RestoredDNSRecord& r) {
  TRY(db_.exec(
      "INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority) VALUES (?, ?, ?, ?, ?, ?, ?)", id,
      r.DomainID, r.Type, r.Name, r.Content, r.TTL, r.Priority));
  return {};
}

Result<void> RestoreStore::InsertDatabaseIfMissing(std::string_view id, std::string_view accountID,
                                                   std::string_view name) {
  // OR IGNORE also skips a row whose id is taken, and success is returned either way, so the
  // caller cannot tell an insert from a skip. A missing account is still an error when foreign
  // keys are enforced.
  TRY(db_.exec("INSERT OR IGNORE INTO databases (id, account_id, name) VALUES (?, ?, ?)", id, accountID, name));
  return {};
}

Result<void> RestoreStore::InsertDBUserIfMissing(std::string_view id, std::string_view accountID,
                                                 std::string_view username) {
  TRY(db_.exec("INSERT OR IGNORE INTO database_users (id, account_id, username) VALUES (?, ?, ?)", id, accountID,
               username));
  return {};
}

}  // namespace korvel::database
