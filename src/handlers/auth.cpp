/*
 * Handles the login life cycle: password and one-time code, session cookies, renewed confirmation,
 * impersonation, the audit listing and the first administrator. Two identities run through it. The
 * effective user is the one the request acts as, and the real session is the login behind it; they
 * differ while an administrator acts as a client. Methods that test a password reserve an attempt
 * with the shared limiter first and report a failure back to it. Sessions live in the database and
 * the browser holds their tokens, one cookie for the login and a second for the impersonation.
 */
#include "handlers/auth.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/session.h"
#include "common/escape.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/audit_store.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/key_file.h"
#include "system/safety.h"
#include "system/totp.h"

namespace korvel::handlers {
namespace {

// Used for an unknown name and for a wrong password alike, so the answer does not tell which names
// exist.
constexpr std::string_view kInvalidLogin = "Invalid username or password";
constexpr std::string_view kSeedEmail = "admin@localhost";
constexpr std::size_t kInitialPasswordLength = 24;
constexpr std::size_t kAuditListLimit = 500;

// The key a user name is looked up and rate-limited under.
std::string normalisedName(std::string_view name) { return text::asciiLower(text::trimUnicodeSpace(name)); }

// The members that describe a user in the login and "me" answers.
nlohmann::json describeUser(const database::UserRecord& user, bool setupRequired) {
  nlohmann::json answer = {
      {"id", user.ID},
      {"username", user.Username},
      {"email", user.Email},
      {"role", user.Role},
      {"twoFactorEnabled", user.TOTPEnabled},
      {"twoFactorSetupRequired", setupRequired},
  };
  // Left out when the user has no account. An empty text would still get in here; Me removes it
  // afterwards.
  if (user.AccountID) answer["accountId"] = *user.AccountID;
  return answer;
}

}  // namespace

AuthHandler::AuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter, auth::Clock clock)
    : db_(db), cfg_(cfg), limiter_(limiter), clock_(std::move(clock)), users_(db), sessions_(db) {}

std::unique_ptr<AuthHandler> NewAuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter) {
  return std::make_unique<AuthHandler>(db, cfg, limiter);
}

void registerAuthRoutes(RouteGroups& g, Deps& deps) {
  AuthHandler& a = *deps.auth;
  // Impersonation is the one route of this area that asks for it.
  const http::Handler fresh = auth::RequireFreshAuth();

  g.api.post("/auth/login", route(a, &AuthHandler::Login));

  g.session.get("/auth/me", route(a, &AuthHandler::Me));
  g.session.post("/auth/logout", route(a, &AuthHandler::Logout));
  g.session.post("/auth/reauth", route(a, &AuthHandler::Reauth));
  g.session.post("/auth/2fa/setup", route(a, &AuthHandler::Setup2FA));
  g.session.post("/auth/2fa/enable", route(a, &AuthHandler::Enable2FA));
  g.session.post("/auth/2fa/disable", route(a, &AuthHandler::Disable2FA));
  g.session.post("/auth/2fa/skip", route(a, &AuthHandler::Skip2FASetup));
  g.session.put("/auth/password", route(a, &AuthHandler::ChangePassword));
  g.session.post("/auth/stop-impersonation", route(a, &AuthHandler::StopImpersonation));

  g.admin.get("/audit", route(a, &AuthHandler::AuditLog));
  g.admin.post("/accounts/:id/impersonate", {fresh}, route(a, &AuthHandler::Impersonate));
}

// ---- helpers ----

bool AuthHandler::secureCookies(const http::Context& ctx) const {
  const http::Request& request = ctx.request();
  // The header only narrows where the browser sends the cookie, so it is honoured from any peer:
  // behind a local TLS proxy the panel sees plain HTTP from 127.0.0.1.
  return cfg_.TLS() || request.tls || request.header("X-Forwarded-Proto") == "https";
}

void AuthHandler::setCookie(http::Context& ctx, std::string_view name, std::string_view value, int maxAge) const {
  // A lifetime of zero or less deletes the cookie: with maxAge -1 the value is emptied whatever
  // was passed, and the header reads "name=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict". Path
  // stays the same in both cases, because a browser replaces a cookie only when name, domain and
  // path match.
  std::string cookie = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", name,
                                   maxAge > 0 ? value : std::string_view(), maxAge > 0 ? maxAge : 0);
  if (secureCookies(ctx)) cookie += "; Secure";
  // Added and not set, since login and logout each send two cookies in one answer.
  ctx.response().headers.add("Set-Cookie", std::move(cookie));
}

void AuthHandler::auditLogin(const http::Context& ctx, std::string_view userId, std::string_view username,
                             std::string_view result) {
  audit::Event event;
  event.UserID = std::string(userId);
  event.Username = std::string(username);
  event.IP = ctx.clientIp();
  event.Action = "LOGIN";
  event.Result = std::string(result);
  audit::Record(db_, std::move(event));
}

Result<database::UserRecord> AuthHandler::realUser(const http::Context& ctx) {
  // Goes from the real session to its user and not through the effective user id, which names the
  // client during an impersonation. The session or the user may have been deleted since the
  // request was admitted, so both lookups can come back empty.
  const auto session = TRY(sessions_.FindByID(ctx.text(http::ctxkey::realSessionId)));
  if (!session) return unauthorized("Session not found");
  auto user = TRY(users_.FindByID(session->UserID));
  if (!user) return notFound("User not found");
  return std::move(*user);
}

// ---- login and logout ----

Result<void> AuthHandler::Login(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto [givenName, password, otp] =
      TRY(http::bindTexts<3>(ctx, {{{"username", Required}, {"password", Required}, {"otp", Optional}}},
                             "Username and password are required", kAuthBodyLimit));
  const std::string ip = ctx.clientIp();
  const std::string name = normalisedName(givenName);

  // Reserved before the user lookup and the costly hash, so a locked-out caller causes neither.
  // The key is the normalised name with the client's address: "  Admin " and "admin" count as one
  // name.
  auto attempt = limiter_.Reserve(name, ip);
  if (!attempt) {
    auditLogin(ctx, "", name, "blocked (rate limit)");
    return tooMany(auth::lockoutMessage(attempt.error().remaining));
  }

  const std::optional<database::UserRecord> found = TRY(users_.FindByUsername(name));
  if (!found) {
    // Spends the work of a password check although there is no hash to compare, so that the
    // response time does not give away unknown names.
    auth::BurnPasswordCheck(password);
    attempt->Fail();
    auditLogin(ctx, "", name, "failed (unknown user)");
    return unauthorized(std::string(kInvalidLogin));
  }
  const database::UserRecord& user = *found;

  if (!auth::CheckPassword(user.PasswordHash, password)) {
    attempt->Fail();
    auditLogin(ctx, user.ID, user.Username, "failed (password)");
    return unauthorized(std::string(kInvalidLogin));
  }
  // Role and account status are looked at only after the password matched; a stranger gets the
  // general login error and learns nothing about the account. These refusals do not count as
  // failed attempts.
  if (user.Role == "reseller") {
    auditLogin(ctx, user.ID, user.Username, "refused (reseller disabled)");
    return forbidden(std::string(auth::kResellerDisabled));
  }
  if (user.Role == "client") {
    // A missing account row yields an empty status, which is not "active" and so refuses the
    // login. For a status of "suspended" the audit entry reads "refused (account suspended)".
    const std::string status = TRY(database::AccountStore(db_).Status(user.AccountID.value_or(""))).value_or("");
    if (status != "active") {
      auditLogin(ctx, user.ID, user.Username, "refused (account " + status + ")");
      return forbidden(std::string(auth::kAccountSuspended));
    }
  }
  if (user.TOTPEnabled) {
    // The first half of a two-step login: the password was right and the form must now ask for the
    // code. No failure is recorded, otherwise each login with 2FA would begin with one.
    if (text::trimUnicodeSpace(otp).empty()) {
      ctx.json(401, nlohmann::json{{"error", "Enter your 2FA code"}, {"otpRequired", true}});
      return {};
    }
    if (!system::checkTOTP(db_, user.ID, user.TOTPSecret, otp, user.TOTPLastCounter, clock_())) {
      // A wrong code counts like a wrong password, so knowing the password does not allow
      // unlimited guesses at the code.
      attempt->Fail();
      auditLogin(ctx, user.ID, user.Username, "failed (2fa)");
      ctx.json(401, nlohmann::json{{"error", "Invalid 2FA code"}, {"otpRequired", true}});
      return {};
    }
  }
  // Reported only after each required factor has passed; a right password alone must not clear
  // earlier failures.
  attempt->Success();

  // True for an administrator without 2FA while the panel demands it. The flag is stored in the
  // session, where Me reads it again.
  const bool setupRequired = user.Role == "superadmin" && !user.TOTPEnabled && system::AdminRequires2FA(db_, cfg_);
  const auth::TimePoint now = clock_();
  // The session starts out elevated until now + kElevation, because the password has just been
  // given. The argument before the setup flag is the impersonating session, which a normal login
  // does not have.
  auto session = auth::CreateSession(db_, user.ID, ip, ctx.request().header("User-Agent").value_or(""), "",
                                     setupRequired, now + auth::kElevation, clock_);
  if (!session) return internal("Failed to create session");
  // The last-login time only informs the user; a failed write must not refuse the login.
  (void)users_.SetLastLogin(user.ID, now);
  setCookie(ctx, auth::kSessionCookie, session->token, kCookieMaxAge);
  // A cookie left from an earlier impersonation must not carry over into the new login.
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  auditLogin(ctx, user.ID, user.Username, "ok");
  ctx.json(200, nlohmann::json{{"user", describeUser(user, setupRequired)}});
  return {};
}

Result<void> AuthHandler::Logout(http::Context& ctx) {
  // Ends the login session itself, even when the request came in while acting as a client.
  auth::DeleteSession(db_, ctx.text(http::ctxkey::realSessionId));
  setCookie(ctx, auth::kSessionCookie, "", -1);
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  ctx.message("Logged out");
  return {};
}

Result<void> AuthHandler::Me(http::Context& ctx) {
  const auto found = TRY(users_.FindByID(ctx.text(http::ctxkey::userId)));
  if (!found) return notFound("User not found");
  const database::UserRecord& user = *found;
  // The user described is the effective one, but the setup flag comes from the real login session.
  // While impersonating, the answer therefore shows the client's data with the administrator's
  // flag.
  const auto realSession = TRY(sessions_.FindByID(ctx.text(http::ctxkey::realSessionId)));
  nlohmann::json answer = describeUser(user, realSession && realSession->Setup2FA);
  // Says whether the rule applies to this user at all; it stays true after enrolment, unlike
  // twoFactorSetupRequired.
  answer["twoFactorRequired"] = user.Role == "superadmin" && system::AdminRequires2FA(db_, cfg_);
  answer["impersonating"] = !ctx.text(http::ctxkey::impersonatorId).empty();
  if (const auto id = answer.find("accountId");
      id != answer.end() && (!id->is_string() || id->get_ref<const std::string&>().empty())) {
    answer.erase("accountId");
  }
  if (user.LastLogin) answer["lastLogin"] = audit::formatRFC3339(*user.LastLogin);
  ctx.json(200, answer);
  return {};
}

// ---- re-authentication and password change ----

Result<void> AuthHandler::Reauth(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto [password, otp] = TRY(
      http::bindTexts<2>(ctx, {{{"password", Required}, {"otp", Optional}}}, "Password is required", kAuthBodyLimit));
  const std::string sessionId(ctx.text(http::ctxkey::realSessionId));
  // An administrator acting as a client confirms with the administrator's own password, and the
  // real session is the one elevated below.
  const database::UserRecord user = TRY(realUser(ctx));
  const std::string ip = ctx.clientIp();
  auto attempt = limiter_.Reserve(user.Username, ip);
  if (!attempt) return tooMany(std::string(kTooManyAttempts));

  audit::Event event;
  event.UserID = user.ID;
  event.Username = user.Username;
  event.IP = ip;
  event.Action = "REAUTH";
  // The code is tested only after the password matched, so a wrong password spends no code.
  const bool accepted =
      auth::CheckPassword(user.PasswordHash, password) &&
      (!user.TOTPEnabled || system::checkTOTP(db_, user.ID, user.TOTPSecret, otp, user.TOTPLastCounter, clock_()));
  if (!accepted) {
    attempt->Fail();
    event.Result = "failed";
    audit::Record(db_, std::move(event));
    // One message covers both factors and does not say which was wrong. otpRequired tells the form
    // whether this user needs a code field.
    ctx.json(401, nlohmann::json{{"error", "Password or 2FA code is incorrect"}, {"otpRequired", user.TOTPEnabled}});
    return {};
  }
  // The end time is returned so that the browser can tell how long the confirmation holds.
  const auth::TimePoint until = auth::Elevate(db_, sessionId, clock_);
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.json(200, nlohmann::json{{"elevatedUntil", audit::formatRFC3339(until)}});
  return {};
}

Result<void> AuthHandler::ChangePassword(http::Context& ctx) {
  using http::Required;
  // The effective user would be the client here, whose current password the administrator is not
  // expected to know. The message points to the administrator's own way of changing it.
  if (!ctx.text(http::ctxkey::impersonatorId).empty()) {
    return forbidden("Use Accounts \u2192 Change password while impersonating");
  }
  const auto [currentPassword, newPassword] =
      TRY(http::bindTexts<2>(ctx, {{{"currentPassword", Required}, {"newPassword", Required}}},
                             "Current and new password are required", kAuthBodyLimit));
  // Tested before an attempt is reserved, so a new password that breaks the policy costs the user
  // no attempt.
  if (std::string problem = auth::PasswordPolicy(newPassword); !problem.empty()) return badInput(std::move(problem));
  const std::string userId(ctx.text(http::ctxkey::userId));
  const auto user = TRY(users_.FindByID(userId));
  if (!user) return notFound("User not found");
  // A stolen session must not become an unlimited password guesser: the same lock as the login.
  auto attempt = limiter_.Reserve(user->Username, ctx.clientIp());
  if (!attempt) return tooMany(std::string(kTooManyAttempts));
  if (!auth::CheckPassword(user->PasswordHash, currentPassword)) {
    attempt->Fail();
    return unauthorized("Current password is incorrect");
  }
  auto hash = auth::HashPassword(newPassword);
  if (!hash) return internal("Failed to hash password");
  if (!users_.SetPasswordHash(userId, *hash, clock_())) return internal("Failed to update password");
  // Reached only once the new hash is stored; a failed write leaves the existing sessions as they
  // were.
  auth::DeleteUserSessions(db_, userId, ctx.text(http::ctxkey::sessionId));
  ctx.message("Password updated successfully");
  return {};
}

// ---- impersonation ----

Result<void> AuthHandler::Impersonate(http::Context& ctx) {
  const std::string accountId(ctx.param("id"));
  const auto client = TRY(users_.FindAccountClient(accountId));
  if (!client) return notFound("No client user found for this account");
  // Opens a session for the client that records the administrator's session id, not the user id,
  // as its origin; StopImpersonation compares against that value. The default time point in place
  // of now + kElevation gives it no elevation of its own.
  auto session = auth::CreateSession(db_, client->ID, ctx.clientIp(), ctx.request().header("User-Agent").value_or(""),
                                     ctx.text(http::ctxkey::realSessionId), false, auth::TimePoint{}, clock_);
  if (!session) return internal("Failed to start impersonation");
  // Goes into the second cookie, so the administrator's login cookie survives and takes effect
  // again when the impersonation ends.
  setCookie(ctx, auth::kImpersonateCookie, session->token, kCookieMaxAge);
  // Names the client in the request context under the audit key, as the path holds only the
  // account id.
  ctx.set(http::ctxkey::auditDetails, "impersonate " + client->Username);
  ctx.json(200, nlohmann::json{{"user",
                                {{"id", client->ID},
                                 {"username", client->Username},
                                 {"email", client->Email},
                                 {"role", "client"},
                                 {"accountId", accountId}}}});
  return {};
}

Result<void> AuthHandler::StopImpersonation(http::Context& ctx) {
  const std::string token = ctx.request().cookie(auth::kImpersonateCookie).value_or("");
  // Without a cookie, or with a token that belongs to another login, nothing is deleted. The
  // cookie is cleared and success is answered all the same, so repeating the call does no harm.
  if (!token.empty()) {
    // Only an impersonation begun from this very login session may be ended through it.
    auto session = auth::LookupSession(db_, token, clock_);
    if (session && session->ImpersonatorID == ctx.text(http::ctxkey::realSessionId)) {
      auth::DeleteSession(db_, session->ID);
    }
  }
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  ctx.message("Impersonation ended");
  return {};
}

// ---- audit log ----

Result<void> AuthHandler::AuditLog(http::Context& ctx) {
  auto entries = database::AuditStore(db_).ListRecent(kAuditListLimit);
  if (!entries) return internal("Failed to read audit log");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const database::AuditRecord& entry : *entries) {
    // Entries without a time are skipped because createdAt is always formatted; the list can thus
    // be shorter than the limit.
    if (!entry.CreatedAt) continue;
    list.push_back({
        {"id", entry.ID},
        {"userId", entry.UserID.value_or("")},
        {"action", entry.Action},
        {"targetType", entry.TargetType},
        {"targetId", entry.TargetID},
        {"details", entry.Details},
        {"ip", entry.IP},
        {"createdAt", audit::formatRFC3339(*entry.CreatedAt)},
    });
  }
  // Stored texts may hold bytes that are not valid UTF-8, on which a plain dump throws. The
  // replace handler puts U+FFFD in their place, so one bad entry cannot spoil the whole listing.
  ctx.response().setJsonText(200, list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return {};
}

// ---- the first administrator ----

Result<void> AuthHandler::Seed() {
  // One existing administrator, whatever the name, is enough to stop here, which makes the call
  // harmless at each later start.
  if (TRY(users_.CountByRole("superadmin")) > 0) return {};
  const std::string password = TRY(system::RandomPassword(kInitialPasswordLength));
  const std::string hash = TRY(auth::HashPassword(password));
  // The row receives only the hash; the readable password goes to the file written below.
  TRY_VOID(users_.Insert({.ID = database::newUUID(),
                          .Username = "admin",
                          .Email = std::string(kSeedEmail),
                          .PasswordHash = hash,
                          .Role = "superadmin",
                          .AccountID = std::nullopt}));
  const std::string path = config::dataDir() + "/" + std::string(kInitialPasswordFile);
  TRY_VOID(writeInitialPassword(path, password));
  // Prints the path and not the password, so the secret does not end up in collected service
  // output.
  log::stdoutLine(fmt::format(
      "Created user 'admin'. Initial password is in {} (root-only). Log in, enrol 2FA, change it, then delete that "
      "file.",
      path));
  return {};
}

Result<void> writeInitialPassword(const std::string& path, std::string_view password) {
  return system::overwritePrivateFile(path, std::string(password) + "\n");
}

}  // namespace korvel::handlers
