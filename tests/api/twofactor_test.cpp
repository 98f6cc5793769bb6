// Two-factor codes through the real executable, checked with independent tools: the enrolment QR
// image is read by zbarimg and codes are computed by oathtool. Also the administrator policy and
// the skip at the first-login prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "common/base64.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "system/secretbox.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::jsonOf;
using ::testing::MatchesRegex;
using testing::PanelProcess;
using ::testing::StartsWith;

// The password of the users that the policy test inserts directly into the database; the seeded
// administrator has a different one.
constexpr const char* kPassword = "correct-horse-battery";

PanelProcess::Options policy(bool requireAdmin2FA) { return PanelProcess::Options::withAdmin2FA(requireAdmin2FA); }

// What zbarimg reads from a "data:image/png;base64,..." image.
std::string readQR(const std::string& dataUrl, const fs::path& dir) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  // Failures come back as text in angle brackets, so the comparison with the expected URI fails
  // and shows the reason.
  if (!dataUrl.starts_with(kPrefix)) return "<not a PNG data URL>";
  auto png = text::decodeBase64(std::string_view(dataUrl).substr(kPrefix.size()));
  if (!png) return "<bad base64>";
  // The stream that writes this file is a temporary, flushed and closed at the end of its
  // statement, so zbarimg finds the complete image.
  const fs::path file = dir / "qr.png";
  { std::ofstream(file, std::ios::binary) << *png; }
  // --raw prints the decoded text without the symbol type in front, which allows an exact
  // comparison with the URI.
  FILE* pipe = ::popen(("zbarimg --raw -q " + file.string()).c_str(), "r");
  if (pipe == nullptr) return "<zbarimg did not run>";
  // fgets returns at most 511 characters at a time, so a longer line is joined from pieces. The
  // line feed that zbarimg adds at the end is removed afterwards.
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lets the next code test accept any step again, so that one test can use several codes without
// waiting for the clock; the replay guard itself is tested with the counter left alone.
void forgetUsedCodes(const PanelProcess& panel) {
  auto db = testing::openPanelDb(panel);
  // There is no WHERE clause, so this resets every user. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  ASSERT_TRUE(db->exec("UPDATE users SET totp_last_counter = 0"));
}

std::string otpBody(const std::string& otp, const std::string& password = {}) {
  nlohmann::json body = {{"otp", otp}};
  // Without a password the key is left out altogether, not sent as an empty string.
  if (!password.empty()) body["password"] = password;
  return body.dump();
}

TEST(TwoFactorApiTest, EnrolLogInWithCodesAndRemoveThem) {
  PanelProcess panel(policy(false));
  const std::string password = testing::initialAdminPassword(panel);
  ApiClient admin = testing::loginAdmin(panel);

  // No setup has been requested yet, so there is no secret to check a code against and the answer
  // is 400, not the 401 of a wrong code.
  HttpReply early = admin.post("/api/auth/2fa/enable", otpBody("123456"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(errorOf(early), "Start 2FA setup first");

  // A first enrolment that is never finished: its secret stops counting once replaced.
  const nlohmann::json abandoned = jsonOf(admin.post("/api/auth/2fa/setup"));
  // The second setup replaces the pending secret of the first. Both are kept, to show below that
  // codes from the first no longer work.
  const nlohmann::json setup = jsonOf(admin.post("/api/auth/2fa/setup"));
  const std::string secret = setup.value("secret", "");
  // 32 base32 characters carry 160 bits. The test stops on a mismatch because the later codes are
  // computed from this secret.
  ASSERT_THAT(secret, MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_NE(secret, abandoned.value("secret", ""));
  const std::string uri = setup.value("uri", "");
  EXPECT_THAT(uri, StartsWith("otpauth://totp/Korvel:admin@"));
  EXPECT_THAT(uri, HasSubstr("secret=" + secret));
  EXPECT_THAT(uri, HasSubstr("issuer=Korvel"));
  EXPECT_EQ(readQR(setup.value("qr", ""), panel.dir()), uri);
  auto db = testing::openPanelDb(panel);
  auto pending = db->queryRow("SELECT totp_pending FROM users WHERE username = 'admin'");
  // The outer value tells whether the query ran and the inner one whether it found a row.
  ASSERT_TRUE(pending && *pending);
  // A bare secret could not pass, since it holds neither lower-case letters nor colons.
  EXPECT_THAT((*pending)->text(0), StartsWith("enc:v1:")) << "stored sealed";

  struct EnableCase {
    std::string code;
    int status;
    std::string text;
  };
  // The order matters: both refusals must leave the pending secret in place for the last row,
  // which turns codes on. "12345" is one digit short.
  const EnableCase enables[] = {
      {testing::totpCode(abandoned.value("secret", "")), 401, "Invalid code"},
      {"12345", 401, "Invalid code"},
      {testing::totpCode(secret), 200, "Two-factor authentication enabled"},
  };
  for (const EnableCase& c : enables) {
    SCOPED_TRACE(c.code);
    HttpReply reply = admin.post("/api/auth/2fa/enable", otpBody(c.code));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(jsonOf(reply).value(c.status == 200 ? "message" : "error", ""), c.text);
  }
  // Enabling has used this code up; the login table sends it again and expects a refusal.
  const std::string enrolmentCode = enables[2].code;
  EXPECT_EQ(testing::auditRows(*db, "POST /api/auth/2fa/enable").back().details,
            "result=ok user=admin impersonator= 2fa enabled");
  EXPECT_EQ(jsonOf(admin.get("/api/auth/me"))["twoFactorEnabled"], true);
  // A new setup is refused once codes are on, so an open session cannot swap the secret without
  // first disabling it.
  HttpReply again = admin.post("/api/auth/2fa/setup");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "2FA is already enabled");

  // Logging in now takes a code, and each code only once.
  struct LoginCase {
    std::string code;
    int status;
    std::string error;
  };
  // Computed for 30 seconds ahead, the next time step. If enabling used step N, a code for N is
  // spent, while the one for N+1 is still unused and the panel already accepts it, so the test
  // need not wait.
  const std::string nextCode = testing::totpCode(secret, std::chrono::seconds(30));
  // The rows build on each other: no code, the spent code, a fresh code that logs in, and the same
  // code once more, now refused.
  const LoginCase logins[] = {
      {"", 401, "Enter your 2FA code"},
      {enrolmentCode, 401, "Invalid 2FA code"},
      {nextCode, 200, ""},
      {nextCode, 401, "Invalid 2FA code"},
  };
  for (const LoginCase& c : logins) {
    SCOPED_TRACE(c.code);
    // A new client for each row, so no session carries over and the administrator's own session
    // stays untouched.
    HttpReply reply = ApiClient(panel.port()).login("admin", password, c.code);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(errorOf(reply), c.error);
      // The flag is set for a wrong code as well as for a missing one, so a login form can keep
      // its code field open.
      EXPECT_EQ(jsonOf(reply)["otpRequired"], true);
    } else {
      EXPECT_EQ(jsonOf(reply)["user"]["twoFactorEnabled"], true);
    }
  }

  // Re-authentication wants the code as well.
  HttpReply noCode = admin.post("/api/auth/reauth", nlohmann::json{{"password", password}}.dump());
  EXPECT_EQ(noCode.status, 401);
  // The message does not say which of the two was wrong; here the password was right.
  EXPECT_EQ(errorOf(noCode), "Password or 2FA code is incorrect");
  EXPECT_EQ(jsonOf(noCode)["otpRequired"], true);
  // The login above used a code from the next time step, so the code for the current time would
  // count as older than the last one used.
  forgetUsedCodes(panel);
  EXPECT_EQ(admin.post("/api/auth/reauth", otpBody(testing::totpCode(secret), password)).status, 200);

  // Under the policy an administrator cannot remove codes; without it, password and code do.
  ASSERT_EQ(admin.post("/api/admin/security/2fa-policy", R"({"requireAdmin2FA":true})").status, 200);
  // The re-authentication spent the current code. With the counter reset, the refusal below comes
  // from the policy and not from a used code.
  forgetUsedCodes(panel);
  HttpReply required = admin.post("/api/auth/2fa/disable", otpBody(testing::totpCode(secret), password));
  EXPECT_EQ(required.status, 403);
  EXPECT_EQ(errorOf(required),
            "2FA is required for administrators. Turn the requirement off in Settings \u2192 Panel access first.");
  ASSERT_EQ(admin.post("/api/admin/security/2fa-policy", R"({"requireAdmin2FA":false})").status, 200);

  struct DisableCase {
    std::string body;
    int status;
    std::string text;
  };
  // The counter is not reset again, so within one 30 second step the last row sends the same code
  // as the policy refusal and the first row. It succeeds only if neither of those spent it.
  // "000000x" is not all digits, so it cannot match by luck.
  const DisableCase disables[] = {
      {otpBody(testing::totpCode(secret), "wrong-password-123"), 401, "Password or code is incorrect"},
      {otpBody("000000x", password), 401, "Password or code is incorrect"},
      {otpBody(testing::totpCode(secret), password), 200, "Two-factor authentication disabled"},
  };
  for (const DisableCase& c : disables) {
    SCOPED_TRACE(c.body);
    HttpReply reply = admin.post("/api/auth/2fa/disable", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(jsonOf(reply).value(c.status == 200 ? "message" : "error", ""), c.text);
  }
  EXPECT_EQ(jsonOf(admin.get("/api/auth/me"))["twoFactorEnabled"], false);
  // The password alone is enough again.
  EXPECT_EQ(ApiClient(panel.port()).login("admin", password).status, 200);
}

TEST(TwoFactorApiTest, PolicyRoutesAndTheFirstLoginSkip) {
  PanelProcess panel(policy(true));
  auto db = testing::openPanelDb(panel);
  // One hash serves both inserted users, since they share the password.
  const std::string hash = auth::HashPassword(kPassword).value();
  // The account goes in before the client user that belongs to it.
  testing::addAccount(*db, "acc-1", "active");
  testing::addUser(*db, "u-admin2", "admin2", "superadmin", hash);
  testing::addUser(*db, "u-client", "client1", "client", hash, "acc-1");

  ApiClient client(panel.port());
  ASSERT_EQ(client.login("client1", kPassword).status, 200);
  // The password is right, so the 403 comes from the user's role.
  HttpReply notAdmin = client.post("/api/auth/2fa/skip", nlohmann::json{{"password", kPassword}}.dump());
  EXPECT_EQ(notAdmin.status, 403);
  EXPECT_EQ(errorOf(notAdmin), "Only administrators can skip this");

  ApiClient admin(panel.port());
  HttpReply login = admin.login("admin2", kPassword);
  // The policy does not block the login itself: the session opens, but is marked as waiting for
  // setup.
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(jsonOf(login)["user"]["twoFactorSetupRequired"], true);
  const nlohmann::json me = jsonOf(admin.get("/api/auth/me"));
  EXPECT_EQ(me["twoFactorSetupRequired"], true);
  EXPECT_EQ(me["twoFactorRequired"], true);
  // The waiting session may ask who it is, but this administrator route refuses it until codes are
  // set up or the step is skipped.
  HttpReply held = admin.get("/api/admin/security/2fa-policy");
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(errorOf(held), "2fa_setup_required");

  HttpReply wrong = admin.post("/api/auth/2fa/skip", R"({"password":"wrong-password-123"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(errorOf(wrong), "Password is incorrect");
  HttpReply skipped = admin.post("/api/auth/2fa/skip", nlohmann::json{{"password", kPassword}}.dump());
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(jsonOf(skipped)["message"], "Two-factor login skipped. Turn it on any time from the Two-factor page.");
  // The refused and the accepted attempt each leave a row, oldest first, while the client's
  // attempt leaves none under this action. The count is asserted because both rows are indexed
  // below.
  const std::vector<testing::AuditRow> skips = testing::auditRows(*db, "ADMIN_2FA_POLICY");
  ASSERT_EQ(skips.size(), 2U);
  EXPECT_EQ(skips[0].details,
            "result=failed (password) user=admin2 impersonator= optional (skipped at first-login setup)");
  EXPECT_EQ(skips[1].details, "result=ok user=admin2 impersonator= optional (skipped at first-login setup)");
  EXPECT_EQ(skips[1].targetType, "setting");
  EXPECT_EQ(skips[1].userId, "u-admin2");

  // The skip turned the policy off and released the held session.
  HttpReply policyNow = admin.get("/api/admin/security/2fa-policy");
  // The same client got 403 from this route before the skip and has not logged in again.
  EXPECT_EQ(policyNow.status, 200);
  EXPECT_EQ(policyNow.body, R"({"requireAdmin2FA":false})");

  struct PolicyCase {
    const char* body;
    const char* answer;
    const char* details;
  };
  // The skip left the policy off, so on, off and on are three real changes. The last row leaves it
  // on, which the limiter steps below need.
  const PolicyCase changes[] = {
      {R"({"requireAdmin2FA":true})", R"({"requireAdmin2FA":true})", "result=ok user=admin2 impersonator= required"},
      {R"({"requireAdmin2FA":false})", R"({"requireAdmin2FA":false})", "result=ok user=admin2 impersonator= optional"},
      {R"({"requireAdmin2FA":true})", R"({"requireAdmin2FA":true})", "result=ok user=admin2 impersonator= required"},
  };
  for (const PolicyCase& c : changes) {
    SCOPED_TRACE(c.body);
    HttpReply reply = admin.post("/api/admin/security/2fa-policy", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
    // Read back with a separate request, so the answer of the change is not taken as proof that it
    // was stored.
    EXPECT_EQ(admin.get("/api/admin/security/2fa-policy").body, c.answer);
    EXPECT_EQ(testing::auditRows(*db, "ADMIN_2FA_POLICY").back().details, c.details);
  }
  // Each of the three changes is also recorded under its route. The skip is not, as it went
  // through another one.
  EXPECT_EQ(testing::auditRows(*db, "POST /api/admin/security/2fa-policy").size(), 3U);
  // Turning the policy on leaves open sessions usable.
  EXPECT_EQ(admin.get("/api/admin/audit").status, 200);
  // Clients do not reach the policy.
  EXPECT_EQ(client.get("/api/admin/security/2fa-policy").status, 403);

  // The skip's password answer obeys the login limiter like the login itself.
  ApiClient seeded(panel.port());
  // The failures go to the seeded administrator, a different user from admin2, whose open session
  // is still needed at the end.
  const std::string password = testing::initialAdminPassword(panel);
  ASSERT_EQ(seeded.login("admin", password).status, 200);
  // This login came after the policy was turned on again, so its session is held, unlike that of
  // admin2.
  EXPECT_EQ(errorOf(seeded.get("/api/admin/audit")), "2fa_setup_required");
  // Five wrong passwords are still answered as wrong; the sixth request is the first to be
  // stopped.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seeded.post("/api/auth/2fa/skip", R"({"password":"wrong-password-123"})").status, 401);
  }
  // Sent with the right password, so 429 can only come from the limiter.
  HttpReply locked = seeded.post("/api/auth/2fa/skip", nlohmann::json{{"password", password}}.dump());
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(errorOf(locked), "Too many failed attempts");
  // Failures at the skip count against the login too: the right password is refused there as well.
  EXPECT_EQ(ApiClient(panel.port()).login("admin", password).status, 429);
  EXPECT_EQ(admin.get("/api/admin/security/2fa-policy").body, R"({"requireAdmin2FA":true})") << "nothing skipped";

  // Another administrator turning the policy off releases the held session.
  ASSERT_EQ(admin.post("/api/admin/security/2fa-policy", R"({"requireAdmin2FA":false})").status, 200);
  // The seeded session was opened before the lock and was never renewed. It works at once,
  // although a new login for this user was just refused.
  EXPECT_EQ(seeded.get("/api/admin/audit").status, 200);
}

}  // namespace
}  // namespace korvel
