// Time-based one-time codes (RFC 6238 over the HOTP truncation of RFC 4226, HMAC-SHA1, six digits,
// 30-second steps) for panel logins: secrets, the key URI an authenticator app scans, its QR image,
// and the code check. The clock is always passed in, so callers and tests decide what "now" is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::config {
struct Config;
}
namespace korvel::database {
class DB;
}

namespace korvel::system {

inline constexpr int kTOTPDigits = 6;
inline constexpr std::int64_t kTOTPPeriodSeconds = 30;

// 20 random bytes in base32 without fill: 32 characters from A-Z and 2-7.
Result<std::string> NewTOTPSecret();

// "otpauth://totp/<issuer>:<account label>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
// with the label escaped as one URL path segment and the values as form-encoded query text.
std::string TOTPURI(std::string_view secret, std::string_view accountLabel, std::string_view issuer);

// A QR code (error correction M) of text as a 256x256 PNG, as "data:image/png;base64,...".
Result<std::string> TOTPQRDataURL(std::string_view text);

// The six-digit code of a base32 secret (fill and lower case tolerated) for one time step.
Result<std::string> totpAt(std::string_view secret, std::uint64_t counter);

// The time step a code of this moment belongs to (whole 30-second periods since the Unix epoch).
std::int64_t totpStep(std::chrono::system_clock::time_point now);

// Checks a code against the steps now, now - 1 and now + 1, in this order, and gives the step of
// the first match; nothing when the code (blanks around it removed) is not one of them.
std::optional<std::int64_t> VerifyTOTP(std::string_view secret, std::string_view code,
                                       std::chrono::system_clock::time_point now);

// The replay guard: a code is spent once its step is stored as the user's last counter, so only
// a later step may log in again.
inline bool totpStepUnused(std::int64_t step, std::int64_t lastCounter) { return step > lastCounter; }

// The code test of a login, re-authentication or removal of codes: opens the user's stored
// (sealed) secret, checks the code at now, refuses a step not above lastCounter (the user's
// totp_last_counter as the caller read it) and stores the step as the new last counter. Storing
// only while the stored counter is still lower makes test and update one step, so two requests
// carrying the same code cannot both pass.
bool checkTOTP(database::DB& db, std::string_view userId, std::string_view storedSecret, std::string_view code,
               std::int64_t lastCounter, std::chrono::system_clock::time_point now);

// Whether administrators must use codes: the stored setting require_admin_2fa once written ("1"
// on, anything else off), before that the configuration's RequireAdmin2FA.
bool AdminRequires2FA(database::DB& db, const config::Config& cfg);

// Stores the setting; turning it off also releases every session held at the two-factor set-up
// prompt. Turning it on flags no open session.
Result<void> setAdmin2FARequirement(database::DB& db, bool on);

// RFC 4648 base32 (upper-case standard alphabet) without "=" fill, and its inverse. Decoding
// takes upper-case text only; lengths that no byte string encodes to fail.
std::string EncodeBase32(std::string_view bytes);
Result<std::string> DecodeBase32(std::string_view text);

}  // namespace korvel::system
