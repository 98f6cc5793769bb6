/*
 * Runs the SQL for hosting accounts and turns the rows into plain structs. Single reads give an
 * empty optional when no row matches, which keeps "no such account" apart from a database error
 * passed up by TRY. Creating and deleting an account touch several tables, so those two run inside
 * db_.transaction and send each statement through its tx handle; the other methods issue a single
 * statement. SetUsage stores the figures that Disk, List and Summary later read back beside the
 * package's quotas.
 */
#include "database/account_store.h"

namespace korvel::database {
namespace {

// Includes the FROM and JOIN, so callers append only WHERE or ORDER BY. The inner join drops an
// account whose package is gone. Domains are counted in a subquery because joining them would
// repeat the account once per domain.
constexpr std::string_view kSummaryColumns =
    "SELECT a.id, a.username, a.email, a.domain, a.package_id, p.name AS package_name, a.status, "
    "a.disk_used_mb, p.disk_quota_mb, a.bandwidth_used_mb, p.bandwidth_mb, "
    "COALESCE((SELECT COUNT(*) FROM domains d WHERE d.account_id = a.id), 0) AS domain_count, "
    "COALESCE(a.ip, '') AS ip, COALESCE(a.home_path, '') AS home_path, a.created_at "
    "FROM accounts a JOIN packages p ON a.package_id = p.id";

// Reads columns by name, so each alias in kSummaryColumns has to stay in step with the names used
// here.
AccountSummary summaryFrom(const Row& r) {
  AccountSummary a;
  a.ID = r.text("id");
  a.Username = r.text("username");
  a.Email = r.text("email");
  a.Domain = r.text("domain");
  a.PackageID = r.text("package_id");
  a.PackageName = r.text("package_name");
  a.Status = r.text("status");
  a.DiskUsedMB = r.int64("disk_used_mb");
  a.DiskQuotaMB = r.int64("disk_quota_mb");
  a.BandwidthUsedMB = r.int64("bandwidth_used_mb");
  a.BandwidthQuotaMB = r.int64("bandwidth_mb");
  a.DomainCount = r.int64("domain_count");
  a.IP = r.text("ip");
  a.HomePath = r.text("home_path");
  a.CreatedAt = r.time("created_at");
  return a;
}

// Takes column 0 whatever its name, so the queries passed in must select the wanted text first.
std::vector<std::string> firstColumn(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text(0));
  return out;
}

}  // namespace

Result<std::optional<std::string>> AccountStore::Status(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT status FROM accounts WHERE id = ?", id));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("status"));
}

Result<std::optional<std::string>> AccountStore::FindIDByUsername(std::string_view username) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT id FROM accounts WHERE username = ?", username));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

Result<std::optional<std::string>> AccountStore::Username(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT username FROM accounts WHERE id = ?", id));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("username"));
}

// The left join keeps an account whose package is missing, unlike Summary. Its quota then reads as
// 0, which overQuota treats as no limit; with a quota of 500, a use of 500 already counts as over.
Result<std::optional<AccountDisk>> AccountStore::Disk(std::string_view id) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT a.username, a.disk_used_mb, COALESCE(p.disk_quota_mb, 0) AS disk_quota_mb "
                       "FROM accounts a LEFT JOIN packages p ON a.package_id = p.id WHERE a.id = ?",
                       id));
  if (!row) return std::optional<AccountDisk>();
  return std::optional<AccountDisk>(AccountDisk{.Username = row->text("username"),
                                                .DiskUsedMB = row->int64("disk_used_mb"),
                                                .DiskQuotaMB = row->int64("disk_quota_mb")});
}

// Counts accounts of every status, so a terminated account still holds its user name while its row
// exists.
Result<bool> AccountStore::UsernameTaken(std::string_view username) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM accounts WHERE username = ?", username));
  return row && row->int64("n") > 0;
}

Result<std::vector<std::string>> AccountStore::Usernames() {
  return firstColumn(TRY(db_.query("SELECT username FROM accounts")));
}

Result<std::vector<std::string>> AccountStore::ActiveIDs() {
  return firstColumn(TRY(db_.query("SELECT id FROM accounts WHERE status = 'active'")));
}

Result<std::vector<AccountIdentity>> AccountStore::Identities() {
  const std::vector<Row> rows = TRY(db_.query("SELECT id, username FROM accounts"));
  std::vector<AccountIdentity> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.text("id"), r.text("username")});
  return out;
}

Result<std::vector<AccountSummary>> AccountStore::List() {
  const std::vector<Row> rows = TRY(db_.query(std::string(kSummaryColumns) + " ORDER BY a.created_at DESC"));
  std::vector<AccountSummary> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(summaryFrom(r));
  return out;
}

Result<std::optional<AccountSummary>> AccountStore::Summary(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow(std::string(kSummaryColumns) + " WHERE a.id = ?", id));
  if (!row) return std::optional<AccountSummary>();
  return std::optional<AccountSummary>(summaryFrom(*row));
}

// The account row goes in first because the other three rows carry its id. One time, a.At, fills
// every created_at and updated_at written here, so the stamps agree.
Result<void> AccountStore::InsertProvisioned(const NewAccount& a) {
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    TRY(exec(tx,
             "INSERT INTO accounts (id, username, email, domain, package_id, status, ip, home_path, db_password, "
             "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', '', ?, '', ?, ?)",
             a.AccountID, a.Username, a.Email, a.Domain, a.PackageID, a.HomePath, a.At, a.At));
    TRY(exec(tx,
             "INSERT INTO users (id, username, email, password_hash, role, account_id, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, 'client', ?, ?, ?)",
             a.UserID, a.Username, a.Email, a.PasswordHash, a.AccountID, a.At, a.At));
    TRY(exec(tx,
             "INSERT INTO domains (id, account_id, name, type, document_root, status, ssl_status, created_at, "
             "updated_at) VALUES (?, ?, ?, 'primary', ?, 'active', 'none', ?, ?)",
             a.DomainID, a.AccountID, a.Domain, a.DocumentRoot, a.At, a.At));
    // The account's first database user bears the account's own user name; DatabaseUsernames later
    // finds it by account id.
    TRY(exec(tx, "INSERT INTO database_users (id, account_id, username) VALUES (?, ?, ?)", a.DatabaseUserID,
             a.AccountID, a.Username));
    return {};
  });
}

// The check of the old status and the write are one statement, so of two callers moving an account
// from "active" to "suspended" only one gets true; the other matches no row and gets false.
Result<bool> AccountStore::SetStatusIf(std::string_view id, std::string_view to, std::string_view from, TimePoint at) {
  const int changed =
      TRY(db_.exec("UPDATE accounts SET status = ?, updated_at = ? WHERE id = ? AND status = ?", to, at, id, from));
  return changed > 0;
}

// Succeeds even when the account has no login, since the number of changed rows is not looked at.
Result<void> AccountStore::SetLoginPasswordHash(std::string_view id, std::string_view hash, TimePoint at) {
  TRY(db_.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE account_id = ?", hash, at, id));
  return {};
}

Result<std::vector<std::string>> AccountStore::DatabaseUsernames(std::string_view id) {
  return firstColumn(TRY(db_.query("SELECT username FROM database_users WHERE account_id = ?", id)));
}

Result<void> AccountStore::DeleteWithLogins(std::string_view id) {
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    // Has to run before the logins are deleted, because the subquery finds the audit entries
    // through the users rows. The entries themselves stay, without a user.
    TRY(exec(tx, "UPDATE audit_logs SET user_id = NULL WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)",
             id));
    TRY(exec(tx, "DELETE FROM users WHERE account_id = ?", id));
    TRY(exec(tx, "DELETE FROM git_credentials WHERE account_id = ?", id));
    // Goes last, after the statements that find their rows by this account's id. An unknown id
    // changes nothing and still succeeds.
    TRY(exec(tx, "DELETE FROM accounts WHERE id = ?", id));
    return {};
  });
}

// Suspended and pending accounts are included, so their stored figures can be kept up to date as
// well.
Result<std::vector<UsageTarget>> AccountStore::UsageTargets() {
  const std::vector<Row> rows = TRY(db_.query(
      "SELECT id, username, COALESCE(home_path, '') AS home_path FROM accounts WHERE status != 'terminated'"));
  std::vector<UsageTarget> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.text("id"), r.text("username"), r.text("home_path")});
  return out;
}

// Replaces both totals instead of adding to them, and leaves updated_at alone, so a usage run does
// not look like an edit of the account.
Result<void> AccountStore::SetUsage(std::string_view id, std::int64_t diskMB, std::int64_t bandwidthMB) {
  TRY(db_.exec("UPDATE accounts SET disk_used_mb = ?, bandwidth_used_mb = ? WHERE id = ?", diskMB, bandwidthMB, id));
  return {};
}

}  // namespace korvel::database
