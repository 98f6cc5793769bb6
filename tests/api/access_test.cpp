// The access filters of the real executable: allow list, security headers, CSRF check and the
// session middleware, with sessions written straight into the panel database of the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "database/db.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::errorOf;
using testing::HttpReply;
using testing::openPanelDb;
using testing::PanelProcess;

// Inserts a user and, if accountId is given, the package and account it belongs to. ASSERT_TRUE
// leaves only this helper, so the calling test carries on after a failed insert. The stored hash
// is just 'x': these users get in through sessionCookie, not through a password.
void addUser(database::DB& db, const std::string& id, const std::string& role, const std::string& accountId = "") {
  if (!accountId.empty()) {
    // The package goes in before the account that names it, and OR IGNORE lets several calls share
    // the one row.
    ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO packages (id, name) VALUES ('pkg', 'pkg')"));
    ASSERT_TRUE(
        db.exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
                "VALUES (?, ?, ?, ?, 'pkg', 'active')",
                accountId, accountId, accountId + "@example.test", accountId + ".example.test"));
  }
  // Without an account, account_id is stored as NULL and not as an empty string.
  ASSERT_TRUE(db.exec(
      "INSERT INTO users (id, username, email, password_hash, role, account_id) "
      "VALUES (?, ?, ?, 'x', ?, ?)",
      id, id, id + "@example.test", role, accountId.empty() ? std::nullopt : std::optional<std::string>(accountId)));
}

// Creates the session directly in the database, bypassing the login route, and returns the text of
// a Cookie header. EXPECT_TRUE is used because ASSERT_TRUE cannot return from a function with a
// result; on failure the cookie is empty.
std::string sessionCookie(database::DB& db, const std::string& userId) {
  auto created = auth::CreateSession(db, userId, "127.0.0.1", "api-test", "", false, {});
  EXPECT_TRUE(created);
  return created ? "korvel_session=" + created->token : "";
}

TEST(AccessApiTest, SecurityHeadersOnApiAnswersAndPages) {
  PanelProcess panel;
  struct Case {
    const char* path;
    int status;
    bool cacheControl;
  };
  // Cache-Control depends on the path, not on the status: "/api/nothing" and "/api" both answer
  // 404, but only the first carries the header.
  const Case cases[] = {
      {"/api/health", 200, true}, {"/api", 404, false}, {"/api/nothing", 404, true}, {"/", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = testing::httpGet(panel.port(), c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(reply.header("Cross-Origin-Opener-Policy"), "same-origin");
    // The panel runs over plain HTTP here, and this header must then be absent.
    EXPECT_EQ(reply.header("Strict-Transport-Security"), std::nullopt) << "no certificate configured";
    EXPECT_EQ(reply.header("Cache-Control").has_value(), c.cacheControl);
  }
}

PanelProcess::Options allowing(const std::string& networks) {
  PanelProcess::Options options;
  options.env = {{"TERVANE_ALLOW_CIDRS", networks}};
  return options;
}

TEST(AccessApiTest, AllowListRefusesOtherAddressesWithABare403) {
  // The test connects over loopback, which lies in neither network. The space after the comma also
  // checks that the list is accepted with blanks in it.
  PanelProcess refusing(allowing("192.0.2.0/24, 10.0.0.0/8"));
  const testing::HeaderList forged = {{"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "192.0.2.1"}};
  for (const auto& headers : {testing::HeaderList{}, forged}) {
    for (const char* path : {"/api/health", "/", "/api/auth/login"}) {
      SCOPED_TRACE(path);
      HttpReply reply = testing::httpRequest(refusing.port(), "GET", path, headers);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "");
      // The missing headers show that a refused address gets none of the usual security headers,
      // not even on the API paths.
      EXPECT_EQ(reply.header("X-Frame-Options"), std::nullopt);
      EXPECT_EQ(reply.header("Cache-Control"), std::nullopt);
    }
  }

  PanelProcess admitting(allowing("10.0.0.0/8,127.0.0.1/32"));
  EXPECT_EQ(testing::httpGet(admitting.port(), "/api/health").status, 200);
}

TEST(AccessApiTest, MutatingCallsNeedTheCsrfHeaderAndTheirOwnOrigin) {
  PanelProcess panel;
  // An origin includes the port, which is taken from the running panel.
  const std::string self = "http://127.0.0.1:" + std::to_string(panel.port());
  struct Case {
    testing::HeaderList headers;
    const char* error;
  };
  // The second case differs from an accepted value only in its capital K, so the header's value is
  // compared exactly. The last two carry the right header and fail on the origin alone, one
  // foreign and one that cannot be parsed.
  const Case cases[] = {
      {{}, "Missing CSRF header"},
      {{{"X-Requested-With", "Korvel"}}, "Missing CSRF header"},
      {{{"X-Requested-With", "korvel"}, {"Origin", "https://evil.example"}}, "Cross-origin request refused"},
      {{{"X-Requested-With", "korvel"}, {"Origin", "not a url"}}, "Cross-origin request refused"},
  };
  for (const Case& c : cases) {
    HttpReply reply = testing::httpRequest(panel.port(), "POST", "/api/auth/login", c.headers, "{}");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // The same origin, and "null", pass the check and reach the login itself.
  for (const std::string& origin : {self, std::string("null")}) {
    HttpReply reply = testing::httpRequest(panel.port(), "POST", "/api/auth/login",
                                           {{"X-Requested-With", "korvel"}, {"Origin", origin}}, "{}");
    // Only the two filter messages are ruled out: the empty JSON body holds no credentials, so the
    // login may still refuse the call for its own reasons.
    EXPECT_NE(errorOf(reply), "Cross-origin request refused") << origin;
    EXPECT_NE(errorOf(reply), "Missing CSRF header") << origin;
  }
}

TEST(AccessApiTest, SessionRoutesNeedALiveSession) {
  PanelProcess panel;
  // In turn: no cookie, an empty value, 129 characters, 4000 characters, and escapes with a quote.
  // Each must give the same plain 401, not a server error.
  for (const std::string& cookie :
       {std::string(), std::string("korvel_session="), "korvel_session=" + std::string(129, 'a'),
        "korvel_session=" + std::string(4000, 'f'), std::string("korvel_session=%FF%00';--")}) {
    // Cut to 40 characters to keep the trace short: the 15 of "korvel_session=" and up to 25 of
    // the value.
    SCOPED_TRACE(cookie.substr(0, 40));
    testing::HeaderList headers;
    // The empty string stands for a request with no Cookie header at all, unlike the next case,
    // which sends the name with no value.
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    HttpReply reply = testing::httpGet(panel.port(), "/api/auth/me", headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(errorOf(reply), "Not logged in");
  }

  // Opened while the panel is running, so the sessions written below must be seen by the live
  // process without a restart.
  auto db = openPanelDb(panel);
  ASSERT_TRUE(db);
  addUser(*db, "api-admin", "superadmin");
  addUser(*db, "api-client", "client", "api-acc");
  const std::string admin = sessionCookie(*db, "api-admin");
  const std::string client = sessionCookie(*db, "api-client");
  EXPECT_EQ(testing::httpGet(panel.port(), "/api/auth/me", {{"Cookie", admin}}).status, 200);

  // The client's session is live but its role is too low, hence 403 and not the 401 given without
  // a session.
  HttpReply refused = testing::httpGet(panel.port(), "/api/admin/audit", {{"Cookie", client}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Insufficient permissions");
}

}  // namespace
}  // namespace korvel
