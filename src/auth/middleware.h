// The session middleware and the access checks that follow it. The session middleware turns the
// korvel_session cookie (and, for an administrator acting as a client, korvel_impersonate) into
// the request-context values of http::ctxkey that every handler reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/clock.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::auth {

// Refusal texts.
inline constexpr std::string_view kNotLoggedIn = "Not logged in";
inline constexpr std::string_view kUserGone = "User no longer exists";
inline constexpr std::string_view kResellerDisabled = "Reseller logins are disabled";
inline constexpr std::string_view kAccountSuspended = "Hosting account is suspended";
inline constexpr std::string_view kSetup2FARequired = "2fa_setup_required";
inline constexpr std::string_view kInsufficientPermissions = "Insufficient permissions";
inline constexpr std::string_view kReauthRequired = "reauth_required";

// Requires a live session: 401 "Not logged in" without one, 401 "User no longer exists" when its
// user is gone, 403 for reseller logins and for clients of an account that is not active, 403
// "2fa_setup_required" outside the set-up paths while the session must first enrol. Then sets
// userId, username, role, accountId, sessionId, realSessionId, elevatedUntil, totpEnabled and,
// while an administrator acts as a client, impersonatorId.
http::Handler Middleware(database::DB& db, Clock clock = systemClock());

// 403 "Insufficient permissions" unless the context's role is one of these: RequireRole({"client"}).
http::Handler RequireRole(std::vector<std::string> roles);

// 403 "reauth_required" unless the context's elevatedUntil lies strictly in the future.
http::Handler RequireFreshAuth(Clock clock = systemClock());

// True only when the hosting account's row exists and its status is exactly "active".
bool accountActive(database::DB& db, std::string_view accountID);

// The paths a session flagged for two-factor set-up may reach (one trailing "/" ignored).
bool allowedDuring2FASetup(std::string_view path);

}  // namespace korvel::auth
