// The sessions table: server-side login sessions. The token column holds the SHA-256 of the
// bearer token, never the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct SessionRecord {
  std::string ID;
  std::string UserID;
  std::string ImpersonatorID;  // empty for an ordinary session
  bool Setup2FA = false;
  std::optional<TimePoint> ElevatedUntil;
  // Nothing when the stored text cannot be read as a time.
  std::optional<TimePoint> LastSeen;
  std::optional<TimePoint> ExpiresAt;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct NewSession {
  std::string ID;
  std::string UserID;
  std::string TokenHash;
  std::string IP;
  std::string UserAgent;
  TimePoint CreatedAt;
  TimePoint ExpiresAt;
  std::optional<TimePoint> ElevatedUntil;
  std::string ImpersonatorID;
  bool Setup2FA = false;
};

class SessionStore {
 public:
  explicit SessionStore(DB& db) : db_(db) {}

  Result<void> Insert(const NewSession& session);
  Result<std::optional<SessionRecord>> FindByTokenHash(std::string_view tokenHash);
  Result<std::optional<SessionRecord>> FindByID(std::string_view id);

  // This row only.
  Result<void> Delete(std::string_view id);
  // The session and every impersonation session started from it.
  Result<void> DeleteWithImpersonations(std::string_view id);
  // Every session of the user except keepID.
  Result<void> DeleteUserSessions(std::string_view userID, std::string_view keepID);
  // The sessions of every user bound to the hosting account.
  Result<void> DeleteAccountSessions(std::string_view accountID);
  // Sessions past their absolute end or last seen before idleSince.
  Result<void> DeleteExpired(TimePoint now, TimePoint idleSince);

  Result<void> Touch(std::string_view id, TimePoint lastSeen);
  // Sets the fresh-authentication end and lifts the two-factor set-up restriction.
  Result<void> Elevate(std::string_view id, TimePoint until);
  // Lifts the two-factor set-up restriction from every session.
  Result<void> ReleaseSetup2FA();

 private:
  DB& db_;
};

}  // namespace korvel::database
