/*
 * Creates, looks up, refreshes and removes the rows that stand for login sessions. Both lookups
 * share one SELECT prefix and one row converter, so a column added to the record has to be added
 * to both. The other methods are single statements, and an update or delete that matches no row
 * still returns success, so callers cannot learn from it whether the session existed.
 */
#include "database/session_store.h"

namespace korvel::database {
namespace {

// Ends in a space because each lookup appends its WHERE clause directly. COALESCE turns a NULL
// impersonator into '' and a NULL set-up flag into 0, the values of an ordinary, unrestricted
// session.
constexpr std::string_view kSessionColumns =
    "SELECT id, user_id, COALESCE(impersonator_session_id, '') AS impersonator_session_id, "
    "COALESCE(setup_2fa_required, 0) AS setup_2fa_required, elevated_until, last_seen, expires_at FROM sessions ";

// Keeps failure and absence apart: a failed query leaves through TRY as an error, while a missing
// row becomes a successful, empty optional.
Result<std::optional<SessionRecord>> oneSession(Result<std::optional<Row>> found) {
  const std::optional<Row> row = TRY(std::move(found));
  if (!row) return std::optional<SessionRecord>();
  return std::optional<SessionRecord>(SessionRecord{
      .ID = row->text("id"),
      .UserID = row->text("user_id"),
      .ImpersonatorID = row->text("impersonator_session_id"),
      .Setup2FA = row->int64("setup_2fa_required") == 1,
      .ElevatedUntil = row->time("elevated_until"),
      .LastSeen = row->time("last_seen"),
      .ExpiresAt = row->time("expires_at"),
  });
}

}  // namespace

Result<void> SessionStore::Insert(const NewSession& s) {
  // CreatedAt is bound twice, for created_at and for last_seen, so that a new session counts as
  // just seen and has a time for DeleteExpired to compare.
  TRY(
      db_.exec("INSERT INTO sessions (id, user_id, token, ip_address, user_agent, expires_at, created_at, last_seen, "
               "elevated_until, impersonator_session_id, setup_2fa_required) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               s.ID, s.UserID, s.TokenHash, s.IP, s.UserAgent, s.ExpiresAt, s.CreatedAt, s.CreatedAt, s.ElevatedUntil,
               s.ImpersonatorID, s.Setup2FA ? 1 : 0));
  return {};
}

Result<std::optional<SessionRecord>> SessionStore::FindByTokenHash(std::string_view tokenHash) {
  return oneSession(db_.queryRow(std::string(kSessionColumns) + "WHERE token = ?", tokenHash));
}

Result<std::optional<SessionRecord>> SessionStore::FindByID(std::string_view id) {
  return oneSession(db_.queryRow(std::string(kSessionColumns) + "WHERE id = ?", id));
}

Result<void> SessionStore::Delete(std::string_view id) {
  TRY(db_.exec("DELETE FROM sessions WHERE id = ?", id));
  return {};
}

Result<void> SessionStore::DeleteWithImpersonations(std::string_view id) {
  TRY(db_.exec("DELETE FROM sessions WHERE id = ? OR impersonator_session_id = ?", id, id));
  return {};
}

Result<void> SessionStore::DeleteUserSessions(std::string_view userID, std::string_view keepID) {
  TRY(db_.exec("DELETE FROM sessions WHERE user_id = ? AND id != ?", userID, keepID));
  return {};
}

Result<void> SessionStore::DeleteAccountSessions(std::string_view accountID) {
  TRY(db_.exec("DELETE FROM sessions WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)", accountID));
  return {};
}

Result<void> SessionStore::DeleteExpired(TimePoint now, TimePoint idleSince) {
  // Both comparisons are strict, so a session whose expires_at equals now stays until a later
  // call.
  TRY(db_.exec("DELETE FROM sessions WHERE expires_at < ? OR last_seen < ?", now, idleSince));
  return {};
}

Result<void> SessionStore::Touch(std::string_view id, TimePoint lastSeen) {
  TRY(db_.exec("UPDATE sessions SET last_seen = ? WHERE id = ?", lastSeen, id));
  return {};
}

Result<void> SessionStore::Elevate(std::string_view id, TimePoint until) {
  TRY(db_.exec("UPDATE sessions SET elevated_until = ?, setup_2fa_required = 0 WHERE id = ?", until, id));
  return {};
}

Result<void> SessionStore::ReleaseSetup2FA() {
  TRY(db_.exec("UPDATE sessions SET setup_2fa_required = 0 WHERE setup_2fa_required = 1"));
  return {};
}

}  // namespace korvel::database
