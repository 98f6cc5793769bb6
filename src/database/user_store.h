// The users table: panel logins (administrators, clients) with their password hashes and
// two-factor state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct UserRecord {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string Role;  // "superadmin", "client" or "reseller"
  std::string PasswordHash;
  std::optional<std::string> AccountID;
  bool TOTPEnabled = false;
  std::string TOTPSecret;   // sealed
  std::string TOTPPending;  // sealed, between set-up and enabling
  std::int64_t TOTPLastCounter = 0;
  std::optional<TimePoint> LastLogin;

  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

struct NewUser {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string Role;
  std::optional<std::string> AccountID;
};

class UserStore {
 public:
  explicit UserStore(DB& db) : db_(db) {}

  Result<std::optional<UserRecord>> FindByID(std::string_view id);
  Result<std::optional<UserRecord>> FindByUsername(std::string_view username);
  // The client login of a hosting account.
  Result<std::optional<UserRecord>> FindAccountClient(std::string_view accountID);
  Result<std::int64_t> CountByRole(std::string_view role);

  // A taken user name or e-mail address is a Conflict.
  Result<void> Insert(const NewUser& user);
  Result<void> SetLastLogin(std::string_view id, TimePoint at);
  Result<void> SetPasswordHash(std::string_view id, std::string_view hash, TimePoint updatedAt);

  // Two-factor enrolment: the sealed secret waits in totp_pending until a code proves it, then
  // becomes the secret with the proving step as the last counter.
  Result<void> SetPendingTOTP(std::string_view id, std::string_view sealedSecret);
  Result<void> EnableTOTP(std::string_view id, std::int64_t step);
  Result<void> DisableTOTP(std::string_view id);
  // Stores the step as the last counter only while the stored one is lower, so that a code is
  // spent once even when two requests carry it: true when this call moved it.
  Result<bool> AdvanceTOTPCounter(std::string_view id, std::int64_t step);

 private:
  DB& db_;
};

}  // namespace korvel::database
