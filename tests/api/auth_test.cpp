// The authentication API of the real executable: login outcomes with their audit entries and the
// rate limit, cookies, the session's own routes, impersonation, the audit listing, the seeded
// administrator and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/session.h"
#include "database/values.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::jsonOf;
using ::testing::MatchesRegex;
using testing::PanelProcess;
using ::testing::StartsWith;

// The tests talk to running panels over HTTP and compare three things: the reply, the cookies the
// client ends up with, and the session, user and audit rows in the database. Each test starts its
// own panel, so failed attempts, sessions and audit entries do not leak from one test into
// another, while inside a test they add up and fix the order of the steps. The tests also write to
// the open database themselves, to add people, to plant audit rows or to make a write fail. The
// last tests prepare a data directory first and watch what start-up does with it. This password
// belongs to the added people; the seeded administrator has a generated one.
constexpr const char* kPassword = "correct-horse-battery";
// The same text is stored for the user twofa and used to compute its codes, so the two must not
// drift apart.
constexpr const char* kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// With false, the seeded administrator can work without codes. The extra variables are passed on
// to the process, which is how tests set trusted proxies or a database path of their own.
PanelProcess::Options policy(bool requireAdmin2FA, std::vector<std::pair<std::string, std::string>> env = {}) {
  return PanelProcess::Options::withAdmin2FA(requireAdmin2FA, std::move(env));
}

// Bcrypt is slow on purpose, so the hash is computed on the first call and kept for the rest of
// the test program. The people added below all share it, and so all log in with kPassword.
const std::string& passwordHash() {
  static const std::string hash = auth::HashPassword(kPassword).value();
  return hash;
}

// Hosting accounts and users beside the seeded administrator:
// client1 (active account), client2 (suspended), client3 (no account row), reseller1, and
// twofa (administrator with codes).
void addPeople(database::DB& db) {
  testing::addAccount(db, "acc-active", "active");
  testing::addAccount(db, "acc-suspended", "suspended");
  const std::string& hash = passwordHash();
  testing::addUser(db, "u-client1", "client1", "client", hash, "acc-active");
  testing::addUser(db, "u-client2", "client2", "client", hash, "acc-suspended");
  // No account with the id acc-gone is added. The login therefore finds no status to report, which
  // is why its audit entry reads "refused (account )" with nothing after the word.
  testing::addUser(db, "u-client3", "client3", "client", hash, "acc-gone");
  testing::addUser(db, "u-reseller", "reseller1", "reseller", hash);
  // The secret as last argument is what makes this user need a code after the password; the users
  // above are added without one.
  testing::addUser(db, "u-twofa", "twofa", "superadmin", hash, "", kSecret);
}

std::int64_t sessionCount(database::DB& db) { return testing::countRows(db, "SELECT COUNT(*) FROM sessions"); }

// A code of the secret's window that is not the code of any step the server accepts now.
std::string wrongCode() {
  // A code lasts for a step of 30 seconds, so these are the codes of the previous, the current and
  // the next step.
  const std::vector<std::string> valid = {testing::totpCode(kSecret, std::chrono::seconds(-30)),
                                          testing::totpCode(kSecret),
                                          testing::totpCode(kSecret, std::chrono::seconds(30))};
  // Starting at 100000 gives six digits without padding. At most three values are excluded, so the
  // loop ends by its fourth try.
  for (int n = 0;; ++n) {
    std::string code = std::to_string(100000 + n);
    if (std::ranges::find(valid, code) == valid.end()) return code;
  }
}

TEST(AuthApiTest, LoginOutcomesAndTheirAuditEntries) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  addPeople(*db);
  const std::string admin = testing::initialAdminPassword(panel);
  ASSERT_EQ(admin.size(), 24U);

  struct Case {
    std::string username;
    std::string password;
    std::string otp;
    int status;
    std::string error;            // empty: success
    std::optional<bool> otpFlag;  // the otpRequired member, when present
    std::string auditResult;      // empty: no LOGIN entry
    std::string auditUserId;      // empty: none stored
    std::string auditName;
  };
  // The rows share one panel, and their failures per name stay below the five that lock it. An
  // audit id of "*" stands for some id, because the administrator's is not known beforehand. A
  // code made only of blanks, including U+00A0 and U+3000, counts as no code: the user is asked
  // for one and no LOGIN entry is written. With a wrong password and a valid code the reply does
  // not mention codes, since the password is checked first. Names are trimmed and lowered, so "
  // Client1 " is logged as client1.
  const std::vector<Case> cases = {
      {"admin", "wrong-password-123", "", 401, "Invalid username or password", {}, "failed (password)", "*", "admin"},
      {"nobody", kPassword, "", 401, "Invalid username or password", {}, "failed (unknown user)", "", "nobody"},
      {"reseller1",
       kPassword,
       "",
       403,
       "Reseller logins are disabled",
       {},
       "refused (reseller disabled)",
       "u-reseller",
       "reseller1"},
      {"client2",
       kPassword,
       "",
       403,
       "Hosting account is suspended",
       {},
       "refused (account suspended)",
       "u-client2",
       "client2"},
      {"client3", kPassword, "", 403, "Hosting account is suspended", {}, "refused (account )", "u-client3", "client3"},
      {"twofa", kPassword, "", 401, "Enter your 2FA code", true, "", "", ""},
      {"twofa", kPassword, " \t ", 401, "Enter your 2FA code", true, "", "", ""},
      {"twofa", kPassword, "\u00a0\u3000", 401, "Enter your 2FA code", true, "", "", ""},
      {"twofa", kPassword, wrongCode(), 401, "Invalid 2FA code", true, "failed (2fa)", "u-twofa", "twofa"},
      {"twofa",
       "wrong-password-123",
       testing::totpCode(kSecret),
       401,
       "Invalid username or password",
       {},
       "failed (password)",
       "u-twofa",
       "twofa"},
      {"twofa", kPassword, testing::totpCode(kSecret), 200, "", {}, "ok", "u-twofa", "twofa"},
      {"  Client1 ", kPassword, "", 200, "", {}, "ok", "u-client1", "client1"},
      {"\u00a0CLIENT1\u3000", kPassword, "", 200, "", {}, "ok", "u-client1", "client1"},
      {"ADMIN", admin, "", 200, "", {}, "ok", "*", "admin"},
  };
  std::size_t entries = 0;
  std::int64_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username + " / " + c.otp);
    // A new client for each row starts without cookies, so a session from an earlier success
    // cannot influence the result.
    ApiClient client(panel.port());
    HttpReply reply = client.login(c.username, c.password, c.otp);
    EXPECT_EQ(reply.status, c.status);
    const nlohmann::json body = jsonOf(reply);
    if (c.error.empty()) {
      ++sessions;
      EXPECT_TRUE(client.cookies().contains("korvel_session"));
      EXPECT_EQ(body["user"]["username"], c.auditName);
    } else {
      EXPECT_EQ(errorOf(reply), c.error);
      EXPECT_EQ(body.contains("otpRequired"), c.otpFlag.has_value());
      if (c.otpFlag) {
        EXPECT_EQ(body["otpRequired"], *c.otpFlag);
      }
      // A refusal sets no cookie whatsoever, not even one that clears an old value.
      EXPECT_EQ(reply.headersNamed("Set-Cookie").size(), 0U);
    }
    EXPECT_EQ(sessionCount(*db), sessions) << "a refused login leaves no session";

    const std::vector<testing::AuditRow> rows = testing::auditRows(*db, "LOGIN");
    // Asking for the missing code is a step of the login and not an outcome, so the number of
    // LOGIN entries must stay where it was.
    if (c.auditResult.empty()) {
      EXPECT_EQ(rows.size(), entries);
      continue;
    }
    ASSERT_EQ(rows.size(), ++entries);
    const testing::AuditRow& row = rows.back();
    // The blank after the name belongs to the pattern: without it, "client1" would also accept an
    // entry for a longer name beginning the same way.
    EXPECT_THAT(row.details, StartsWith("result=" + c.auditResult + " user=" + c.auditName + " "));
    if (c.auditUserId == "*") {
      EXPECT_FALSE(row.userId.empty());
    } else {
      EXPECT_EQ(row.userId, c.auditUserId);
    }
  }
  // Every login request is also recorded under its route.
  EXPECT_EQ(testing::auditRows(*db, "POST /api/auth/login").size(), cases.size());
}

TEST(AuthApiTest, LoginAnswersDescribeTheUser) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  addPeople(*db);

  ApiClient admin(panel.port());
  const nlohmann::json adminUser = jsonOf(admin.login("admin", testing::initialAdminPassword(panel)))["user"];
  EXPECT_EQ(adminUser["role"], "superadmin");
  EXPECT_EQ(adminUser["twoFactorEnabled"], false);
  EXPECT_EQ(adminUser["twoFactorSetupRequired"], false);
  // The member is left out for a user without a hosting account, not sent empty.
  EXPECT_FALSE(adminUser.contains("accountId"));
  EXPECT_EQ(adminUser["email"], "admin@localhost");

  ApiClient client(panel.port());
  const nlohmann::json clientUser = jsonOf(client.login("client1", kPassword))["user"];
  EXPECT_EQ(clientUser["id"], "u-client1");
  EXPECT_EQ(clientUser["accountId"], "acc-active");
  EXPECT_EQ(clientUser["role"], "client");

  // With the administrator policy on, an administrator without codes must enrol first.
  PanelProcess strict(policy(true));
  ApiClient flagged(strict.port());
  // The login itself still succeeds under the policy; the flag in the answer tells the page to
  // send the user to enrolment.
  const nlohmann::json flaggedUser = jsonOf(flagged.login("admin", testing::initialAdminPassword(strict)))["user"];
  EXPECT_EQ(flaggedUser["twoFactorSetupRequired"], true);
}

TEST(AuthApiTest, FiveFailuresLockTheNameAndHeldSessionsCannotGuessEither) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  addPeople(*db);
  const std::string password = testing::initialAdminPassword(panel);
  // This session has to be opened before the failures, because the name cannot log in once it is
  // locked. It stays valid through the lock, and the password change below is sent with it.
  ApiClient held(panel.port());
  ASSERT_EQ(held.login("admin", password).status, 200);

  // The failures are sent for "Admin " and the lock then meets "admin", so attempts are counted
  // under the cleaned name. Five are answered as wrong passwords; the sixth attempt has the right
  // password and still gets 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ApiClient(panel.port()).login("Admin ", "wrong-password-123").status, 401);
  HttpReply locked = ApiClient(panel.port()).login("admin", password);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(errorOf(locked), "Too many failed attempts. Try again in 15 minutes.");
  const testing::AuditRow last = testing::auditRows(*db, "LOGIN").back();
  EXPECT_THAT(last.details, StartsWith("result=blocked (rate limit) user=admin "));
  // The entry keeps the name that was tried but no user id, unlike the entries for a wrong
  // password.
  EXPECT_EQ(last.userId, "");

  // The password change answers whether a password is right: it obeys the same lock.
  const std::string change =
      nlohmann::json{{"currentPassword", password}, {"newPassword", "another-password-1"}}.dump();
  // The current password in this body is correct, so only the lock can explain the refusal. The
  // text differs from the login's and gives no waiting time.
  HttpReply refused = held.put("/api/auth/password", change);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorOf(refused), "Too many failed attempts");

  // ... and its failures count towards it.
  ApiClient client(panel.port());
  ASSERT_EQ(client.login("client1", kPassword).status, 200);
  const std::string wrong =
      nlohmann::json{{"currentPassword", "not-my-password"}, {"newPassword", "another-1234"}}.dump();
  // None of these requests is a login, yet after five of them both the change with the right
  // password and a new login of client1 are refused. Both routes therefore use one counter per
  // name.
  for (int i = 0; i < 5; ++i) {
    HttpReply reply = client.put("/api/auth/password", wrong);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(errorOf(reply), "Current password is incorrect");
  }
  const std::string right = nlohmann::json{{"currentPassword", kPassword}, {"newPassword", "another-1234"}}.dump();
  EXPECT_EQ(client.put("/api/auth/password", right).status, 429);
  EXPECT_EQ(ApiClient(panel.port()).login("client1", kPassword).status, 429);
}

// Parallel guesses must not all pass the lock check before the first failure is counted: the
// attempts in flight count against the limit.
TEST(AuthApiTest, ParallelWrongPasswordsCannotOutrunTheLock) {
  PanelProcess panel(policy(false));
  constexpr int kGuesses = 60;
  // The results are sized before the threads start, so each thread writes only its own element and
  // no lock is needed. They are read after all threads have been joined.
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> guessers;
  guessers.reserve(kGuesses);
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back(
        [&panel, &statuses, i] { statuses[i] = ApiClient(panel.port()).login("admin", "wrong-password-123").status; });
  }
  for (std::thread& guesser : guessers) guesser.join();
  const auto answered = [&statuses](int status) { return std::count(statuses.begin(), statuses.end(), status); };
  // The bound is not an exact number, because how many guesses reach the password check depends on
  // timing. The next line makes sure that the other guesses got 429 and nothing else, for example
  // no server error or lost connection.
  EXPECT_LE(answered(401), 5) << "bcrypt ran for more guesses than the limit allows";
  EXPECT_EQ(answered(401) + answered(429), kGuesses);
  // The right password is refused as well, so the lock is still there after the burst and did not
  // vanish with the attempts in flight.
  EXPECT_EQ(ApiClient(panel.port()).login("admin", testing::initialAdminPassword(panel)).status, 429);
}

// A route whose database write fails answers 500 with the failure's own sentence: never a
// success, never "not found".
TEST(AuthApiTest, ADatabaseFailureInARouteIsA500WithItsSentence) {
  PanelProcess panel(policy(false));
  ApiClient admin = testing::loginAdmin(panel);
  auto db = testing::openPanelDb(panel);
  // A trigger is part of the database file, so it also fires for writes on the panel's own
  // connection. It concerns only updates that name totp_pending; RAISE(ABORT) undoes the statement
  // and hands its text to the caller, which is the sentence expected in the reply.
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse_pending BEFORE UPDATE OF totp_pending ON users "
               "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  HttpReply reply = admin.post("/api/auth/2fa/setup");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(errorOf(reply), "disk is full");
  EXPECT_FALSE(jsonOf(reply).contains("secret")) << "no secret is handed out that could never be activated";

  // With the trigger gone the same request succeeds, so nothing else caused the failure and the
  // failed attempt left nothing behind that blocks a new one.
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse_pending"));
  EXPECT_EQ(admin.post("/api/auth/2fa/setup").status, 200);
}

TEST(AuthApiTest, CookieAttributes) {
  PanelProcess direct(policy(false));
  PanelProcess proxied(policy(false, {{"TERVANE_TRUSTED_PROXIES", "127.0.0.1"}}));
  struct Case {
    PanelProcess* panel;
    const char* forwardedProto;
    bool secure;
  };
  // The value is compared exactly: "https" makes the cookie Secure, while "HTTPS", "http" and a
  // missing header do not. The direct panel has no trusted proxy configured and gives the same
  // answers as the proxied one.
  const Case cases[] = {
      // The header only narrows where the browser sends the cookie, so any peer may ask for it:
      // behind a local TLS proxy the panel sees plain HTTP from 127.0.0.1.
      {&direct, nullptr, false}, {&direct, "https", true},  {&direct, "http", false},
      {&proxied, "https", true}, {&proxied, "http", false}, {&proxied, "HTTPS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.panel == &direct ? "direct " : "proxied ") +
                 (c.forwardedProto ? c.forwardedProto : "-"));
    ApiClient client(c.panel->port());
    testing::HeaderList headers;
    if (c.forwardedProto != nullptr) headers.emplace_back("X-Forwarded-Proto", c.forwardedProto);
    const std::string body =
        nlohmann::json{{"username", "admin"}, {"password", testing::initialAdminPassword(*c.panel)}}.dump();
    HttpReply reply = client.post("/api/auth/login", body, headers);
    ASSERT_EQ(reply.status, 200);

    auto session = testing::cookieSet(reply, "korvel_session");
    ASSERT_TRUE(session);
    // MatchesRegex has to match the whole value, so the token is exactly 64 lower-case hexadecimal
    // digits.
    EXPECT_THAT(session->value, MatchesRegex("[0-9a-f]{64}"));
    // A login also drops an impersonation left over in the browser, by sending that cookie empty
    // with Max-Age 0. A browser replaces a cookie only when name, domain and path agree, so the
    // clearing cookie must carry the same Path as the one it ends, and the loop below holds both
    // cookies to the same attributes.
    auto cleared = testing::cookieSet(reply, "korvel_impersonate");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->value, "");
    EXPECT_EQ(cleared->attributes["Max-Age"], "0");
    for (auto* cookie : {&*session, &*cleared}) {
      EXPECT_EQ(cookie->attributes["Path"], "/");
      EXPECT_TRUE(cookie->attributes.contains("HttpOnly"));
      EXPECT_EQ(cookie->attributes["SameSite"], "Strict");
      EXPECT_FALSE(cookie->attributes.contains("Domain"));
      EXPECT_EQ(cookie->attributes.contains("Secure"), c.secure);
    }
    // 43200 seconds are 12 hours.
    EXPECT_EQ(session->attributes["Max-Age"], "43200");
  }
}

TEST(AuthApiTest, MeReauthPasswordChangeAndLogout) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  const std::string password = testing::initialAdminPassword(panel);
  // Two sessions of one user are needed to show that a password change keeps the session that made
  // it and ends the other.
  ApiClient first(panel.port());
  ApiClient second(panel.port());
  ASSERT_EQ(first.login("admin", password).status, 200);
  ASSERT_EQ(second.login("admin", password).status, 200);

  const nlohmann::json me = jsonOf(first.get("/api/auth/me"));
  std::vector<std::string> members;
  for (const auto& [key, value] : me.items()) members.push_back(key);
  // The order is alphabetical because nlohmann::json sorts members, so this fixes which members
  // exist and not how the panel orders them. An accountId would make it fail, as the administrator
  // has none.
  EXPECT_THAT(members, ElementsAre("email", "id", "impersonating", "lastLogin", "role", "twoFactorEnabled",
                                   "twoFactorRequired", "twoFactorSetupRequired", "username"));
  EXPECT_EQ(me["username"], "admin");
  EXPECT_EQ(me["impersonating"], false);
  EXPECT_EQ(me["twoFactorRequired"], false);
  EXPECT_TRUE(database::parseTime(me["lastLogin"].get<std::string>()).has_value());

  struct ReauthCase {
    std::string body;
    int status;
    std::string error;
  };
  const ReauthCase reauths[] = {
      {"{}", 400, "Password is required"},
      {R"({"password":"wrong-password-123"})", 401, "Password or 2FA code is incorrect"},
      {nlohmann::json{{"password", password}}.dump(), 200, ""},
  };
  for (const ReauthCase& c : reauths) {
    SCOPED_TRACE(c.body);
    HttpReply reply = first.post("/api/auth/reauth", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    } else {
      auto until = database::parseTime(jsonOf(reply)["elevatedUntil"].get<std::string>());
      ASSERT_TRUE(until);
      // The limit is looser than the span granted, so the time between the reply and this
      // comparison does not matter.
      EXPECT_GT(*until, database::now() + std::chrono::minutes(9));
    }
  }
  // The member is present but false, because this administrator has no codes and only the password
  // can have been wrong.
  EXPECT_EQ(jsonOf(first.post("/api/auth/reauth", R"({"password":"wrong-password-123"})"))["otpRequired"], false);
  std::vector<std::string> reauthResults;
  for (const testing::AuditRow& row : testing::auditRows(*db, "REAUTH")) {
    EXPECT_FALSE(row.userId.empty());
    reauthResults.push_back(row.details);
  }
  // Four requests were sent and three entries are expected: the empty body was refused before any
  // password was checked and leaves no REAUTH entry.
  EXPECT_THAT(reauthResults, ElementsAre("result=failed user=admin impersonator=", "result=ok user=admin impersonator=",
                                         "result=failed user=admin impersonator="));

  const std::string newPassword = "a-brand-new-password";
  auto change = [](const std::string& current, const std::string& next) {
    return nlohmann::json{{"currentPassword", current}, {"newPassword", next}}.dump();
  };
  struct ChangeCase {
    std::string body;
    int status;
    std::string text;
  };
  // The form of the new password is checked before the current one. "eleven-byte" has 11 bytes and
  // gets 400 although the current password beside it is wrong as well. A length of 129 is too
  // long, and a line break is refused. The successful change must stay last, since the rows before
  // it rely on the old password.
  const ChangeCase changes[] = {
      {"{}", 400, "Current and new password are required"},
      {change("wrong-password-123", "eleven-byte"), 400, "Password must be at least 12 characters"},
      {change(password, std::string(129, 'x')), 400, "Password is too long"},
      {change(password, "twelve-bytes\nlong"), 400, "Password contains invalid characters"},
      {change("wrong-password-123", newPassword), 401, "Current password is incorrect"},
      {change(password, newPassword), 200, "Password updated successfully"},
  };
  for (const ChangeCase& c : changes) {
    SCOPED_TRACE(c.body);
    HttpReply reply = first.put("/api/auth/password", c.body);
    EXPECT_EQ(reply.status, c.status);
    const nlohmann::json body = jsonOf(reply);
    EXPECT_EQ(body.value(c.status == 200 ? "message" : "error", ""), c.text);
  }
  EXPECT_EQ(first.get("/api/auth/me").status, 200) << "the changing session stays";
  EXPECT_EQ(second.get("/api/auth/me").status, 401) << "every other session ends";
  EXPECT_EQ(ApiClient(panel.port()).login("admin", password).status, 401);
  EXPECT_EQ(ApiClient(panel.port()).login("admin", newPassword).status, 200);

  // The client forgets its cookie on logout, so the token is kept here and put back afterwards.
  // The 401 then shows that the session has ended on the server and not merely in the browser.
  const std::string token = first.cookies().at("korvel_session");
  HttpReply out = first.post("/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(jsonOf(out)["message"], "Logged out");
  EXPECT_EQ(testing::cookieSet(out, "korvel_session")->attributes["Max-Age"], "0");
  EXPECT_FALSE(first.cookies().contains("korvel_session"));
  first.setCookie("korvel_session", token);
  EXPECT_EQ(first.get("/api/auth/me").status, 401);
}

TEST(AuthApiTest, ImpersonationStartStopAndWhatMeShows) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  addPeople(*db);
  const std::string password = testing::initialAdminPassword(panel);
  ApiClient admin = testing::loginAdmin(panel);
  const std::string adminSession = admin.cookies().at("korvel_session");

  HttpReply missing = admin.post("/api/admin/accounts/acc-none/impersonate");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "No client user found for this account");

  HttpReply started = admin.post("/api/admin/accounts/acc-active/impersonate");
  ASSERT_EQ(started.status, 200);
  // The whole object is compared, so neither a missing nor an additional member would pass.
  EXPECT_EQ(jsonOf(started)["user"], (nlohmann::json{{"id", "u-client1"},
                                                     {"username", "client1"},
                                                     {"email", "u-client1@example.test"},
                                                     {"role", "client"},
                                                     {"accountId", "acc-active"}}));
  auto cookie = testing::cookieSet(started, "korvel_impersonate");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->attributes["Max-Age"], "43200");
  EXPECT_FALSE(testing::cookieSet(started, "korvel_session")) << "the administrator's own cookie stays";
  EXPECT_EQ(admin.cookies().at("korvel_session"), adminSession);
  // The audit action holds the route's pattern with ":id" and not the account's id. The refused
  // attempt above uses the same route, so the last entry is the one for the successful start.
  const testing::AuditRow audited = testing::auditRows(*db, "POST /api/admin/accounts/:id/impersonate").back();
  EXPECT_THAT(audited.details, HasSubstr("impersonate client1"));

  const nlohmann::json me = jsonOf(admin.get("/api/auth/me"));
  EXPECT_EQ(me["username"], "client1");
  EXPECT_EQ(me["role"], "client");
  EXPECT_EQ(me["impersonating"], true);
  EXPECT_EQ(me["accountId"], "acc-active");
  EXPECT_FALSE(me.contains("lastLogin")) << "the client never logged in";

  // Two-factor enrolment concerns the administrator behind the request, not the client.
  const nlohmann::json setup = jsonOf(admin.post("/api/auth/2fa/setup"));
  ASSERT_TRUE(setup.contains("uri") && setup["uri"].is_string()) << setup.dump();
  EXPECT_THAT(setup["uri"].get<std::string>(), StartsWith("otpauth://totp/Korvel:admin@"));
  // Both counts are needed: the pending secret must be stored for the administrator, and the
  // client's row must stay untouched although the client is the user the session shows.
  EXPECT_EQ(testing::countRows(*db, "SELECT COUNT(*) FROM users WHERE totp_pending != '' AND username = 'admin'"), 1);
  EXPECT_EQ(testing::countRows(*db, "SELECT COUNT(*) FROM users WHERE totp_pending != '' AND username = 'client1'"), 0);

  // The new password "y" is far too short, so 403 rather than 400 shows that impersonation is
  // checked before the body's contents.
  HttpReply change = admin.put("/api/auth/password", R"({"currentPassword":"x","newPassword":"y"})");
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(errorOf(change), "Use Accounts \u2192 Change password while impersonating");

  // Another login of the same administrator cannot end this impersonation with its own session.
  ApiClient other(panel.port());
  ASSERT_EQ(other.login("admin", password).status, 200);
  // This client now holds its own administrator session together with the impersonation cookie of
  // the first one. The reply clears the cookie here, yet the first client is still client1
  // afterwards, so an impersonation can be ended only from the session that started it.
  other.setCookie("korvel_impersonate", admin.cookies().at("korvel_impersonate"));
  HttpReply foreign = other.post("/api/auth/stop-impersonation");
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(testing::cookieSet(foreign, "korvel_impersonate")->attributes["Max-Age"], "0");
  EXPECT_EQ(jsonOf(admin.get("/api/auth/me"))["username"], "client1");

  HttpReply stopped = admin.post("/api/auth/stop-impersonation");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(jsonOf(stopped)["message"], "Impersonation ended");
  const nlohmann::json back = jsonOf(admin.get("/api/auth/me"));
  EXPECT_EQ(back["username"], "admin");
  EXPECT_EQ(back["impersonating"], false);
  // Without the cookie at all: the same answer, nothing to end.
  EXPECT_EQ(admin.post("/api/auth/stop-impersonation").status, 200);

  // Logging out while impersonating ends both sessions.
  ASSERT_EQ(admin.post("/api/admin/accounts/acc-active/impersonate").status, 200);
  // The cookies are copied before the logout removes them from the client. Nobody logged in as
  // client1 in this test, so a session row for that user could only come from impersonation.
  // Putting both cookies back shows that neither is accepted any longer.
  const auto cookies = admin.cookies();
  EXPECT_EQ(admin.post("/api/auth/logout").status, 200);
  EXPECT_EQ(testing::countRows(*db, "SELECT COUNT(*) FROM sessions WHERE user_id = 'u-client1'"), 0);
  for (const auto& [name, value] : cookies) admin.setCookie(name, value);
  EXPECT_EQ(admin.get("/api/auth/me").status, 401);
}

TEST(AuthApiTest, AuditListing) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  addPeople(*db);
  auto adminRow = db->queryRow("SELECT id FROM users WHERE username = 'admin'");
  ASSERT_TRUE(adminRow && *adminRow);
  // The session is written to the database directly, because a login over HTTP would leave audit
  // entries and the list has to start empty here.
  auto session = auth::CreateSession(*db, (*adminRow)->text(0), "127.0.0.1", "api-test", "", false, {});
  ASSERT_TRUE(session);
  ApiClient admin(panel.port());
  admin.setCookie("korvel_session", session->token);

  HttpReply empty = admin.get("/api/admin/audit");
  EXPECT_EQ(empty.status, 200);
  // Without entries the answer is an empty array and not null, so a reader can always loop over
  // it.
  EXPECT_EQ(empty.body, "[]");

  const database::TimePoint base = database::now() - std::chrono::hours(1);
  // There are 501 rows, one more than the route returns, each a second later than the one before.
  // Even rows have a user and a target type, odd ones have NULL in both. Thus row-500 comes first
  // with a user, row-0 is cut off, and the last one listed is row-1, whose NULLs must read as
  // empty text. One transaction saves a commit for every row.
  ASSERT_TRUE(db->transaction([&](SQLite::Database& tx) -> Result<void> {
    for (int i = 0; i < 501; ++i) {
      TRY(database::exec(tx,
                         "INSERT INTO audit_logs (id, user_id, action, target_type, target_id, details, ip_address, "
                         "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         "row-" + std::to_string(i),
                         i % 2 == 0 ? std::optional<std::string>("u-client1") : std::nullopt, "POST /api/test",
                         i % 2 == 0 ? std::optional<std::string>("account") : std::nullopt, "n=" + std::to_string(i),
                         "result=ok", "192.0.2.7", base + std::chrono::seconds(i)));
    }
    return {};
  }));

  HttpReply listed = admin.get("/api/admin/audit");
  ASSERT_EQ(listed.status, 200);
  // ordered_json keeps the members as they stand in the reply. The plain type used elsewhere would
  // sort them and hide the order checked below.
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(listed.body);
  ASSERT_EQ(list.size(), 500U);
  EXPECT_EQ(list.front()["id"], "row-500");
  EXPECT_EQ(list.back()["id"], "row-1") << "the oldest row falls off";
  std::vector<std::string> members;
  for (const auto& [key, value] : list.front().items()) members.push_back(key);
  EXPECT_THAT(members, ElementsAre("id", "userId", "action", "targetType", "targetId", "details", "ip", "createdAt"));
  EXPECT_EQ(list.front()["userId"], "u-client1");
  EXPECT_EQ(list.back()["userId"], "") << "NULL reads as empty text";
  EXPECT_EQ(list.back()["targetType"], "");
  EXPECT_EQ(list.front()["ip"], "192.0.2.7");
  EXPECT_EQ(database::parseTime(list.front()["createdAt"].get<std::string>()), base + std::chrono::seconds(500));

  // This login adds audit entries of its own, so it may come only after the list has been checked.
  ApiClient client(panel.port());
  ASSERT_EQ(client.login("client1", kPassword).status, 200);
  HttpReply refused = client.get("/api/admin/audit");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Insufficient permissions");
}

TEST(AuthApiTest, BadInputIsRefusedWithTheRoutesOwnTextAndChangesNothing) {
  PanelProcess panel(policy(false));
  auto db = testing::openPanelDb(panel);
  ApiClient admin = testing::loginAdmin(panel);

  // This body is well-formed and still refused, so its size alone is the reason.
  const std::string huge = R"({"username":"admin","password":")" + std::string(100 * 1024, 'a') + R"("})";
  // The NUL is appended as a single char, because a string built from a literal would end at the
  // first NUL. JSON does not allow such a raw control character inside a string.
  const std::string nul = std::string(R"({"username":"adm)") + '\0' + R"(in","password":"x"})";
  // The brackets are balanced, so this is valid JSON a thousand levels deep; the server has to
  // answer it like other bad input and keep running.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string error;
  };
  const std::string login = "Username and password are required";
  const std::string policyText = "requireAdmin2FA (true/false) is required";
  // Types are not converted: a numeric code, a password given as true and a policy of 1, "true" or
  // null are all refused. The login rows number eleven, more than the five failures that lock a
  // name, and none is answered with 429, so a body that cannot be read does not count as a failed
  // attempt.
  const std::vector<Case> cases = {
      {"POST", "/api/auth/login", "", login},
      {"POST", "/api/auth/login", "username=admin&password=x", login},
      {"POST", "/api/auth/login", "[]", login},
      {"POST", "/api/auth/login", deep, login},
      {"POST", "/api/auth/login", R"({"username":5,"password":"x"})", login},
      {"POST", "/api/auth/login", R"({"username":"admin","password":["x"]})", login},
      {"POST", "/api/auth/login", R"({"username":"admin","password":"x","otp":123456})", login},
      {"POST", "/api/auth/login", R"({"username":"admin"})", login},
      {"POST", "/api/auth/login", R"({"username":"","password":"x"})", login},
      {"POST", "/api/auth/login", huge, login},
      {"POST", "/api/auth/login", nul, login},
      {"POST", "/api/auth/reauth", "not json", "Password is required"},
      {"POST", "/api/auth/reauth", R"({"password":true})", "Password is required"},
      {"PUT", "/api/auth/password", R"({"currentPassword":1,"newPassword":"a-long-password"})",
       "Current and new password are required"},
      {"POST", "/api/auth/2fa/enable", R"({"otp":123456})", "Code is required"},
      {"POST", "/api/auth/2fa/disable", R"({"otp":"123456"})", "Password and code are required"},
      {"POST", "/api/auth/2fa/skip", "{}", "Password is required"},
      {"POST", "/api/admin/security/2fa-policy", "{}", policyText},
      {"POST", "/api/admin/security/2fa-policy", R"({"requireAdmin2FA":null})", policyText},
      {"POST", "/api/admin/security/2fa-policy", R"({"requireAdmin2FA":"true"})", policyText},
      {"POST", "/api/admin/security/2fa-policy", R"({"requireAdmin2FA":1})", policyText},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes go into the trace, since one of the bodies is over 100 KiB.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 60));
    HttpReply reply = admin.request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorOf(reply), c.error);
  }
  EXPECT_EQ(sessionCount(*db), 1) << "only the administrator's own session";
  EXPECT_EQ(testing::countRows(*db, "SELECT COUNT(*) FROM panel_settings WHERE key = 'require_admin_2fa'"), 0);
  // The administrator was logged in while the enrolment routes got bad input, so this shows that
  // no codes were started or switched on by it.
  EXPECT_EQ(testing::countRows(*db, "SELECT COUNT(*) FROM users WHERE totp_pending != '' OR totp_enabled != 0"), 0);
}

// ---- the seeded administrator ----

struct DataDir {
  // The directory belongs to this object and not to a panel, so a second process can be started on
  // what the first one left. It must live longer than the panels that use it.
  testing::TempDir root{"korvel-seed-"};
  fs::path data() const { return root.path() / "data"; }
  // Only the database path is set. The tests look for the password file in the same directory, so
  // the panel is expected to write it beside its database.
  PanelProcess::Options options() const {
    return policy(false, {{"TERVANE_DB_PATH", (data() / "tervane.db").string()}});
  }
};

// lstat describes the entry itself and does not follow a link, so a link cannot pass for the file
// it points to. The mask drops the file type and keeps the permission bits with setuid, setgid and
// sticky. A missing entry gives 0, which never equals the expected 0600.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using testing::readText;

TEST(AuthApiTest, SeedingWritesTheFirstAdministratorsPasswordOnce) {
  DataDir dir;
  fs::create_directories(dir.data());
  const fs::path file = dir.data() / "initial_admin_password";
  // A file left by an earlier installation, readable by all: it must not stay so.
  { std::ofstream(file) << "old contents that are longer than the new password\n"; }
  // The mode is set explicitly because the one given at creation depends on the umask of whoever
  // runs the tests.
  fs::permissions(file, fs::perms(0644));

  std::string password;
  {
    // The inner block ends this process before the second one is started on the same database.
    PanelProcess panel(dir.options());
    password = readText(file);
    // The whole file must match: 24 letters or digits and a line break. The old contents were
    // longer, so a file overwritten without being cut would keep a tail and fail here.
    EXPECT_THAT(password, MatchesRegex("[A-Za-z0-9]{24}\n"));
    EXPECT_EQ(modeOf(file), 0600U);
    EXPECT_THAT(panel.stdoutText(), HasSubstr("Created user 'admin'. Initial password is in " + file.string() +
                                              " (root-only). Log in, enrol 2FA, change it, then delete that file.\n"));
    // The line break belongs to the file and not to the password, so it is taken off before the
    // login.
    password.pop_back();
    EXPECT_EQ(ApiClient(panel.port()).login("admin", password).status, 200);
  }
  // An administrator exists: nothing is written or printed, even with the file gone.
  fs::remove(file);
  {
    PanelProcess panel(dir.options());
    // The file was removed before this start and does not come back, so the administrator in the
    // database decides about seeding and not the file.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THAT(panel.stdoutText(), ::testing::Not(HasSubstr("Created user")));
    EXPECT_EQ(ApiClient(panel.port()).login("admin", password).status, 200);
  }
}

TEST(AuthApiTest, SeedingDoesNotFollowALinkPlantedAtThePasswordFile) {
  DataDir dir;
  fs::create_directories(dir.data());
  const fs::path target = dir.root.path() / "elsewhere";
  { std::ofstream(target) << "precious\n"; }
  // The link stands exactly where the password would be written, and its target lies outside the
  // data directory. Writing through it would replace the target's contents, which the test
  // compares after start-up.
  fs::create_symlink(target, dir.data() / "initial_admin_password");

  PanelProcess panel(dir.options());
  EXPECT_EQ(readText(target), "precious\n");
  // Seeding fails as a whole in this case and is reported on standard error as a warning.
  EXPECT_THAT(panel.stderrText(), HasSubstr("Warning: failed to seed admin user: "));
  EXPECT_EQ(testing::httpGet(panel.port(), "/api/health").status, 200) << "start-up goes on";
}

}  // namespace
}  // namespace korvel
