/*
 * Sends requests through a complete router and checks who gets in, what the refused are told, and
 * what is left behind in the database and the audit trail. The fixture nests the route groups so
 * that a request meets the header check, the audit step, the session lookup, the role check and,
 * on two routes, the fresh-authentication check, in that order. Handlers behind the session step
 * echo the context values it set, so a test reads the acting identity from the JSON body. The
 * fixture's manual clock drives session expiry and elevation, which keeps the boundary cases
 * exact. A few tests call the host comparison, the path list and the role filter directly, without
 * a router.
 */
#include "auth/middleware.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "auth/filters.h"
#include "support/auth_fixture.h"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
using korvel::testing::bodyOf;
using korvel::testing::errorOf;
using korvel::testing::kStart;
using korvel::testing::makeRequest;

// Answers with the request-context values the session middleware left.
Result<void> echoContext(http::Context& ctx) {
  // Keys that were never set are left out instead of written as empty. That lets a test tell a
  // missing impersonatorId from an accountId that is present but "", as it is for an
  // administrator.
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view key :
       {http::ctxkey::userId, http::ctxkey::username, http::ctxkey::role, http::ctxkey::accountId,
        http::ctxkey::sessionId, http::ctxkey::realSessionId, http::ctxkey::impersonatorId}) {
    if (auto value = ctx.getText(key)) out[std::string(key)] = std::string(*value);
  }
  // Written as the raw tick count of the time point, so a test compares it with
  // time_since_epoch().count() and loses no precision. A session that was never elevated gives 0.
  if (auto until = ctx.getTime(http::ctxkey::elevatedUntil)) out["elevatedUntil"] = until->time_since_epoch().count();
  if (auto totp = ctx.getBool(http::ctxkey::totpEnabled)) out["totpEnabled"] = *totp;
  ctx.json(200, out);
  return {};
}

// The route groups as the panel builds them, with the test's clock and audit lines kept.
class AccessTest : public korvel::testing::RouterDbTest {
 protected:
  // Two superadmins are needed so that one can own a session the other must not be able to use.
  // The clients cover the account states: acc1 active, acc2 suspended, "orphan" naming an account
  // that has no row, and "loose" with no account at all. The last step builds a router with
  // default options, so a test calls build itself only when it needs others.
  void SetUp() override {
    RouterDbTest::SetUp();
    addUser("admin", "superadmin");
    addUser("admin2", "superadmin");
    addUser("reseller", "reseller");
    addAccount("acc1", "active");
    addAccount("acc2", "suspended");
    addUser("client1", "client", "acc1");
    addUser("client2", "client", "acc2");
    addUser("orphan", "client", "no-such-account");
    addUser("loose", "client");
    build({});
  }

  // Replaces the router but keeps the database, the clock and the audit lines collected so far. A
  // test may therefore call this repeatedly, even once per table row, and its users and sessions
  // stay valid.
  void build(http::RouterOptions options) {
    router = makeRouter(std::move(options));
    ASSERT_TRUE(router);
    // The audit step keeps this sink and calls it while requests are served, long after build has
    // returned, so it captures the fixture and no local. Each view is copied into a string because
    // the vector outlives the call.
    auto lines = [this](std::string_view line) { auditLines.emplace_back(line); };
    // The order of these two filters matters: a request refused by CSRF() never gets to the audit
    // step, while one refused further in has already passed it and is recorded. The audit counts
    // in the tests below depend on this.
    http::RouteGroup api = router->group("/api", {CSRF(), audit::Middleware(*db, lines)});
    // An empty prefix adds a filter without changing the path. Login is registered on the api
    // group instead, since it has to answer without a session.
    http::RouteGroup session = api.group("", {Middleware(*db, clock.clock())});
    http::RouteGroup admin = session.group("/admin", {RequireRole({"superadmin"})});
    http::RouteGroup client = session.group("", {RequireRole({"client"})});
    // Registered on the root, outside the api group, so it runs without the header check, the
    // audit step or a session. Only the filters given through RouterOptions apply to it.
    router->root().get("/api/health", http::healthHandler);
    api.post("/auth/login", echoContext);
    // Each path takes both methods, so the same refusal can be seen once with an audit row (POST)
    // and once without (GET). The reauth and 2fa/disable paths must exist here, or the two-factor
    // test would get 404 where it expects 403.
    for (const char* path : {"/auth/me", "/auth/2fa/setup", "/auth/2fa/disable", "/auth/reauth", "/auth/logout"}) {
      session.get(path, echoContext);
      session.post(path, echoContext);
    }
    admin.get("/packages", echoContext);
    admin.post("/packages", echoContext);
    // The fresh check belongs to this single route and runs after the session and role filters of
    // its groups. It needs the test's clock because it compares the session's elevation end with
    // the current time.
    admin.post("/accounts/:id/suspend", {RequireFreshAuth(clock.clock())}, echoContext);
    client.get("/account", echoContext);
    client.del("/domains/:id", {RequireFreshAuth(clock.clock())}, echoContext);
  }

  // Sends the X-Requested-With header by default, so that a POST gets past CSRF() and the test
  // sees the answer of a later filter. With empty cookies no Cookie header is added at all, which
  // is a different case from a cookie with an empty value.
  http::Response send(const std::string& method, const std::string& target, const std::string& cookies = "",
                      bool csrfHeader = true) {
    http::Request request = makeRequest(method, target);
    if (!cookies.empty()) request.headers.add("Cookie", cookies);
    if (csrfHeader) request.headers.add("X-Requested-With", "korvel");
    return serve(*router, std::move(request));
  }

  static std::string cookie(const CreatedSession& s) { return "korvel_session=" + s.token; }
  // The administrator's own session stays in korvel_session and the client session goes into
  // korvel_impersonate. Swapping the two would present the client as the logged-in user, and a
  // client's impersonation cookie is ignored.
  static std::string both(const CreatedSession& admin, const CreatedSession& acting) {
    return "korvel_session=" + admin.token + "; korvel_impersonate=" + acting.token;
  }
  static nlohmann::json json(const http::Response& r) { return nlohmann::json::parse(bodyOf(r)); }

  std::unique_ptr<http::Router> router;
  std::vector<std::string> auditLines;
};

// Two things are checked together: which address is matched against the networks, and that a
// refusal happens before the security headers are added. The address is the peer's own unless the
// peer is a trusted proxy, in which case a usable forwarded address replaces it.
TEST_F(AccessTest, IPAllowListRefusesBarelyBeforeEveryOtherFilter) {
  auto networks =
      std::vector<config::Network>{*config::Network::parse("10.0.0.0/8"), *config::Network::parse("2001:db8::/32")};
  http::RouterOptions options;
  options.ipAllowList = IPAllowList(networks);
  // Switched on so that their absence from a 403 proves something: the allow list has answered
  // before this filter could add its headers.
  options.securityHeaders = SecurityHeaders(true);
  options.trustedProxies = {"10.9.9.9"};
  build(std::move(options));

  struct Case {
    const char* peer;
    const char* forwardedFor;  // nullptr: none
    int status;
  };
  const Case cases[] = {
      {"10.1.2.3", nullptr, 200},
      {"2001:db8::7", nullptr, 200},
      {"::ffff:10.0.0.1", nullptr, 200},
      {"192.0.2.10", nullptr, 403},
      {"2001:db9::1", nullptr, 403},
      {"not-an-address", nullptr, 403},
      {"", nullptr, 403},
      {"192.0.2.10", "10.1.1.1", 403},         // forwarded headers from an untrusted peer count for nothing
      {"10.9.9.9", "192.0.2.77", 403},         // from the trusted proxy they do
      {"10.9.9.9", "garbage, \xFF\x00", 200},  // garbage gives nothing: the proxy's own address stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + (c.forwardedFor ? c.forwardedFor : "-"));
    // Health answers only GET and login only POST, so the target follows the method. The POST is
    // the half that leaves an audit row when it is admitted.
    for (const char* method : {"GET", "POST"}) {
      http::Request request = makeRequest(method, method == std::string("GET") ? "/api/health" : "/api/auth/login");
      request.peerAddress = c.peer;
      request.headers.add("X-Requested-With", "korvel");
      if (c.forwardedFor) request.headers.add("X-Forwarded-For", c.forwardedFor);
      http::Response response = serve(*router, std::move(request));
      EXPECT_EQ(response.status, c.status);
      if (c.status == 403) {
        // The refusal is bare: no JSON error body, unlike the 403 answers of the later filters.
        EXPECT_EQ(bodyOf(response), "");
        EXPECT_FALSE(response.headers.has("X-Frame-Options"));
        EXPECT_FALSE(response.headers.has("Strict-Transport-Security"));
      } else {
        EXPECT_TRUE(response.headers.has("X-Frame-Options"));
      }
    }
  }
  // Refused requests reach neither the audit trail nor anything else.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), 4);
  EXPECT_EQ(auditLines.size(), 4U);
}

// An empty network list means no restriction, not "admit nobody". Even a peer address that cannot
// be parsed passes, although the same kind of address is refused once a list is set.
TEST_F(AccessTest, NoAllowListLetsEveryAddressThrough) {
  http::RouterOptions options;
  options.ipAllowList = IPAllowList({});
  build(std::move(options));
  http::Request request = makeRequest("GET", "/api/health");
  request.peerAddress = "garbage";
  EXPECT_EQ(serve(*router, std::move(request)).status, 200);
}

TEST_F(AccessTest, SecurityHeadersOnEveryAnswerAndTheirConditions) {
  struct Case {
    bool tls;
    const char* method;
    const char* target;
    int status;
    bool cacheControl;
  };
  // Cache-Control follows the path and not the outcome: below /api/ it is there on a 200, a 401, a
  // 404 and the 301 for a trailing slash. The bare /api does not count as below it, so its 404
  // goes without. Strict-Transport-Security follows the tls column alone.
  const Case cases[] = {
      {false, "GET", "/api/health", 200, true},
      {true, "GET", "/api/health", 200, true},
      {false, "GET", "/api", 404, false},
      {false, "GET", "/api/nothing", 404, true},
      {true, "GET", "/", 200, false},
      {true, "GET", "/admin/accounts", 200, false},
      {true, "POST", "/api/auth/me", 401, true},
      {true, "GET", "/api/admin/packages/", 301, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.tls ? " tls" : ""));
    http::RouterOptions options;
    options.securityHeaders = SecurityHeaders(c.tls);
    build(std::move(options));
    http::Request request = makeRequest(c.method, c.target);
    request.headers.add("X-Requested-With", "korvel");
    // The request itself is plain HTTP: the header depends on the configuration alone.
    request.tls = false;
    http::Response response = serve(*router, std::move(request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(response.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(response.headers.get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(response.headers.get("Strict-Transport-Security"),
              c.tls ? std::optional<std::string_view>("max-age=31536000") : std::nullopt);
    EXPECT_EQ(response.headers.get("Cache-Control"),
              c.cacheControl ? std::optional<std::string_view>("no-store") : std::nullopt);
  }
}

// The header is checked first and must be exactly "korvel"; a matching Origin does not make up for
// a missing one. After that an absent, empty or "null" Origin is admitted, and any other must
// agree with Host in name and port.
TEST_F(AccessTest, CSRFHeaderAndOriginRules) {
  struct Case {
    const char* method;
    const char* header;  // nullptr: absent
    const char* origin;  // nullptr: absent
    const char* host;
    const char* error;  // nullptr: admitted
  };
  const char* missing = "Missing CSRF header";
  const char* cross = "Cross-origin request refused";
  const Case cases[] = {
      {"POST", nullptr, nullptr, "panel.local:1999", missing},
      {"POST", "Korvel", nullptr, "panel.local:1999", missing},
      {"POST", "korvel ", nullptr, "panel.local:1999", missing},
      {"POST", "", nullptr, "panel.local:1999", missing},
      {"POST", nullptr, "https://panel.local:1999", "panel.local:1999", missing},
      {"POST", "korvel", nullptr, "panel.local:1999", nullptr},
      {"POST", "korvel", "", "panel.local:1999", nullptr},
      {"POST", "korvel", "null", "panel.local:1999", nullptr},
      {"POST", "korvel", "https://PANEL.LOCAL:443", "panel.local", nullptr},
      {"POST", "korvel", "https://panel.local", "panel.local:443", nullptr},
      {"POST", "korvel", "http://panel.local:1999/some/path?x#y", "panel.local:1999", nullptr},
      {"POST", "korvel", "http://[::1]:1999", "[::1]:1999", nullptr},
      {"POST", "korvel", "http://[::1]", "[::1]:80", nullptr},
      // Another service on the panel's host name is another origin, whatever its scheme.
      {"POST", "korvel", "https://PANEL.LOCAL:443", "panel.local:1999", cross},
      {"POST", "korvel", "http://panel.local", "panel.local:1999", cross},
      {"POST", "korvel", "http://[::1]", "[::1]:1999", cross},
      {"POST", "korvel", "http://[::1]:8080", "[::1]", cross},
      {"POST", "korvel", "https://panel.local:8090", "panel.local:1999", cross},
      {"POST", "korvel", "https://panel.local", "panel.local", nullptr},
      {"POST", "korvel", "ftp://panel.local", "panel.local", cross},
      {"POST", "korvel", "https://evil.example", "panel.local:1999", cross},
      {"POST", "korvel", "https://127.0.0.1:1999", "localhost:1999", cross},  // same address, other name
      {"POST", "korvel", "https://panel.local.evil.example", "panel.local:1999", cross},
      {"POST", "korvel", "panel.local", "panel.local:1999", cross},
      {"POST", "korvel", "panel.local:1999", "panel.local:1999", cross},
      {"POST", "korvel", "https://", "", cross},
      {"POST", "korvel", "https://panel.local:99x", "panel.local:1999", cross},
      {"POST", "korvel", "https://pan el.local", "pan el.local", cross},
      {"POST", "korvel", "https://panel.local\xFF", "panel.local\xFF", cross},
      {"POST", "korvel", "https://[::1", "[::1", cross},
      {"POST", "korvel", "Null", "panel.local:1999", cross},
      {"POST", "korvel", "https://evil.example", "", cross},
      {"GET", nullptr, "https://evil.example", "panel.local:1999", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " header=" + (c.header ? c.header : "-") +
                 " origin=" + (c.origin ? c.origin : "-") + " host=" + c.host);
    http::Request request = makeRequest(c.method, "/api/auth/login");
    // Login takes POST only, so the GET row goes to the health route instead. The request is built
    // anew, and the headers have to be set after this point or they would be lost.
    if (c.method == std::string("GET")) request = makeRequest("GET", "/api/health");
    // set, not add: the table's value must be the one Host header the check compares with,
    // whatever makeRequest put there. The rows with an empty host rely on this as well.
    request.headers.set("Host", c.host);
    if (c.header) request.headers.add("X-Requested-With", c.header);
    if (c.origin) request.headers.add("Origin", c.origin);
    http::Response response = serve(*router, std::move(request));
    if (c.error) {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(errorOf(response), c.error);
    } else {
      EXPECT_EQ(response.status, 200) << bodyOf(response);
    }
  }
  // Only the admitted POSTs were audited: a refusal never reaches the audit trail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), 9);
}

TEST(SameHostTest, HostsCompareWithoutCaseAndPorts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Ports are dropped before comparing, so :443 and :1999 on one name are the same host here,
  // where the Origin check above tells them apart. Brackets come off an IPv6 literal, which makes
  // [::1]:1999 equal to ::1. Text with several colons and no brackets is not split into host and
  // port, so "a:b:c" is not "a". A trailing dot makes a different name.
  const Case cases[] = {
      {"panel.local", "panel.local", true},
      {"PANEL.LOCAL:443", "panel.local:1999", true},
      {"panel.local:", "panel.local", true},
      {"[::1]:1999", "::1", true},
      {"[::1]", "[::1]:80", true},
      {"[2001:DB8::1]:1", "[2001:db8::1]:2", true},
      {"panel.local", "panel.local.", false},
      {"panel.local", "other.local", false},
      {"", "panel.local", false},
      {"", "", true},
      {"a:b:c", "a", false},
  };
  for (const Case& c : cases) {
    // Compared in both orders, since the answer must not depend on which side carries the port or
    // the brackets.
    EXPECT_EQ(sameHost(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameHost(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(AccessTest, RequestsWithoutAUsableSessionAreRefusedAndChangeNothing) {
  auto live = addSession("admin");
  // Starts the trail from zero, so that the totals at the end count only this test's requests. The
  // GET that follows adds nothing, because reads are not audited.
  ASSERT_TRUE(db->exec("DELETE FROM audit_logs"));
  const std::string before = bodyOf(send("GET", "/api/auth/me", cookie(live)));
  // Besides malformed and oversized values, the list holds near misses of a live session: its
  // token short of one character, the hash of the token in place of the token, and the right token
  // under the wrong cookie name. An impersonation cookie alone does not log anyone in either.
  const std::vector<std::string> cookies = {
      "",
      "korvel_session=",
      "korvel_session=" + std::string(129, 'a'),
      "korvel_session=" + std::string(70000, 'b'),
      "korvel_session=" + std::string("\x01\xFF\xFE';DROP TABLE sessions;--"),
      "korvel_session=\"\"",
      "korvel_session=" + live.token.substr(1),
      "korvel_session=" + hashToken(live.token),
      "other=" + live.token,
      "korvel_impersonate=" + live.token,
      ";;;=;==;korvel_session",
  };
  // Taken after the live session was made. An equal count afterwards means that none of the bad
  // cookies created a session or removed one.
  const std::int64_t sessions = count("SELECT COUNT(*) FROM sessions");
  for (const std::string& c : cookies) {
    SCOPED_TRACE(c.substr(0, 60));
    for (const char* method : {"GET", "POST"}) {
      http::Response response = send(method, "/api/auth/me", c);
      EXPECT_EQ(response.status, 401);
      EXPECT_EQ(errorOf(response), kNotLoggedIn);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), sessions);
  EXPECT_EQ(bodyOf(send("GET", "/api/auth/me", cookie(live))), before) << "the live session is untouched";
  // Only each refused POST left its audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), static_cast<std::int64_t>(cookies.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE details LIKE 'result=error 401%'"),
            static_cast<std::int64_t>(cookies.size()));
}

TEST_F(AccessTest, SessionOwnersThatMayNotActAreRefused) {
  // A session whose user row is gone can only exist in a database written without foreign keys.
  auto ghost = addSession("admin2");
  {
    // SQLite keeps the foreign_keys setting per connection, so a second connection can delete the
    // user while the fixture's own stays as it is. The inner scope closes it again before any
    // request is served.
    SQLite::Database raw((dir_.path() / "panel.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("PRAGMA foreign_keys = OFF");
    raw.exec("DELETE FROM users WHERE id = 'admin2'");
  }
  // The case needs the session row to outlive its user. Without the row the request would count as
  // not logged in, and the answer would not be kUserGone.
  ASSERT_TRUE(sessionExists(ghost.sessionID));
  auto reseller = addSession("reseller");
  auto suspended = addSession("client2");
  auto orphan = addSession("orphan");
  auto loose = addSession("loose");

  struct Case {
    const char* name;
    CreatedSession session;
    int status;
    std::string_view error;
    bool sessionKept;
  };
  // Sessions that can never be used again, of a vanished user or a reseller, are deleted when
  // seen. Those refused over the account are kept. A missing account row and a client with no
  // account are treated like a suspended one.
  const Case cases[] = {
      {"vanished user", ghost, 401, kUserGone, false},
      {"reseller", reseller, 403, kResellerDisabled, false},
      {"suspended account", suspended, 403, kAccountSuspended, true},
      {"missing account row", orphan, 403, kAccountSuspended, true},
      {"client without account", loose, 403, kAccountSuspended, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response = send("GET", "/api/auth/me", cookie(c.session));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(errorOf(response), c.error);
    EXPECT_EQ(sessionExists(c.session.sessionID), c.sessionKept);
  }
}

TEST_F(AccessTest, SessionValuesReachTheHandlers) {
  const TimePoint elevated = kStart + 10min;
  // The arguments after the user name are the session this one was started from ("" for an
  // ordinary login), the flag that two-factor set-up is still due, and the end of the elevation.
  auto admin = addSession("admin", "", false, elevated);
  ASSERT_TRUE(db->exec("UPDATE users SET totp_enabled = 1 WHERE id = 'admin'"));
  nlohmann::json body = json(send("GET", "/api/auth/me", cookie(admin)));
  // The whole object is compared, so an unexpected key such as impersonatorId fails the test as
  // well. Outside impersonation sessionId and realSessionId are the same.
  EXPECT_EQ(body, (nlohmann::json{{"userId", "admin"},
                                  {"username", "admin"},
                                  {"role", "superadmin"},
                                  {"accountId", ""},
                                  {"sessionId", admin.sessionID},
                                  {"realSessionId", admin.sessionID},
                                  {"elevatedUntil", elevated.time_since_epoch().count()},
                                  {"totpEnabled", true}}));

  auto client = addSession("client1");
  body = json(send("GET", "/api/account", cookie(client)));
  EXPECT_EQ(body["role"], "client");
  EXPECT_EQ(body["accountId"], "acc1");
  EXPECT_EQ(body["elevatedUntil"], 0) << "never elevated: the zero time";
  EXPECT_FALSE(body.contains("impersonatorId"));
}

TEST_F(AccessTest, AnAdministratorActsAsAClientOnlyThroughAnImpersonationOfTheirOwnSession) {
  const TimePoint adminElevated = kStart + 10min;
  auto admin = addSession("admin", "", false, adminElevated);
  // Binds the client session to the administrator's session. The binding is to that session and
  // not to the person, so the cookie counts only next to the session it was started from.
  auto acting = addSession("client1", admin.sessionID);

  nlohmann::json body = json(send("GET", "/api/auth/me", both(admin, acting)));
  EXPECT_EQ(body["userId"], "client1");
  EXPECT_EQ(body["role"], "client");
  EXPECT_EQ(body["accountId"], "acc1");
  EXPECT_EQ(body["sessionId"], acting.sessionID);
  EXPECT_EQ(body["realSessionId"], admin.sessionID);
  EXPECT_EQ(body["impersonatorId"], "admin");
  EXPECT_EQ(body["elevatedUntil"], adminElevated.time_since_epoch().count()) << "the administrator's window";

  // While acting as the client: client routes admit, administrator routes refuse, and the
  // administrator's fresh authentication opens the client's fresh routes.
  EXPECT_EQ(send("GET", "/api/account", both(admin, acting)).status, 200);
  EXPECT_EQ(send("DELETE", "/api/domains/d1", both(admin, acting)).status, 200);
  http::Response refused = send("GET", "/api/admin/packages", both(admin, acting));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), kInsufficientPermissions);
  // Not impersonating, the administrator is refused on client routes.
  EXPECT_EQ(errorOf(send("GET", "/api/account", cookie(admin))), kInsufficientPermissions);
  EXPECT_EQ(send("GET", "/api/admin/packages", cookie(admin)).status, 200);
}

// A bad impersonation cookie is not an error: the request still answers 200, under the
// administrator's own identity and session.
TEST_F(AccessTest, ImpersonationThatDoesNotHoldLeavesTheAdministratorAsThemselves) {
  auto admin = addSession("admin");
  auto otherAdmin = addSession("admin2");
  auto fromOther = addSession("client1", otherAdmin.sessionID);
  auto notAClient = addSession("admin2", admin.sessionID);
  auto plainClient = addSession("client1");
  // The clock is set back only while this session is created, so on return to kStart it is three
  // hours old and past its expiry. The other sessions are made at kStart and stay valid.
  clock.set(kStart - 3h);
  auto expired = addSession("client1", admin.sessionID);
  clock.set(kStart);
  auto suspendedClient = addSession("client2", admin.sessionID);

  struct Case {
    const char* name;
    std::string impersonateCookie;
    bool acts;
  };
  const Case cases[] = {
      {"started from another session", fromOther.token, false},
      {"user is not a client", notAClient.token, false},
      {"ordinary client session", plainClient.token, false},
      {"expired", expired.token, false},
      {"empty", "", false},
      {"garbage", std::string(300, 'z'), false},
      {"the admin's own token", admin.token, false},
      // The impersonated client's account status is not what decides here.
      {"client of a suspended account", suspendedClient.token, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response =
        send("GET", "/api/auth/me", "korvel_session=" + admin.token + "; korvel_impersonate=" + c.impersonateCookie);
    ASSERT_EQ(response.status, 200);
    nlohmann::json body = json(response);
    if (c.acts) {
      EXPECT_EQ(body["impersonatorId"], "admin");
    } else {
      EXPECT_EQ(body["userId"], "admin");
      EXPECT_EQ(body["role"], "superadmin");
      EXPECT_EQ(body["sessionId"], admin.sessionID);
      EXPECT_FALSE(body.contains("impersonatorId"));
    }
  }
  // Checked after the loop because the removal happens when the "expired" row sends the cookie.
  EXPECT_FALSE(sessionExists(expired.sessionID)) << "an expired impersonation session is removed when seen";
}

// The acting session is a genuine one, started by an administrator, so the refusal to use it comes
// from the role of the korvel_session owner and not from a defect in the cookie.
TEST_F(AccessTest, AClientIgnoresAnImpersonationCookie) {
  auto admin = addSession("admin");
  auto acting = addSession("client1", admin.sessionID);
  addAccount("acc3", "active");
  addUser("client3", "client", "acc3");
  auto client3 = addSession("client3");
  nlohmann::json body =
      json(send("GET", "/api/auth/me", "korvel_session=" + client3.token + "; korvel_impersonate=" + acting.token));
  EXPECT_EQ(body["userId"], "client3");
  EXPECT_EQ(body["sessionId"], client3.sessionID);
  EXPECT_FALSE(body.contains("impersonatorId"));
}

TEST_F(AccessTest, TwoFactorSetUpFlagLimitsTheReachablePaths) {
  auto flagged = addSession("admin", "", true);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The 403 rows are routes this superadmin could otherwise reach. The error text checked below
  // shows that the set-up rule refused them, and not the role check.
  const Case cases[] = {
      {"GET", "/api/auth/me", 200},           {"POST", "/api/auth/2fa/setup", 200}, {"POST", "/api/auth/logout", 200},
      {"POST", "/api/auth/2fa/disable", 403}, {"POST", "/api/auth/reauth", 403},    {"GET", "/api/admin/packages", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response response = send(c.method, c.target, cookie(flagged));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(errorOf(response), kSetup2FARequired);
    }
  }
  // The flag of the administrator's own session counts while acting as a client.
  auto acting = addSession("client1", flagged.sessionID);
  EXPECT_EQ(errorOf(send("GET", "/api/account", both(flagged, acting))), kSetup2FARequired);
}

TEST(AllowedDuring2FASetupTest, FivePathsWithOneOptionalTrailingSlash) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // The match is exact and case-sensitive apart from a single trailing slash, so "/api/auth/me/"
  // passes but "/api/auth/me//" does not. Disabling two-factor, reauth and the password change
  // stay closed.
  const Case cases[] = {
      {"/api/auth/me", true},          {"/api/auth/me/", true},          {"/api/auth/me//", false},
      {"/api/auth/logout", true},      {"/api/auth/2fa/skip", true},     {"/api/auth/2fa/setup", true},
      {"/api/auth/2fa/enable/", true}, {"/api/auth/2fa/disable", false}, {"/api/auth/reauth", false},
      {"/api/auth/password", false},   {"/api/auth/ME", false},          {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowedDuring2FASetup(c.path), c.allowed) << c.path;
  }
}

TEST_F(AccessTest, FreshAuthenticationMustLieStrictlyInTheFuture) {
  struct Case {
    const char* name;
    TimePoint elevatedUntil;
    int status;
  };
  // Elevation ending at the current instant is already over: kStart is refused and kStart + 1ns
  // admitted. The default TimePoint lies long before kStart and needs no special case.
  const Case cases[] = {
      {"never elevated", TimePoint{}, 403},          {"ends exactly now", kStart, 403},
      {"ended a nanosecond ago", kStart - 1ns, 403}, {"ends in a nanosecond", kStart + 1ns, 200},
      {"ends in ten minutes", kStart + 10min, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per row, since the elevation belongs to the session and not to the user.
    auto admin = addSession("admin", "", false, c.elevatedUntil);
    http::Response response = send("POST", "/api/admin/accounts/a1/suspend", cookie(admin));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(errorOf(response), kReauthRequired);
    }
  }
}

TEST_F(AccessTest, RefusalsAfterTheAuditStepAreStillRecorded) {
  auto client = addSession("client1");
  auto admin = addSession("admin");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string cookies;
    const char* result;
  };
  // Each refusal comes from a different filter behind the audit step: session, role, then fresh
  // check. A null result means that no line is expected, as an unknown path runs no route group.
  const Case cases[] = {
      {"no session", "POST", "/api/packages", "", nullptr},  // no route: nothing to audit
      {"session refuses", "POST", "/api/auth/me", "", "error 401"},
      {"role refuses", "POST", "/api/admin/packages", cookie(client), "error 403"},
      {"fresh check refuses", "POST", "/api/admin/accounts/a1/suspend", cookie(admin), "error 403"},
      {"admitted", "POST", "/api/admin/packages", cookie(admin), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps appending across requests, so it is emptied for each row to let the size
    // check see one request alone.
    auditLines.clear();
    send(c.method, c.target, c.cookies);
    if (c.result == nullptr) {
      EXPECT_TRUE(auditLines.empty());
      continue;
    }
    ASSERT_EQ(auditLines.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(auditLines[0])["audit"]["result"], c.result);
  }
}

TEST_F(AccessTest, RequireRoleAdmitsOnlyItsRoles) {
  struct Case {
    std::vector<std::string> roles;
    std::optional<std::string> role;
    bool admitted;
  };
  // Names must match exactly, so "Client" is not "client", and one match in the list is enough. A
  // context without a role is read as having the empty one: it fails against "client" but matches
  // a list that contains "".
  const Case cases[] = {
      {{"superadmin"}, "superadmin", true},
      {{"client"}, "superadmin", false},
      {{"client", "superadmin"}, "client", true},
      {{"client"}, std::nullopt, false},
      {{""}, std::nullopt, true},
      {{"client"}, "Client", false},
  };
  for (const Case& c : cases) {
    http::Request request = makeRequest("GET", "/x");
    http::Response response;
    // The filter runs on a bare context with no session step before it, which makes the unset role
    // testable. Admission shows only as the context not being aborted, since no handler follows to
    // write an answer.
    http::Context ctx(request, response, "192.0.2.10");
    if (c.role) ctx.set(http::ctxkey::role, *c.role);
    RequireRole(c.roles)(ctx);
    EXPECT_EQ(!ctx.aborted(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(errorOf(response), kInsufficientPermissions);
    }
  }
}

}  // namespace
}  // namespace korvel::auth
