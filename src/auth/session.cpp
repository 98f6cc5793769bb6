/*
 * Issues session tokens, resolves them back to sessions and users, and ends or purges sessions.
 * CreateSession hands out the plain token once and stores its hash; LookupSession hashes what the
 * client presents and searches by that value, so both must go through hashToken. Expiry is judged
 * on lookup from the two stored times, while PurgeExpiredSessions applies the same limits in bulk
 * to rows nobody presents again. The functions hold no state of their own: what they share lives
 * in the database.
 */
#include "auth/session.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "common/escape.h"
#include "common/log.h"
#include "database/session_store.h"
#include "database/user_store.h"
#include "database/uuid.h"

namespace korvel::auth {
namespace {

// Writes the high four bits of a byte first, so 0x3f becomes "3f" and the output is twice as long
// as the input.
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

void logFailure(std::string_view what, const Result<void>& done) {
  if (!done) log::printf("Warning: {} failed: {}", what, done.error().message());
}

// Turns the in-memory mark for "not elevated" into an absent column value; LookupSession does the
// reverse with value_or.
std::optional<TimePoint> storedElevation(TimePoint t) {
  if (t == TimePoint{}) return std::nullopt;
  return t;
}

}  // namespace

Result<std::string> newToken() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success as exactly 1. On another result the buffer must not be used, since
  // it may still hold its initial zeros.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return internal("random source failed while making a session token");
  }
  return hexOf(bytes.data(), bytes.size());
}

// The digest takes no salt, so equal tokens give equal hashes and a row can be found by its hash
// alone.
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
  // One clock reading serves both times, so the stored end lies exactly kSessionLifetime after
  // creation.
  const TimePoint now = clock();
  TRY(database::SessionStore(db).Insert({
      .ID = id,
      .UserID = std::string(userID),
      .TokenHash = hashToken(token),
      .IP = std::string(ip),
      .UserAgent = text::sanitizeUtf8(text::cutAtCharBoundary(userAgent, kUserAgentBytes)),
      .CreatedAt = now,
      .ExpiresAt = now + kSessionLifetime,
      .ElevatedUntil = storedElevation(elevatedUntil),
      .ImpersonatorID = std::string(impersonatorSessionID),
      .Setup2FA = setup2FA,
  }));
  return CreatedSession{.token = std::move(token), .sessionID = std::move(id)};
}

Result<Session> LookupSession(database::DB& db, std::string_view token, const Clock& clock) {
  if (token.empty() || token.size() > kMaxTokenLength) return unauthorized(std::string(kNoSession));
  database::SessionStore sessions(db);
  auto found = sessions.FindByTokenHash(hashToken(token));
  // A failed database read gets the same answer as an unknown token.
  if (!found) return unauthorized(std::string(kInvalidSession));
  const std::optional<database::SessionRecord>& row = *found;
  if (!row) return unauthorized(std::string(kInvalidSession));
  const database::SessionRecord& r = *row;
  // Without both times neither limit can be tested, so such a row is refused.
  if (!r.LastSeen || !r.ExpiresAt) return unauthorized(std::string(kInvalidSession));

  Session session{
      .ID = r.ID,
      .UserID = r.UserID,
      .ImpersonatorID = r.ImpersonatorID,
      .Setup2FA = r.Setup2FA,
      .ElevatedUntil = r.ElevatedUntil.value_or(TimePoint{}),
      .LastSeen = *r.LastSeen,
      .ExpiresAt = *r.ExpiresAt,
  };
  const TimePoint now = clock();
  // Both limits are strict: a session last seen exactly 2 hours ago is still live, one second more
  // ends it.
  if (now > session.ExpiresAt || now - session.LastSeen > kSessionIdleLimit) {
    // Only this row: impersonation sessions started from it run to their own expiry.
    logFailure("removing an expired session", sessions.Delete(session.ID));
    return unauthorized(std::string(kSessionExpired));
  }
  // Spares a write on closely spaced requests. With 10:00:00 stored, a request at 10:00:50 writes
  // nothing, so the idle window still counts from 10:00:00; one at 10:01:01 moves it.
  if (now - session.LastSeen > kLastSeenRefresh) {
    // A missed refresh only shortens the idle window.
    logFailure("recording session use", sessions.Touch(session.ID, now));
  }
  return session;
}

Result<User> LoadUser(database::DB& db, std::string_view userID) {
  const std::optional<database::UserRecord> row = TRY(database::UserStore(db).FindByID(userID));
  if (!row) return notFound("user not found");
  return User{
      .ID = row->ID,
      .Username = row->Username,
      .Email = row->Email,
      .Role = row->Role,
      .AccountID = row->AccountID.value_or(""),
      .TOTPEnabled = row->TOTPEnabled,
  };
}

void DeleteSession(database::DB& db, std::string_view sessionID) {
  logFailure("ending a session", database::SessionStore(db).DeleteWithImpersonations(sessionID));
}

void DeleteUserSessions(database::DB& db, std::string_view userID, std::string_view keepSessionID) {
  logFailure("ending a user's sessions", database::SessionStore(db).DeleteUserSessions(userID, keepSessionID));
}

void DeleteAccountSessions(database::DB& db, std::string_view accountID) {
  logFailure("ending an account's sessions", database::SessionStore(db).DeleteAccountSessions(accountID));
}

TimePoint Elevate(database::DB& db, std::string_view sessionID, const Clock& clock) {
  // Counted from now, not from an earlier end: calls at 14:00 and 14:05 give 14:10 and 14:15, so
  // windows do not add up.
  const TimePoint until = clock() + kElevation;
  logFailure("elevating a session", database::SessionStore(db).Elevate(sessionID, until));
  return until;
}

void PurgeExpiredSessions(database::DB& db, const Clock& clock) {
  const TimePoint now = clock();
  // The second argument is the oldest last use that still counts as live: at 15:00 it is 13:00.
  logFailure("purging expired sessions", database::SessionStore(db).DeleteExpired(now, now - kSessionIdleLimit));
}

}  // namespace korvel::auth
