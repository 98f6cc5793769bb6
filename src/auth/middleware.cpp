/*
 * Builds the request handlers that decide whom a request speaks for and what that identity may
 * reach. The handler from Middleware resolves the session cookie to a session and a user, turns
 * away logins that may not go on, swaps in a client identity during impersonation and publishes
 * the outcome in the context. The handlers from RequireRole and RequireFreshAuth look only at
 * those context values, so they have to run after it.
 */
#include "auth/middleware.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "auth/session.h"
#include "database/account_store.h"

namespace korvel::auth {
namespace {

// The session and user whose values get published. impersonatorId is the administrator's user ID,
// and stays empty when the user acts as themselves.
struct Identity {
  Session session;
  User user;
  std::string impersonatorId;
};

// The client session an administrator acts through, when the impersonation cookie names a live
// session started from this very login session and belonging to a client. Any doubt: none.
std::optional<Identity> impersonation(database::DB& db, const http::Request& request, const Session& real,
                                      const User& admin, const Clock& clock) {
  if (admin.Role != "superadmin") return std::nullopt;
  const std::string token = request.cookie(kImpersonateCookie).value_or("");
  if (token.empty()) return std::nullopt;
  auto session = LookupSession(db, token, clock);
  // The row names the administrator's session, not the user, so an impersonation begun under one
  // login does not carry over to a later login of the same administrator.
  if (!session || session->ImpersonatorID != real.ID) return std::nullopt;
  auto client = LoadUser(db, session->UserID);
  if (!client || client->Role != "client") return std::nullopt;
  // Fresh authentication belongs to the administrator who re-authenticated.
  session->ElevatedUntil = real.ElevatedUntil;
  return Identity{.session = std::move(*session), .user = std::move(*client), .impersonatorId = admin.ID};
}

}  // namespace

http::Handler Middleware(database::DB& db, Clock clock) {
  // The handler keeps a reference to db, which must outlive it, but owns its clock.
  return [&db, clock = std::move(clock)](http::Context& ctx) {
    // A missing cookie becomes an empty token, which LookupSession refuses before it reads the
    // database.
    auto real = LookupSession(db, ctx.request().cookie(kSessionCookie).value_or(""), clock);
    if (!real) {
      ctx.abortWithError(401, kNotLoggedIn);
      return;
    }
    auto user = LoadUser(db, real->UserID);
    if (!user) {
      DeleteSession(db, real->ID);
      ctx.abortWithError(401, kUserGone);
      return;
    }
    if (user->Role == "reseller") {
      DeleteSession(db, real->ID);
      ctx.abortWithError(403, kResellerDisabled);
      return;
    }
    // Unlike the reseller refusal, this one keeps the session row, so the same cookie works again
    // if the account becomes active before the session expires.
    if (user->Role == "client" && !accountActive(db, user->AccountID)) {
      ctx.abortWithError(403, kAccountSuspended);
      return;
    }

    auto acting = impersonation(db, ctx.request(), *real, *user, clock);
    if (!acting) acting = Identity{.session = *real, .user = *user, .impersonatorId = {}};

    // Read from the real session, so acting as a client does not lift the administrator's own
    // set-up restriction.
    if (real->Setup2FA && !allowedDuring2FASetup(ctx.request().path)) {
      ctx.abortWithError(403, kSetup2FARequired);
      return;
    }

    ctx.set(http::ctxkey::userId, acting->user.ID);
    ctx.set(http::ctxkey::username, acting->user.Username);
    ctx.set(http::ctxkey::role, acting->user.Role);
    ctx.set(http::ctxkey::accountId, acting->user.AccountID);
    ctx.set(http::ctxkey::sessionId, acting->session.ID);
    ctx.set(http::ctxkey::realSessionId, real->ID);
    ctx.set(http::ctxkey::elevatedUntil, acting->session.ElevatedUntil);
    ctx.set(http::ctxkey::totpEnabled, acting->user.TOTPEnabled);
    // The key exists only during impersonation; erasing it keeps an earlier value from showing
    // through.
    if (acting->impersonatorId.empty()) {
      ctx.erase(http::ctxkey::impersonatorId);
    } else {
      ctx.set(http::ctxkey::impersonatorId, acting->impersonatorId);
    }
  };
}

http::Handler RequireRole(std::vector<std::string> roles) {
  return [roles = std::move(roles)](http::Context& ctx) {
    const std::string_view role = ctx.text(http::ctxkey::role);
    if (std::ranges::find(roles, role) == roles.end()) ctx.abortWithError(403, kInsufficientPermissions);
  };
}

http::Handler RequireFreshAuth(Clock clock) {
  return [clock = std::move(clock)](http::Context& ctx) {
    const auto until = ctx.getTime(http::ctxkey::elevatedUntil);
    // An end equal to the current time already counts as over.
    if (!until || !(clock() < *until)) ctx.abortWithError(403, kReauthRequired);
  };
}

bool accountActive(database::DB& db, std::string_view accountID) {
  if (accountID.empty()) return false;
  auto status = database::AccountStore(db).Status(accountID);
  return status && *status == "active";
}

bool allowedDuring2FASetup(std::string_view path) {
  // "/api/auth/me/" matches the list, "/api/auth/me//" does not.
  if (path.ends_with('/')) path.remove_suffix(1);
  static constexpr std::array<std::string_view, 5> kAllowed = {
      "/api/auth/me", "/api/auth/logout", "/api/auth/2fa/skip", "/api/auth/2fa/setup", "/api/auth/2fa/enable",
  };
  return std::ranges::find(kAllowed, path) != kAllowed.end();
}

}  // namespace korvel::auth
