/*
 * Holds the statements with which an upgrade repairs stored accounts, logins and secrets. Secrets
 * come out through UnsealedSecrets and go back through SetSecret, which needs the same column
 * value, since an id has meaning only in the table it came from. Removing an account together with
 * its logins takes several calls, and the audit entries have to be detached before the logins are
 * deleted.
 */
#include "database/upgrade_store.h"

namespace korvel::database {
namespace {

// Table and column names are fixed here, never taken from outside.
std::string_view upgradeSecretSelect(UpgradeSecretColumn column) {
  // SQLite's LIKE ignores ASCII case by default, so 'ENC:x' counts as sealed just like 'enc:x',
  // while 'x' is selected. A NULL secret is skipped too, because comparing NULL with '' is not
  // true. Both variants name their column value, so one reader serves both.
  return column == UpgradeSecretColumn::DestinationPassword ? "SELECT id, password AS value FROM backup_destinations "
                                                              "WHERE password != '' AND password NOT LIKE 'enc:%'"
                                                            : "SELECT id, git_token AS value FROM git_credentials "
                                                              "WHERE git_token != '' AND git_token NOT LIKE 'enc:%'";
}

// Both texts take their parameters in the same order, value then id, so SetSecret can bind them
// without looking at the column.
std::string_view upgradeSecretUpdate(UpgradeSecretColumn column) {
  return column == UpgradeSecretColumn::DestinationPassword ? "UPDATE backup_destinations SET password = ? WHERE id = ?"
                                                            : "UPDATE git_credentials SET git_token = ? WHERE id = ?";
}

}  // namespace

Result<void> UpgradeStore::ClearAccountDBPasswords() {
  TRY(db_.exec("UPDATE accounts SET db_password = ''"));
  return {};
}

Result<std::vector<UpgradeSecretRow>> UpgradeStore::UnsealedSecrets(UpgradeSecretColumn column) {
  const std::vector<Row> rows = TRY(db_.query(upgradeSecretSelect(column)));
  std::vector<UpgradeSecretRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(UpgradeSecretRow{r.text("id"), r.text("value")});
  return out;
}

Result<void> UpgradeStore::SetSecret(UpgradeSecretColumn column, std::string_view id, std::string_view value) {
  TRY(db_.exec(upgradeSecretUpdate(column), value, id));
  return {};
}

Result<std::vector<std::string>> UpgradeStore::GitTokens() {
  // There is no 'enc:' filter here, unlike in UnsealedSecrets: sealed tokens are returned too,
  // still sealed.
  const std::vector<Row> rows = TRY(db_.query("SELECT git_token FROM git_credentials WHERE git_token != ''"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text("git_token"));
  return out;
}

Result<std::vector<UpgradeAccountRow>> UpgradeStore::Accounts() {
  const std::vector<Row> rows = TRY(db_.query("SELECT id, username FROM accounts ORDER BY rowid"));
  std::vector<UpgradeAccountRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(UpgradeAccountRow{r.text("id"), r.text("username")});
  return out;
}

Result<std::string> UpgradeStore::FindAccount(std::string_view username, std::string_view email,
                                              std::string_view domain) {
  const std::optional<Row> row = TRY(
      db_.queryRow("SELECT id FROM accounts WHERE username = ? AND email = ? AND domain = ?", username, email, domain));
  return row ? row->text("id") : std::string();
}

Result<void> UpgradeStore::DetachAuditOfAccountUsers(std::string_view accountID) {
  // Has to run before DeleteAccountUsers: the subquery finds the logins through users, and once
  // those rows are gone it matches no audit entry.
  TRY(db_.exec("UPDATE audit_logs SET user_id = NULL WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)",
               accountID));
  return {};
}

Result<void> UpgradeStore::DeleteAccountUsers(std::string_view accountID) {
  TRY(db_.exec("DELETE FROM users WHERE account_id = ?", accountID));
  return {};
}

Result<void> UpgradeStore::DeleteAccount(std::string_view accountID) {
  TRY(db_.exec("DELETE FROM accounts WHERE id = ?", accountID));
  return {};
}

Result<std::vector<UpgradeAdminRow>> UpgradeStore::Superadmins() {
  const std::vector<Row> rows =
      TRY(db_.query("SELECT id, username, password_hash FROM users WHERE role = 'superadmin' ORDER BY rowid"));
  std::vector<UpgradeAdminRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(UpgradeAdminRow{r.text("id"), r.text("username"), r.text("password_hash")});
  return out;
}

Result<void> UpgradeStore::SetPasswordHash(std::string_view userID, std::string_view hash) {
  // Leaves updated_at alone, whereas UserStore::SetPasswordHash sets it as well.
  TRY(db_.exec("UPDATE users SET password_hash = ? WHERE id = ?", hash, userID));
  return {};
}

}  // namespace korvel::database
