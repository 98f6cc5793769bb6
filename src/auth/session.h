// Server-side sessions and the logged-in user. The client holds a random bearer token; the
// sessions table keeps only its SHA-256, so a copy of the database opens no session.
//
// A session ends 12 hours after creation, or after 2 hours without use, whichever comes first.
// Use is recorded in last_seen at most about once a minute. elevated_until marks the window of
// fresh authentication that destructive routes require.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/clock.h"
#include "common/error.h"
#include "database/db.h"

namespace korvel::auth {

inline constexpr Duration kSessionLifetime = std::chrono::hours(12);
inline constexpr Duration kSessionIdleLimit = std::chrono::hours(2);
inline constexpr Duration kLastSeenRefresh = std::chrono::minutes(1);
inline constexpr Duration kElevation = std::chrono::minutes(10);
// Presented tokens longer than this are refused without hashing or a database read.
inline constexpr std::size_t kMaxTokenLength = 128;
inline constexpr std::size_t kUserAgentBytes = 300;

// Cookie names.
inline constexpr std::string_view kSessionCookie = "korvel_session";
inline constexpr std::string_view kImpersonateCookie = "korvel_impersonate";

// Error texts of LookupSession (all Unauthorized).
inline constexpr std::string_view kNoSession = "no session";
inline constexpr std::string_view kInvalidSession = "invalid session";
inline constexpr std::string_view kSessionExpired = "session expired";

struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string Role;       // "superadmin", "client" or "reseller"
  std::string AccountID;  // empty when the row has none
  bool TOTPEnabled = false;
};

struct Session {
  std::string ID;
  std::string UserID;
  // Empty for an ordinary session; for an impersonation session, the administrator's own
  // session it was started from.
  std::string ImpersonatorID;
  // Only the two-factor set-up paths may be reached.
  bool Setup2FA = false;
  // The epoch (TimePoint{}) when never elevated.
  TimePoint ElevatedUntil{};
  TimePoint LastSeen{};
  TimePoint ExpiresAt{};
};

struct CreatedSession {
  std::string token;  // for the cookie; never stored
  std::string sessionID;
};

// 32 random bytes as 64 lower-case hex digits.
Result<std::string> newToken();
// SHA-256 of the token's bytes as 64 lower-case hex digits: what the token column holds.
std::string hashToken(std::string_view token);

// Stores a new session and gives its token. The user agent is kept to its first 300 bytes (cut
// at a character boundary); an elevatedUntil of TimePoint{} stores no elevation. Throws (500 at
// the request edge) only when the random source fails while making the id.
Result<CreatedSession> CreateSession(database::DB& db, std::string_view userID, std::string_view ip,
                                     std::string_view userAgent, std::string_view impersonatorSessionID, bool setup2FA,
                                     TimePoint elevatedUntil, const Clock& clock = systemClock());

// The live session of a token. Errors (Unauthorized): "no session" for an empty token or one
// longer than 128 characters (nothing read), "invalid session" when no readable row has that
// token, "session expired" when it is past its absolute end or idle for more than 2 hours (the
// row is then deleted). Refreshes last_seen when the stored value is more than a minute old;
// the returned LastSeen is the value read.
Result<Session> LookupSession(database::DB& db, std::string_view token, const Clock& clock = systemClock());

// The user row; NotFound "user not found" when there is none, the database error otherwise.
Result<User> LoadUser(database::DB& db, std::string_view userID);

// The deletions, Elevate and the purge ignore database failures (a failure is logged): a
// logout or a password change answers as done, and the clean-up ticker removes what is left.
// Ends the session and every impersonation session started from it.
void DeleteSession(database::DB& db, std::string_view sessionID);
// Ends every session of the user except keepSessionID.
void DeleteUserSessions(database::DB& db, std::string_view userID, std::string_view keepSessionID);
// Ends the sessions of every user bound to the hosting account.
void DeleteAccountSessions(database::DB& db, std::string_view accountID);
// Opens 10 minutes of fresh authentication and lifts the two-factor set-up restriction; gives
// the new end (also when the update failed).
TimePoint Elevate(database::DB& db, std::string_view sessionID, const Clock& clock = systemClock());
// Removes sessions past their absolute end or idle for more than 2 hours.
void PurgeExpiredSessions(database::DB& db, const Clock& clock = systemClock());

}  // namespace korvel::auth
