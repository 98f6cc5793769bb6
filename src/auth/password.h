// Panel passwords: bcrypt hashes of cost 12 (libxcrypt), the comparison, the policy every new
// password must pass, and the dummy comparison that makes an unknown user name cost as much
// time as a wrong password.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::auth {

inline constexpr int kBcryptCost = 12;
inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 128;

// A "$2b$12$..." hash. bcrypt reads only 72 bytes, so a longer password is hashed through its
// SHA-256 digest (base64) instead; CheckPassword does the same, so every password hashed here
// verifies and two long passwords that share their first 72 bytes still differ. Fails for a
// password with a NUL byte (bcrypt would stop reading there) and when the random source or
// bcrypt fails.
Result<std::string> HashPassword(std::string_view password);

// True when the password matches the stored bcrypt hash ($2a$, $2b$ or $2y$); any failure
// (mismatch, malformed or empty hash, a NUL in the password) is false. Compares in constant
// time.
bool CheckPassword(std::string_view hash, std::string_view password);

// Runs the comparison against the dummy hash and drops the result.
void BurnPasswordCheck(std::string_view password);

// Computes the dummy hash now instead of on first use; start-up calls it before serving so
// that the first unknown-user login does not pay for it.
void PrepareDummyHash();

// Empty when the password is acceptable, else the message to show: fewer than 12 bytes,
// more than 128 bytes, or a NUL, LF or CR byte, tested in that order.
std::string PasswordPolicy(std::string_view password);

}  // namespace korvel::auth
