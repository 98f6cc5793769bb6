#include "auth/session.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "audit/utf8.h"
#include "database/uuid.h"

namespace korvel::auth {
namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::unexpected<Error> unauthorized(std::string_view text) { return fail(ErrorKind::Unauthorized, std::string(text)); }

std::optional<TimePoint> storedElevation(TimePoint t) {
  if (t == TimePoint{}) return std::nullopt;
  return t;
}

}  // namespace

Result<std::string> newToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return internal("random source failed while making a session token");
  }
  return hexOf(bytes.data(), bytes.size());
}

std::string hashToken(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return hexOf(digest.data(), digest.size());
}

Result<CreatedSession> CreateSession(database::DB& db, std::string_view userID, std::string_view ip,
                                     std::string_view userAgent, std::string_view impersonatorSessionID, bool setup2FA,
                                     TimePoint elevatedUntil, const Clock& clock) {
  std::string token = TRY(newToken());
  std::string id = database::newUUID();
  const TimePoint now = clock();
  const std::string agent = audit::sanitizeUtf8(audit::cutAtCharBoundary(userAgent, kUserAgentBytes));
  TRY(
      db.exec("INSERT INTO sessions (id, user_id, token, ip_address, user_agent, expires_at, created_at, last_seen, "
              "elevated_until, impersonator_session_id, setup_2fa_required) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, userID, hashToken(token), ip, agent, now + kSessionLifetime, now, now, storedElevation(elevatedUntil),
              impersonatorSessionID, setup2FA ? 1 : 0));
  return CreatedSession{.token = std::move(token), .sessionID = std::move(id)};
}

Result<Session> LookupSession(database::DB& db, std::string_view token, const Clock& clock) {
  if (token.empty() || token.size() > kMaxTokenLength) return unauthorized(kNoSession);
  auto row = db.queryRow(
      "SELECT id, user_id, COALESCE(impersonator_session_id,''), COALESCE(setup_2fa_required,0), elevated_until, "
      "last_seen, expires_at\nFROM sessions WHERE token = ?",
      hashToken(token));
  if (!row) return unauthorized(kInvalidSession);
  const std::optional<database::Row>& found = *row;
  if (!found.has_value()) return unauthorized(kInvalidSession);
  const database::Row& r = *found;
  const auto lastSeen = r.time(5);
  const auto expiresAt = r.time(6);
  if (!lastSeen || !expiresAt) return unauthorized(kInvalidSession);

  Session session{
      .ID = r.text(0),
      .UserID = r.text(1),
      .ImpersonatorID = r.text(2),
      .Setup2FA = r.int64(3) == 1,
      .ElevatedUntil = r.time(4).value_or(TimePoint{}),
      .LastSeen = *lastSeen,
      .ExpiresAt = *expiresAt,
  };
  const TimePoint now = clock();
  if (now > session.ExpiresAt || now - session.LastSeen > kSessionIdleLimit) {
    // Only this row: impersonation sessions started from it run to their own expiry.
    (void)db.exec("DELETE FROM sessions WHERE id = ?", session.ID);
    return unauthorized(kSessionExpired);
  }
  if (now - session.LastSeen > kLastSeenRefresh) {
    (void)db.exec("UPDATE sessions SET last_seen = ? WHERE id = ?", now, session.ID);
  }
  return session;
}

Result<User> LoadUser(database::DB& db, std::string_view userID) {
  auto row = TRY(db.queryRow(
      "SELECT id, username, email, role, account_id, COALESCE(totp_enabled,0) FROM users WHERE id = ?", userID));
  if (!row) return notFound("user not found");
  return User{
      .ID = row->text(0),
      .Username = row->text(1),
      .Email = row->text(2),
      .Role = row->text(3),
      .AccountID = row->text(4),
      .TOTPEnabled = row->int64(5) == 1,
  };
}

void DeleteSession(database::DB& db, std::string_view sessionID) {
  (void)db.exec("DELETE FROM sessions WHERE id = ? OR impersonator_session_id = ?", sessionID, sessionID);
}

void DeleteUserSessions(database::DB& db, std::string_view userID, std::string_view keepSessionID) {
  (void)db.exec("DELETE FROM sessions WHERE user_id = ? AND id != ?", userID, keepSessionID);
}

void DeleteAccountSessions(database::DB& db, std::string_view accountID) {
  (void)db.exec("DELETE FROM sessions WHERE user_id IN (SELECT id FROM users WHERE account_id = ?)", accountID);
}

TimePoint Elevate(database::DB& db, std::string_view sessionID, const Clock& clock) {
  const TimePoint until = clock() + kElevation;
  (void)db.exec("UPDATE sessions SET elevated_until = ?, setup_2fa_required = 0 WHERE id = ?", until, sessionID);
  return until;
}

void PurgeExpiredSessions(database::DB& db, const Clock& clock) {
  const TimePoint now = clock();
  (void)db.exec("DELETE FROM sessions WHERE expires_at < ? OR last_seen < ?", now, now - kSessionIdleLimit);
}

}  // namespace korvel::auth
