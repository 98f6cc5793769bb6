#include "handlers/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "audit/utf8.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/session.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/uuid.h"
#include "http/json.h"
#include "system/safety.h"
#include "system/secretbox.h"
#include "system/totp.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kInvalidLogin = "Invalid username or password";
constexpr std::string_view kTooManyAttempts = "Too many failed attempts";
constexpr std::string_view kSeedEmail = "admin@localhost";
constexpr std::size_t kInitialPasswordLength = 24;
constexpr int kAuditListLimit = 500;

// The key a user name is looked up and rate-limited under.
std::string normalisedName(std::string_view name) {
  std::string out(audit::trimUnicodeSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text members of a body, or nothing when the body is not a JSON object, a member has the
// wrong type or a required one is missing or empty. Callers answer each such case with one text.
template <std::size_t N>
std::optional<std::array<std::string, N>> bindTexts(
    const http::Context& ctx, const std::array<std::pair<std::string_view, http::Need>, N>& keys) {
  auto in = http::bindJson(ctx, kAuthBodyLimit);
  if (!in) return std::nullopt;
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = in->text(keys[i].first, keys[i].second);
    if (!value) return std::nullopt;
    out[i] = std::move(*value);
  }
  return out;
}

void answerWithOtpFlag(http::Context& ctx, int status, std::string_view message, bool otpRequired) {
  ctx.json(status, nlohmann::json{{"error", std::string(message)}, {"otpRequired", otpRequired}});
}

std::string hostName() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}

// The first row of a query; nothing when there is none or the query failed.
std::optional<database::Row> rowOf(Result<std::optional<database::Row>> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

AuthHandler::AuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter, auth::Clock clock)
    : db_(db),
      cfg_(cfg),
      limiter_(limiter),
      clock_(std::move(clock)),
      trustedProxies_(http::parseTrustedProxies(cfg.TrustedProxies)) {}

std::unique_ptr<AuthHandler> NewAuthHandler(database::DB& db, const config::Config& cfg, auth::LoginLimiter& limiter) {
  return std::make_unique<AuthHandler>(db, cfg, limiter);
}

// ---- helpers ----

bool AuthHandler::secureCookies(const http::Context& ctx) const {
  const http::Request& request = ctx.request();
  if (cfg_.TLS() || request.tls) return true;
  if (request.header("X-Forwarded-Proto") != "https") return false;
  // Only a proxy we were told to trust knows how the browser reached it.
  const auto peer = http::IpAddress::parse(request.peerAddress);
  return peer && http::isTrustedProxy(trustedProxies_, *peer);
}

void AuthHandler::setCookie(http::Context& ctx, std::string_view name, std::string_view value, int maxAge) const {
  std::string cookie = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", name,
                                   maxAge > 0 ? value : std::string_view(), maxAge > 0 ? maxAge : 0);
  if (secureCookies(ctx)) cookie += "; Secure";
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

std::string AuthHandler::realUserID(const http::Context& ctx) {
  auto row = rowOf(db_.queryRow("SELECT user_id FROM sessions WHERE id = ?", ctx.text(http::ctxkey::realSessionId)));
  if (!row) return {};
  return row->text(0);
}

// ---- login and logout ----

void AuthHandler::Login(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto body = bindTexts<3>(ctx, {{{"username", Required}, {"password", Required}, {"otp", Optional}}});
  if (!body) {
    ctx.error(400, "Username and password are required");
    return;
  }
  const auto& [givenName, password, otp] = *body;
  const std::string ip = ctx.clientIp();
  const std::string name = normalisedName(givenName);

  if (const auth::BlockState block = limiter_.Blocked(name, ip); block.locked) {
    auditLogin(ctx, "", name, "blocked (rate limit)");
    ctx.error(429, auth::lockoutMessage(block.remaining));
    return;
  }

  auto row = rowOf(db_.queryRow(
      "SELECT id, username, email, role, password_hash, account_id, totp_enabled, totp_secret, totp_last_counter "
      "FROM users WHERE username = ?",
      name));
  if (!row) {
    auth::BurnPasswordCheck(password);
    limiter_.Fail(name, ip);
    auditLogin(ctx, "", name, "failed (unknown user)");
    ctx.error(401, kInvalidLogin);
    return;
  }
  const database::Row& user = *row;
  const std::string userId = user.text(0);
  const std::string username = user.text(1);
  const std::string role = user.text(3);
  const std::optional<std::string> accountId = user.optText(5);
  const bool totpEnabled = user.int64(6) == 1;

  if (!auth::CheckPassword(user.text(4), password)) {
    limiter_.Fail(name, ip);
    auditLogin(ctx, userId, username, "failed (password)");
    ctx.error(401, kInvalidLogin);
    return;
  }
  if (role == "reseller") {
    auditLogin(ctx, userId, username, "refused (reseller disabled)");
    ctx.error(403, auth::kResellerDisabled);
    return;
  }
  if (role == "client") {
    std::string status;
    if (auto account = rowOf(db_.queryRow("SELECT status FROM accounts WHERE id = ?", accountId))) {
      status = account->text(0);
    }
    if (status != "active") {
      auditLogin(ctx, userId, username, "refused (account " + status + ")");
      ctx.error(403, auth::kAccountSuspended);
      return;
    }
  }
  if (totpEnabled) {
    if (audit::trimUnicodeSpace(otp).empty()) {
      answerWithOtpFlag(ctx, 401, "Enter your 2FA code", true);
      return;
    }
    if (!system::checkTOTP(db_, userId, user.text(7), otp, user.int64(8), clock_())) {
      limiter_.Fail(name, ip);
      auditLogin(ctx, userId, username, "failed (2fa)");
      answerWithOtpFlag(ctx, 401, "Invalid 2FA code", true);
      return;
    }
  }
  limiter_.Success(name);

  const bool setupRequired = role == "superadmin" && !totpEnabled && system::AdminRequires2FA(db_, cfg_);
  const auth::TimePoint now = clock_();
  auto session = auth::CreateSession(db_, userId, ip, ctx.request().header("User-Agent").value_or(""), "",
                                     setupRequired, now + auth::kElevation, clock_);
  if (!session) {
    ctx.error(500, "Failed to create session");
    return;
  }
  (void)db_.exec("UPDATE users SET last_login = ? WHERE id = ?", now, userId);
  setCookie(ctx, auth::kSessionCookie, session->token, kCookieMaxAge);
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  auditLogin(ctx, userId, username, "ok");

  nlohmann::json answer = {
      {"id", userId},
      {"username", username},
      {"email", user.text(2)},
      {"role", role},
      {"twoFactorEnabled", totpEnabled},
      {"twoFactorSetupRequired", setupRequired},
  };
  if (accountId) answer["accountId"] = *accountId;
  ctx.json(200, nlohmann::json{{"user", std::move(answer)}});
}

void AuthHandler::Logout(http::Context& ctx) {
  auth::DeleteSession(db_, ctx.text(http::ctxkey::realSessionId));
  setCookie(ctx, auth::kSessionCookie, "", -1);
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  ctx.message("Logged out");
}

void AuthHandler::Me(http::Context& ctx) {
  auto user = auth::LoadUser(db_, ctx.text(http::ctxkey::userId));
  if (!user) {
    ctx.error(404, "User not found");
    return;
  }
  bool setupRequired = false;
  if (auto row = rowOf(db_.queryRow("SELECT COALESCE(setup_2fa_required,0) FROM sessions WHERE id = ?",
                                    ctx.text(http::ctxkey::realSessionId)))) {
    setupRequired = row->int64(0) == 1;
  }
  nlohmann::json answer = {
      {"id", user->ID},
      {"username", user->Username},
      {"email", user->Email},
      {"role", user->Role},
      {"twoFactorEnabled", user->TOTPEnabled},
      {"twoFactorSetupRequired", setupRequired},
      {"twoFactorRequired", user->Role == "superadmin" && system::AdminRequires2FA(db_, cfg_)},
      {"impersonating", !ctx.text(http::ctxkey::impersonatorId).empty()},
  };
  if (!user->AccountID.empty()) answer["accountId"] = user->AccountID;
  if (auto row = rowOf(db_.queryRow("SELECT last_login FROM users WHERE id = ?", user->ID))) {
    if (auto lastLogin = row->time(0)) answer["lastLogin"] = audit::formatRFC3339(*lastLogin);
  }
  ctx.json(200, answer);
}

// ---- re-authentication and password change ----

void AuthHandler::Reauth(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto body = bindTexts<2>(ctx, {{{"password", Required}, {"otp", Optional}}});
  if (!body) {
    ctx.error(400, "Password is required");
    return;
  }
  const auto& [password, otp] = *body;
  const std::string sessionId(ctx.text(http::ctxkey::realSessionId));
  auto owner = rowOf(db_.queryRow("SELECT user_id FROM sessions WHERE id = ?", sessionId));
  if (!owner) {
    ctx.error(401, "Session not found");
    return;
  }
  const std::string userId = owner->text(0);
  std::string username;
  std::string hash;
  std::string secret;
  bool totpEnabled = false;
  std::int64_t lastCounter = 0;
  if (auto row = rowOf(db_.queryRow(
          "SELECT username, password_hash, totp_enabled, totp_secret, totp_last_counter FROM users WHERE id = ?",
          userId))) {
    username = row->text(0);
    hash = row->text(1);
    totpEnabled = row->int64(2) == 1;
    secret = row->text(3);
    lastCounter = row->int64(4);
  }
  const std::string ip = ctx.clientIp();
  if (limiter_.Blocked(username, ip).locked) {
    ctx.error(429, kTooManyAttempts);
    return;
  }

  audit::Event event;
  event.UserID = userId;
  event.Username = username;
  event.IP = ip;
  event.Action = "REAUTH";
  // The code is tested only after the password matched, so a wrong password spends no code.
  const bool accepted = auth::CheckPassword(hash, password) &&
                        (!totpEnabled || system::checkTOTP(db_, userId, secret, otp, lastCounter, clock_()));
  if (!accepted) {
    limiter_.Fail(username, ip);
    event.Result = "failed";
    audit::Record(db_, std::move(event));
    answerWithOtpFlag(ctx, 401, "Password or 2FA code is incorrect", totpEnabled);
    return;
  }
  const auth::TimePoint until = auth::Elevate(db_, sessionId, clock_);
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.json(200, nlohmann::json{{"elevatedUntil", audit::formatRFC3339(until)}});
}

void AuthHandler::ChangePassword(http::Context& ctx) {
  using http::Required;
  if (!ctx.text(http::ctxkey::impersonatorId).empty()) {
    ctx.error(403, "Use Accounts \u2192 Change password while impersonating");
    return;
  }
  const auto body = bindTexts<2>(ctx, {{{"currentPassword", Required}, {"newPassword", Required}}});
  if (!body) {
    ctx.error(400, "Current and new password are required");
    return;
  }
  const auto& [currentPassword, newPassword] = *body;
  if (std::string problem = auth::PasswordPolicy(newPassword); !problem.empty()) {
    ctx.error(400, problem);
    return;
  }
  const std::string userId(ctx.text(http::ctxkey::userId));
  auto row = rowOf(db_.queryRow("SELECT password_hash, username FROM users WHERE id = ?", userId));
  if (!row) {
    ctx.error(404, "User not found");
    return;
  }
  const std::string username = row->text(1);
  const std::string ip = ctx.clientIp();
  // A stolen session must not become an unlimited password guesser: the same lock as the login.
  if (limiter_.Blocked(username, ip).locked) {
    ctx.error(429, kTooManyAttempts);
    return;
  }
  if (!auth::CheckPassword(row->text(0), currentPassword)) {
    limiter_.Fail(username, ip);
    ctx.error(401, "Current password is incorrect");
    return;
  }
  auto hash = auth::HashPassword(newPassword);
  if (!hash) {
    ctx.error(500, "Failed to hash password");
    return;
  }
  if (!db_.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", *hash, clock_(), userId)) {
    ctx.error(500, "Failed to update password");
    return;
  }
  auth::DeleteUserSessions(db_, userId, ctx.text(http::ctxkey::sessionId));
  ctx.message("Password updated successfully");
}

// ---- impersonation ----

void AuthHandler::Impersonate(http::Context& ctx) {
  const std::string accountId(ctx.param("id"));
  auto row = rowOf(db_.queryRow(
      "SELECT id, username, email FROM users WHERE account_id = ? AND role = 'client' LIMIT 1", accountId));
  if (!row) {
    ctx.error(404, "No client user found for this account");
    return;
  }
  const database::Row& client = *row;
  auto session =
      auth::CreateSession(db_, client.text(0), ctx.clientIp(), ctx.request().header("User-Agent").value_or(""),
                          ctx.text(http::ctxkey::realSessionId), false, auth::TimePoint{}, clock_);
  if (!session) {
    ctx.error(500, "Failed to start impersonation");
    return;
  }
  setCookie(ctx, auth::kImpersonateCookie, session->token, kCookieMaxAge);
  ctx.set(http::ctxkey::auditDetails, "impersonate " + client.text(1));
  ctx.json(200, nlohmann::json{{"user",
                                {{"id", client.text(0)},
                                 {"username", client.text(1)},
                                 {"email", client.text(2)},
                                 {"role", "client"},
                                 {"accountId", accountId}}}});
}

void AuthHandler::StopImpersonation(http::Context& ctx) {
  const std::string token = ctx.request().cookie(auth::kImpersonateCookie).value_or("");
  if (!token.empty()) {
    // Only an impersonation begun from this very login session may be ended through it.
    auto session = auth::LookupSession(db_, token, clock_);
    if (session && session->ImpersonatorID == ctx.text(http::ctxkey::realSessionId)) {
      auth::DeleteSession(db_, session->ID);
    }
  }
  setCookie(ctx, auth::kImpersonateCookie, "", -1);
  ctx.message("Impersonation ended");
}

// ---- audit log ----

void AuthHandler::AuditLog(http::Context& ctx) {
  auto rows = db_.query(
      "SELECT id, COALESCE(user_id,''), COALESCE(action,''), COALESCE(target_type,''), COALESCE(target_id,''), "
      "COALESCE(details,''), COALESCE(ip_address,''), created_at FROM audit_logs ORDER BY created_at DESC LIMIT ?",
      kAuditListLimit);
  if (!rows) {
    ctx.error(500, "Failed to read audit log");
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const database::Row& row : *rows) {
    const auto createdAt = row.time(7);
    if (!createdAt) continue;
    list.push_back({
        {"id", row.text(0)},
        {"userId", row.text(1)},
        {"action", row.text(2)},
        {"targetType", row.text(3)},
        {"targetId", row.text(4)},
        {"details", row.text(5)},
        {"ip", row.text(6)},
        {"createdAt", audit::formatRFC3339(*createdAt)},
    });
  }
  ctx.response().setJsonText(200, list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// ---- two-factor enrolment ----

void AuthHandler::Setup2FA(http::Context& ctx) {
  const std::string userId = realUserID(ctx);
  std::string username;
  bool enabled = false;
  if (auto row = rowOf(db_.queryRow("SELECT username, totp_enabled FROM users WHERE id = ?", userId))) {
    username = row->text(0);
    enabled = row->int64(1) == 1;
  }
  if (enabled) {
    ctx.error(409, "2FA is already enabled");
    return;
  }
  auto secret = system::NewTOTPSecret();
  if (!secret) {
    ctx.error(500, "Failed to create secret");
    return;
  }
  auto sealed = system::EncryptSecret(*secret);
  if (!sealed) {
    ctx.error(500, "Failed to store secret");
    return;
  }
  (void)db_.exec("UPDATE users SET totp_pending = ? WHERE id = ?", *sealed, userId);
  const std::string uri = system::TOTPURI(*secret, username + "@" + hostName(), kTOTPIssuer);
  nlohmann::json answer = {{"secret", *secret}, {"uri", uri}};
  if (auto qr = system::TOTPQRDataURL(uri)) answer["qr"] = *qr;
  ctx.json(200, answer);
}

void AuthHandler::Enable2FA(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto body = bindTexts<2>(ctx, {{{"otp", Required}, {"password", Optional}}});
  if (!body) {
    ctx.error(400, "Code is required");
    return;
  }
  const std::string& otp = (*body)[0];
  const std::string userId = realUserID(ctx);
  std::string pending;
  if (auto row = rowOf(db_.queryRow("SELECT totp_pending FROM users WHERE id = ?", userId))) {
    pending = row->text(0);
  }
  auto secret = system::DecryptSecret(pending);
  if (!secret || secret->empty()) {
    ctx.error(400, "Start 2FA setup first");
    return;
  }
  const auto step = system::VerifyTOTP(*secret, otp, clock_());
  if (!step) {
    ctx.error(401, "Invalid code");
    return;
  }
  (void)db_.exec(
      "UPDATE users SET totp_secret = totp_pending, totp_pending = '', totp_enabled = 1, totp_last_counter = ? "
      "WHERE id = ?",
      *step, userId);
  const std::string sessionId(ctx.text(http::ctxkey::realSessionId));
  auth::Elevate(db_, sessionId, clock_);
  auth::DeleteUserSessions(db_, userId, sessionId);
  ctx.set(http::ctxkey::auditDetails, "2fa enabled");
  ctx.message("Two-factor authentication enabled");
}

void AuthHandler::Disable2FA(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto body = bindTexts<2>(ctx, {{{"otp", Required}, {"password", Optional}}});
  if (!body || (*body)[1].empty()) {
    ctx.error(400, "Password and code are required");
    return;
  }
  const auto& [otp, password] = *body;
  const std::string userId = realUserID(ctx);
  std::string role;
  std::string hash;
  std::string secret;
  std::int64_t lastCounter = 0;
  if (auto row = rowOf(
          db_.queryRow("SELECT role, password_hash, totp_secret, totp_last_counter FROM users WHERE id = ?", userId))) {
    role = row->text(0);
    hash = row->text(1);
    secret = row->text(2);
    lastCounter = row->int64(3);
  }
  if (role == "superadmin" && system::AdminRequires2FA(db_, cfg_)) {
    ctx.error(403,
              "2FA is required for administrators. Turn the requirement off in Settings \u2192 Panel access first.");
    return;
  }
  if (!auth::CheckPassword(hash, password) || !system::checkTOTP(db_, userId, secret, otp, lastCounter, clock_())) {
    ctx.error(401, "Password or code is incorrect");
    return;
  }
  (void)db_.exec("UPDATE users SET totp_enabled = 0, totp_secret = '', totp_pending = '' WHERE id = ?", userId);
  ctx.message("Two-factor authentication disabled");
}

void AuthHandler::Skip2FASetup(http::Context& ctx) {
  using http::Required;
  const auto body = bindTexts<1>(ctx, {{{"password", Required}}});
  if (!body) {
    ctx.error(400, "Password is required");
    return;
  }
  const std::string& password = (*body)[0];
  const std::string userId = realUserID(ctx);
  std::string role;
  std::string hash;
  std::string username;
  if (auto row = rowOf(db_.queryRow("SELECT role, password_hash, username FROM users WHERE id = ?", userId))) {
    role = row->text(0);
    hash = row->text(1);
    username = row->text(2);
  }
  if (role != "superadmin") {
    ctx.error(403, "Only administrators can skip this");
    return;
  }
  const std::string ip = ctx.clientIp();
  // The password answer would otherwise let a held session guess the password without limit.
  if (limiter_.Blocked(username, ip).locked) {
    ctx.error(429, kTooManyAttempts);
    return;
  }
  audit::Event event = audit::FromContext(ctx);
  event.Action = "ADMIN_2FA_POLICY";
  event.TargetType = "setting";
  event.Details = "optional (skipped at first-login setup)";
  if (!auth::CheckPassword(hash, password)) {
    limiter_.Fail(username, ip);
    event.Result = "failed (password)";
    audit::Record(db_, std::move(event));
    ctx.error(401, "Password is incorrect");
    return;
  }
  if (!system::setAdmin2FARequirement(db_, false)) {
    ctx.error(500, "Failed to save the setting");
    return;
  }
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.message("Two-factor login skipped. Turn it on any time from the Two-factor page.");
}

// ---- the first administrator ----

Result<void> AuthHandler::Seed() {
  if (auto row = rowOf(db_.queryRow("SELECT COUNT(*) FROM users WHERE role = 'superadmin'"));
      row && row->int64(0) > 0) {
    return {};
  }
  const std::string password = TRY(system::RandomPassword(kInitialPasswordLength));
  const std::string hash = TRY(auth::HashPassword(password));
  TRY(db_.exec("INSERT INTO users (id, username, email, password_hash, role) VALUES (?, ?, ?, ?, ?)",
               database::newUUID(), "admin", kSeedEmail, hash, "superadmin"));
  const std::string path = config::dataDir() + "/" + std::string(kInitialPasswordFile);
  TRY_VOID(writeInitialPassword(path, password));
  log::stdoutLine(fmt::format(
      "Created user 'admin'. Initial password is in {} (root-only). Log in, enrol 2FA, change it, then delete that "
      "file.",
      path));
  return {};
}

Result<void> writeInitialPassword(const std::string& path, std::string_view password) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling start-up; regular files ignore it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return internal("open " + path + ": " + errnoText(errno));
  auto fail = [&](std::string_view what) {
    const int saved = errno;
    ::close(fd);
    return internal(std::string(what) + " " + path + ": " + errnoText(saved));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return internal(path + " is not a regular file");
  }
  // Narrowed before the secret goes in, whatever mode an earlier file had.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (::ftruncate(fd, 0) != 0) return fail("truncate");
  std::string text(password);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return internal("close " + path + ": " + errnoText(errno));
  return {};
}

}  // namespace korvel::handlers
