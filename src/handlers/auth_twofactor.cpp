// Two-factor enrolment of the authentication area: set-up, enabling, removal and the
// administrators' skip at the first-login prompt. Each acts on the real user behind the request.
#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "auth/password.h"
#include "auth/session.h"
#include "handlers/auth.h"
#include "http/json.h"
#include "system/host_name.h"
#include "system/secretbox.h"
#include "system/totp.h"

namespace korvel::handlers {

Result<void> AuthHandler::Setup2FA(http::Context& ctx) {
  const database::UserRecord user = TRY(realUser(ctx));
  if (user.TOTPEnabled) return conflict("2FA is already enabled");
  auto secret = system::NewTOTPSecret();
  if (!secret) return internal("Failed to create secret");
  auto sealed = system::EncryptSecret(*secret);
  if (!sealed) return internal("Failed to store secret");
  // Without the pending secret stored, the code the user is about to scan could never be
  // activated: a failed write is answered as the failure it is.
  TRY_VOID(users_.SetPendingTOTP(user.ID, *sealed));
  const std::string uri = system::TOTPURI(*secret, user.Username + "@" + system::HostName(), kTOTPIssuer);
  nlohmann::json answer = {{"secret", *secret}, {"uri", uri}};
  if (auto qr = system::TOTPQRDataURL(uri)) answer["qr"] = *qr;
  ctx.json(200, answer);
  return {};
}

Result<void> AuthHandler::Enable2FA(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto [otp, password] =
      TRY(http::bindTexts<2>(ctx, {{{"otp", Required}, {"password", Optional}}}, "Code is required", kAuthBodyLimit));
  const database::UserRecord user = TRY(realUser(ctx));
  auto secret = system::DecryptSecret(user.TOTPPending);
  if (!secret || secret->empty()) return badInput("Start 2FA setup first");
  const auto step = system::VerifyTOTP(*secret, otp, clock_());
  if (!step) return unauthorized("Invalid code");
  // "Enabled" must never be answered for codes that were not stored.
  TRY_VOID(users_.EnableTOTP(user.ID, *step));
  const std::string sessionId(ctx.text(http::ctxkey::realSessionId));
  auth::Elevate(db_, sessionId, clock_);
  auth::DeleteUserSessions(db_, user.ID, sessionId);
  ctx.set(http::ctxkey::auditDetails, "2fa enabled");
  ctx.message("Two-factor authentication enabled");
  return {};
}

Result<void> AuthHandler::Disable2FA(http::Context& ctx) {
  using http::Optional;
  using http::Required;
  const auto [otp, password] = TRY(http::bindTexts<2>(ctx, {{{"otp", Required}, {"password", Optional}}},
                                                      "Password and code are required", kAuthBodyLimit));
  if (password.empty()) return badInput("Password and code are required");
  const database::UserRecord user = TRY(realUser(ctx));
  if (user.Role == "superadmin" && system::AdminRequires2FA(db_, cfg_)) {
    return forbidden(
        "2FA is required for administrators. Turn the requirement off in Settings \u2192 Panel access first.");
  }
  if (!auth::CheckPassword(user.PasswordHash, password) ||
      !system::checkTOTP(db_, user.ID, user.TOTPSecret, otp, user.TOTPLastCounter, clock_())) {
    return unauthorized("Password or code is incorrect");
  }
  TRY_VOID(users_.DisableTOTP(user.ID));
  ctx.message("Two-factor authentication disabled");
  return {};
}

Result<void> AuthHandler::Skip2FASetup(http::Context& ctx) {
  using http::Required;
  const auto [password] =
      TRY(http::bindTexts<1>(ctx, {{{"password", Required}}}, "Password is required", kAuthBodyLimit));
  const database::UserRecord user = TRY(realUser(ctx));
  if (user.Role != "superadmin") return forbidden("Only administrators can skip this");
  // The password answer would otherwise let a held session guess the password without limit.
  auto attempt = limiter_.Reserve(user.Username, ctx.clientIp());
  if (!attempt) return tooMany(std::string(kTooManyAttempts));
  audit::Event event = audit::FromContext(ctx);
  event.Action = "ADMIN_2FA_POLICY";
  event.TargetType = "setting";
  event.Details = "optional (skipped at first-login setup)";
  if (!auth::CheckPassword(user.PasswordHash, password)) {
    attempt->Fail();
    event.Result = "failed (password)";
    audit::Record(db_, std::move(event));
    return unauthorized("Password is incorrect");
  }
  if (!system::setAdmin2FARequirement(db_, false)) return internal("Failed to save the setting");
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  ctx.message("Two-factor login skipped. Turn it on any time from the Two-factor page.");
  return {};
}

}  // namespace korvel::handlers
