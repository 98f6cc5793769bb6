// The authentication area: password login with the login limiter and one-time codes, logout, the
// logged-in user, re-authentication, the user's own password change, administrators acting as a
// client, the audit-log listing, two-factor enrolment, and the first administrator at start-up.
//
// The record holds only references to objects that live as long as the process; every method may
// run at the same time from different request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/clock.h"
#include "auth/limiter.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "database/session_store.h"
#include "database/user_store.h"
#include "http/context.h"

namespace korvel::handlers {

// Name of the file in the data directory that holds the seeded administrator's password.
inline constexpr std::string_view kInitialPasswordFile = "initial_admin_password";
// Issuer shown by authenticator apps.
inline constexpr std::string_view kTOTPIssuer = "Korvel";
// Request bodies of this area are a few short texts; anything larger is refused unread.
inline constexpr std::uint64_t kAuthBodyLimit = 64ULL * 1024;
// The answer of a limiter refusal outside the login form.
inline constexpr std::string_view kTooManyAttempts = "Too many failed attempts";
// Cookie lifetime in seconds (12 hours, the session's own lifetime).
inline constexpr int kCookieMaxAge = 43200;

struct RouteGroups;
struct Deps;
// POST /api/auth/..., GET /api/admin/audit, POST /api/admin/accounts/:id/impersonate.
void registerAuthRoutes(RouteGroups& groups, Deps& deps);

class AuthHandler {
 public:
  AuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter,
              auth::Clock clock = auth::systemClock());

  // POST /api/auth/login
  Result<void> Login(http::Context& ctx);
  // POST /api/auth/logout
  Result<void> Logout(http::Context& ctx);
  // GET /api/auth/me
  Result<void> Me(http::Context& ctx);
  // POST /api/auth/reauth
  Result<void> Reauth(http::Context& ctx);
  // PUT /api/auth/password
  Result<void> ChangePassword(http::Context& ctx);
  // POST /api/admin/accounts/:id/impersonate
  Result<void> Impersonate(http::Context& ctx);
  // POST /api/auth/stop-impersonation
  Result<void> StopImpersonation(http::Context& ctx);
  // GET /api/admin/audit
  Result<void> AuditLog(http::Context& ctx);

  // POST /api/auth/2fa/setup, enable, disable, skip. They act on the real user behind the
  // request: while an administrator acts as a client, on the administrator.
  Result<void> Setup2FA(http::Context& ctx);
  Result<void> Enable2FA(http::Context& ctx);
  Result<void> Disable2FA(http::Context& ctx);
  Result<void> Skip2FASetup(http::Context& ctx);

  // Creates the user "admin" with a random password when no administrator exists, writes the
  // password to <data dir>/initial_admin_password (0600) and says where on standard output.
  Result<void> Seed();

 private:
  void setCookie(http::Context& ctx, std::string_view name, std::string_view value, int maxAge) const;
  bool secureCookies(const http::Context& ctx) const;
  void auditLogin(const http::Context& ctx, std::string_view userId, std::string_view username,
                  std::string_view result);
  // The user of the login session behind the request (the administrator while impersonating).
  Result<database::UserRecord> realUser(const http::Context& ctx);

  database::DB& db_;
  const config::Config& cfg_;
  auth::LoginLimiter& limiter_;
  auth::Clock clock_;
  database::UserStore users_;
  database::SessionStore sessions_;
};

std::unique_ptr<AuthHandler> NewAuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter);

// Writes the password and a line break to the file, replacing what it held. The file is opened
// without following a symbolic link and made 0600 before a byte is written, also when it already
// existed with a looser mode; anything but a regular file is refused.
Result<void> writeInitialPassword(const std::string& path, std::string_view password);

}  // namespace korvel::handlers
