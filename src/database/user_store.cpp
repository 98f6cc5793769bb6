/*
 * Reads and updates the panel's logins, including their password hashes and two-factor state. The
 * lookups share one SELECT prefix and one converter. Two-factor set-up goes through SetPendingTOTP
 * and then EnableTOTP, after which AdvanceTOTPCounter lets a time step through only if it is later
 * than the last one accepted.
 */
#include "database/user_store.h"

namespace korvel::database {
namespace {

constexpr std::string_view kUserColumns =
    "SELECT id, username, email, role, password_hash, account_id, totp_enabled, totp_secret, totp_pending, "
    "totp_last_counter, last_login FROM users ";

UserRecord readUser(const Row& row) {
  return UserRecord{
      .ID = row.text("id"),
      .Username = row.text("username"),
      .Email = row.text("email"),
      .Role = row.text("role"),
      .PasswordHash = row.text("password_hash"),
      .AccountID = row.optText("account_id"),
      .TOTPEnabled = row.int64("totp_enabled") == 1,
      .TOTPSecret = row.text("totp_secret"),
      .TOTPPending = row.text("totp_pending"),
      .TOTPLastCounter = row.int64("totp_last_counter"),
      .LastLogin = row.time("last_login"),
  };
}

Result<std::optional<UserRecord>> oneUser(Result<std::optional<Row>> found) {
  const std::optional<Row> row = TRY(std::move(found));
  if (!row) return std::optional<UserRecord>();
  return std::optional<UserRecord>(readUser(*row));
}

}  // namespace

Result<std::optional<UserRecord>> UserStore::FindByID(std::string_view id) {
  return oneUser(db_.queryRow(std::string(kUserColumns) + "WHERE id = ?", id));
}

Result<std::optional<UserRecord>> UserStore::FindByUsername(std::string_view username) {
  return oneUser(db_.queryRow(std::string(kUserColumns) + "WHERE username = ?", username));
}

Result<std::optional<UserRecord>> UserStore::FindAccountClient(std::string_view accountID) {
  // There is no ORDER BY: if an account has several clients, which one is returned is left to
  // SQLite.
  return oneUser(
      db_.queryRow(std::string(kUserColumns) + "WHERE account_id = ? AND role = 'client' LIMIT 1", accountID));
}

Result<std::int64_t> UserStore::CountByRole(std::string_view role) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM users WHERE role = ?", role));
  // COUNT without GROUP BY yields one row even when nobody has the role, so the fallback covers
  // only an absent row.
  return row ? row->int64("n") : 0;
}

Result<void> UserStore::Insert(const NewUser& user) {
  TRY(db_.exec("INSERT INTO users (id, username, email, password_hash, role, account_id) VALUES (?, ?, ?, ?, ?, ?)",
               user.ID, user.Username, user.Email, user.PasswordHash, user.Role, user.AccountID));
  return {};
}

Result<void> UserStore::SetLastLogin(std::string_view id, TimePoint at) {
  TRY(db_.exec("UPDATE users SET last_login = ? WHERE id = ?", at, id));
  return {};
}

Result<void> UserStore::SetPasswordHash(std::string_view id, std::string_view hash, TimePoint updatedAt) {
  TRY(db_.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", hash, updatedAt, id));
  return {};
}

Result<void> UserStore::SetPendingTOTP(std::string_view id, std::string_view sealedSecret) {
  // Only the pending slot changes, so a secret already in use stays in force until EnableTOTP
  // replaces it.
  TRY(db_.exec("UPDATE users SET totp_pending = ? WHERE id = ?", sealedSecret, id));
  return {};
}

Result<void> UserStore::EnableTOTP(std::string_view id, std::int64_t step) {
  // SQL evaluates the right-hand sides against the old row, so totp_secret receives the pending
  // secret although the same statement empties totp_pending. Storing step as the counter keeps
  // AdvanceTOTPCounter from accepting that step again.
  TRY(db_.exec(
      "UPDATE users SET totp_secret = totp_pending, totp_pending = '', totp_enabled = 1, totp_last_counter = ? "
      "WHERE id = ?",
      step, id));
  return {};
}

Result<void> UserStore::DisableTOTP(std::string_view id) {
  TRY(db_.exec("UPDATE users SET totp_enabled = 0, totp_secret = '', totp_pending = '' WHERE id = ?", id));
  return {};
}

Result<bool> UserStore::AdvanceTOTPCounter(std::string_view id, std::int64_t step) {
  // Check and write are one statement, so of two requests with the same step only one can succeed.
  // With a stored counter of 100, step 101 changes the row and gives true; a second 101, or a late
  // 100, changes nothing and gives false, as does an unknown id.
  const int changed =
      TRY(db_.exec("UPDATE users SET totp_last_counter = ? WHERE id = ? AND totp_last_counter < ?", step, id, step));
  return changed == 1;
}

}  // namespace korvel::database
