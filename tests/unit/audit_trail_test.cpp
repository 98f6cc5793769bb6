/*
 * Follows an audit event from its text to where it is kept. The first tests cover the helpers:
 * repairing UTF-8, trimming, truncating, and formatting the time, the JSON line and the summary.
 * RecordTest then passes whole events to Record, which writes a row to audit_logs and a line to a
 * sink, and AuditMiddlewareTest sends HTTP requests through a router whose middleware builds the
 * events. Each layer relies on the one before: the later tests check validity with the repair
 * function that the first ones pin down. The time zone is process-wide, so it has to be set before
 * local times are compared.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/escape.h"
#include "support/auth_fixture.h"

namespace korvel::audit {
namespace {

using namespace std::chrono_literals;
using database::TimePoint;
using korvel::testing::makeRequest;

// The UTF-8 bytes of U+2026, which truncate appends after a cut.
const std::string kEllipsis = "\xE2\x80\xA6";
// The UTF-8 bytes of U+FFFD, which stand in for each malformed byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// Local time is the process's zone; these tests fix it.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Repair leaves valid text unchanged, so text that comes back the same is valid.
bool validUtf8(const std::string& text) { return text::sanitizeUtf8(text) == text; }

TEST(Utf8Test, RepairReplacesEveryMalformedByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Replacement goes byte by byte and not once per broken sequence: the three bytes of the
  // surrogate give three marks, and the two bytes of the euro sign cut short give two. A NUL byte
  // is valid and stays; that case passes the length 8, because the string would otherwise end at
  // the NUL.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", kReplacement},
      {"a\x80z", "a" + kReplacement + "z"},
      {"\xC0\xAF", kReplacement + kReplacement},                                        // overlong "/"
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},                     // surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {"end\xE2\x82", "end" + kReplacement + kReplacement},                             // cut short
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::sanitizeUtf8(c.in), c.out);
  }
}

TEST(Utf8Test, TrimRemovesAsciiAndUnicodeSpaceAroundTheText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last case C2 is the first byte of both U+0085 and U+00A0, which are spaces, but its
  // second byte is missing. Trimming must decode whole characters and not judge by the first byte.
  const Case cases[] = {
      {" \t\r\n\v\fadmin ", "admin"},
      {"\u00a0123456\u3000", "123456"},
      {"\u2028\u0085\u202f", ""},
      {"a\u00a0b", "a\u00a0b"},                // inner space stays
      {"\u200b123456", "\u200b123456"},        // zero-width space is not white space
      {"caf\xC3\xA9\xC2", "caf\xC3\xA9\xC2"},  // a cut sequence is no space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trimUnicodeSpace(c.in), c.out) << c.in;
  }
}

TEST(TruncateTest, CutsBytesButNeverInsideACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  };
  // The limit counts the bytes kept before the ellipsis, so a cut result can be three bytes longer
  // than n. With 199 letters and a euro sign, byte 200 falls inside the sign, so the cut moves
  // back to 199. With 197 letters the sign ends exactly at 200 and stays. Among stray continuation
  // bytes there is no character to protect, so the cut stays at 4 and does not move back to "ab".
  const Case cases[] = {
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(300, 'a'), 200, std::string(200, 'a') + kEllipsis},
      {std::string(199, 'a') + euro, 200, std::string(199, 'a') + kEllipsis},
      {std::string(198, 'a') + euro + "b", 200, std::string(198, 'a') + kEllipsis},
      {std::string(197, 'a') + euro + "bc", 200, std::string(197, 'a') + euro + kEllipsis},
      {"ab\x80\x80\x80\x80xyz", 4, "ab\x80\x80" + kEllipsis},  // stray bytes are single units
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate(c.text, c.n), c.out) << c.text.size() << "/" << c.n;
  }
}

TEST(EncodeTest, MembersInOrderEmptyOnesLeftOutAndHtmlCharactersEscaped) {
  // The line shows local time, so the trailing Z expected below depends on this zone.
  setZone("UTC");
  Event event;
  // Counted from the epoch, 1700000000 seconds is 2023-11-14 22:13:20 UTC. The 120 ms appear as
  // .12, because trailing zeros of the fraction are dropped.
  event.Time = TimePoint{} + 1700000000s + 120ms;
  event.UserID = "u1";
  event.Username = "admin";
  event.IP = "192.0.2.10";
  event.Action = "POST /api/admin/packages";
  event.TargetID = "id=<script>&\"x\"";
  event.Result = "ok";
  event.Details = "line\nbreak\ttab\\ \x01";
  EXPECT_EQ(encodeLine(event),
            R"({"audit":{"time":"2023-11-14T22:13:20.12Z","userId":"u1","username":"admin","ip":"192.0.2.10",)"
            R"("action":"POST /api/admin/packages","targetId":"id=\u003cscript\u003e\u0026\"x\"","result":"ok",)"
            R"("details":"line\nbreak\ttab\\ \u0001"}})");

  // An event with nothing but a time shows which members are optional: the user, the target and
  // the details vanish, whereas ip, action and result are written even when empty.
  Event bare;
  bare.Time = TimePoint{} + 1700000000s;
  EXPECT_EQ(encodeLine(bare), R"({"audit":{"time":"2023-11-14T22:13:20Z","ip":"","action":"","result":""}})");

  // The field Impersonator is written under the key impersonatorId. These checks parse the line,
  // since the order of the members is pinned above.
  bare.Impersonator = "a";
  bare.TargetType = "setting";
  EXPECT_EQ(nlohmann::json::parse(encodeLine(bare))["audit"]["impersonatorId"], "a");
  EXPECT_EQ(nlohmann::json::parse(encodeLine(bare))["audit"]["targetType"], "setting");
}

TEST(EncodeTest, TimesAreRfc3339InLocalTime) {
  struct Case {
    const char* zone;
    TimePoint t;
    const char* text;
  };
  // The sign in a POSIX TZ value is reversed: UTC-2 lies two hours east of Greenwich and is
  // written +02:00, which moves 22:13:20 to 00:13:20 on the next day. A fraction has as many
  // digits as it needs, up to nine, and none for a whole second.
  const Case cases[] = {
      {"UTC", TimePoint{} + 1700000000s + 1ns, "2023-11-14T22:13:20.000000001Z"},
      {"UTC", TimePoint{} + 1700000000s + 500ms, "2023-11-14T22:13:20.5Z"},
      {"UTC-2", TimePoint{} + 1700000000s, "2023-11-15T00:13:20+02:00"},
      {"UTC+5:30", TimePoint{} + 1700000000s, "2023-11-14T16:43:20-05:30"},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(formatRFC3339(c.t), c.text) << c.zone;
  }
  // The zone belongs to the process, so the last case would otherwise still apply to tests that
  // run later.
  setZone("UTC");
}

TEST(SummaryTest, FieldsTrimmed) {
  Event event;
  event.Result = "ok";
  event.Username = "admin";
  // The impersonator label is written even without a value. Empty details add nothing, not even
  // the space that would set them off.
  EXPECT_EQ(summaryText(event), "result=ok user=admin impersonator=");
  event.Impersonator = "a1";
  event.Details = "impersonate bob  ";
  // The two spaces at the end of the details are trimmed away.
  EXPECT_EQ(summaryText(event), "result=ok user=admin impersonator=a1 impersonate bob");
}

// Gives the tests a database and a sink that keeps its lines in memory. The user admin is added
// because audit_logs.user_id is a foreign key: an event with an unknown user id gets no row.
class RecordTest : public korvel::testing::RouterDbTest {
 protected:
  void SetUp() override {
    RouterDbTest::SetUp();
    setZone("UTC");
    addUser("admin", "superadmin");
  }

  // ASSERT cannot be used in a function that returns a value, so an empty list is reported with
  // EXPECT and answered with a null value. Calling back() on an empty vector would be undefined.
  nlohmann::json lastLine() {
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
  }

  std::vector<std::string> lines;
  // Copies each line, since the view need not stay valid after the call. It writes to this
  // fixture's lines, so it must not be used after the fixture is gone.
  LineSink sink = [this](std::string_view line) { lines.emplace_back(line); };
};

TEST_F(RecordTest, WritesTheRowAndTheLine) {
  Event event;
  event.Time = TimePoint{} + 1700000000s;
  event.UserID = "admin";
  event.Username = "admin";
  event.IP = "192.0.2.10";
  event.Action = "ADMIN_2FA_POLICY";
  event.TargetType = "setting";
  event.TargetID = "require_admin_2fa";
  event.Result = "ok";
  event.Details = "on";
  Record(*db, event, sink);

  const database::Row row = rowOf(
      "SELECT id, user_id, action, target_type, target_id, details, ip_address, created_at "
      "FROM audit_logs");
  EXPECT_EQ(row.text(0).size(), 36U);
  EXPECT_EQ(row.text(1), "admin");
  EXPECT_EQ(row.text(2), "ADMIN_2FA_POLICY");
  EXPECT_EQ(row.text(3), "setting");
  EXPECT_EQ(row.text(4), "require_admin_2fa");
  // The column holds the text that summaryText builds, so the result and the names stand before
  // the details. The JSON line keeps them as separate members.
  EXPECT_EQ(row.text(5), "result=ok user=admin impersonator= on");
  EXPECT_EQ(row.text(6), "192.0.2.10");
  // The time survives the way into the database and back unchanged.
  EXPECT_EQ(row.time(7), event.Time);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lastLine()["audit"]["details"], "on") << "the line carries the event's own details";
  EXPECT_EQ(lastLine()["audit"]["time"], "2023-11-14T22:13:20Z");
}

TEST_F(RecordTest, AnEventWithoutUserIsStoredWithNullAndStampedWithTheTime) {
  // Neither Time nor UserID is set: the missing time is replaced with the current one, and the
  // missing user becomes NULL, which the foreign key accepts.
  Event event;
  event.Username = "root (cli)";
  event.Action = "CLI issue-ssl";
  event.Result = "ok";
  // Taken before the call, so the stamped time cannot be earlier than this.
  const TimePoint before = database::now();
  Record(*db, event, sink);
  const database::Row row = rowOf("SELECT user_id, target_type, created_at FROM audit_logs");
  EXPECT_TRUE(row.isNull(0));
  // In contrast to the user, an empty target type is stored as a value and not as NULL.
  EXPECT_FALSE(row.isNull(1));
  // A time that cannot be read falls back to the epoch, which is earlier than before and so fails
  // the check.
  EXPECT_GE(row.time(2).value_or(TimePoint{}), before);
  EXPECT_FALSE(lastLine()["audit"].contains("userId"));
  EXPECT_EQ(lastLine()["audit"]["username"], "root (cli)");
}

TEST_F(RecordTest, AFailedInsertStillWritesTheLine) {
  Event event;
  event.UserID = "no-such-user";  // the foreign key refuses the row
  event.Action = "LOGIN";
  event.Result = "failed (password)";
  Record(*db, event, sink);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), 0);
  // The line does not depend on the insert, so the event is still on record when the database
  // refuses it.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lastLine()["audit"]["userId"], "no-such-user");
}

TEST_F(RecordTest, MalformedUtf8IsRepairedInTheRowAndTheLine) {
  Event event;
  event.Username = "bad\xFFname";
  event.Action = "POST /api/x/\xC3";
  event.TargetID = "path=\xE2\x82";
  event.Result = "ok";
  // The first three bytes of a four-byte character, cut off before the last one.
  event.Details = std::string("\xF0\x9F\x98", 3) + "<&>";
  Record(*db, event, sink);
  const database::Row row = rowOf("SELECT action, target_id, details FROM audit_logs");
  EXPECT_EQ(row.text(0), "POST /api/x/" + kReplacement);
  EXPECT_EQ(row.text(1), "path=" + kReplacement + kReplacement);
  // This column is the summary, so it joins the broken username with the broken details. Both must
  // be repaired for the whole text to be valid.
  EXPECT_TRUE(validUtf8(row.text(2)));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(validUtf8(lines[0]));
  EXPECT_EQ(lastLine()["audit"]["username"], "bad" + kReplacement + "name");
}

// The audit middleware on an /api group, with a handler that answers what the test asks for.
class AuditMiddlewareTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    http::RouterOptions options;
    // Discards what the router logs about a caught exception, so that the throwing route does not
    // clutter the test output.
    options.recoveryLog = [](std::string_view) {};
    router = makeRouter(std::move(options));
    ASSERT_TRUE(router);
    // The middleware belongs to the group, so it covers every route registered through api below,
    // including those with handlers of their own in front.
    http::RouteGroup api = router->group("/api", {Middleware(*db, sink)});
    // The status comes from the query, 200 by default, so a test picks the outcome by its URL. The
    // details travel to the middleware through the context.
    auto answer = [](http::Context& ctx) -> Result<void> {
      const int status = std::stoi(ctx.request().query("status").value_or("200"));
      if (auto details = ctx.request().query("details")) ctx.set(http::ctxkey::auditDetails, *details);
      ctx.error(status, "answer");
      return {};
    };
    // Aborts the chain, so answer does not run. The refusal must be audited all the same.
    auto refuse = [](http::Context& ctx) { ctx.abortWithError(403, "refused"); };
    // Sets the identity on the route itself, behind the group's middleware, so the middleware has
    // to read these keys after the handlers have run.
    auto identify = [](http::Context& ctx) {
      ctx.set(http::ctxkey::userId, "admin");
      ctx.set(http::ctxkey::username, "admin");
      ctx.set(http::ctxkey::impersonatorId, "boss");
    };
    // The same routes exist for every method, so the method alone decides whether a request is
    // audited.
    for (const char* method : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE"}) {
      api.handle(method, "/admin/domains/:id", answer);
      api.handle(method, "/admin/domains/:id/dns/:recordId", answer);
    }
    api.post("/guarded", {refuse}, answer);
    api.post("/identified", {identify}, answer);
    api.post("/explodes", [](http::Context&) -> Result<void> { throw std::runtime_error("boom"); });
  }

  http::Response send(const std::string& method, const std::string& target) {
    return serve(*router, makeRequest(method, target));
  }

  std::unique_ptr<http::Router> router;
};

TEST_F(AuditMiddlewareTest, ReadingRequestsAreNeverAudited) {
  // The refused and failed statuses are included, because an error must not make a reading request
  // count as an action.
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    for (const char* status : {"200", "403", "500"}) {
      send(method, std::string("/api/admin/domains/d1?status=") + status);
    }
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST_F(AuditMiddlewareTest, ActionTargetAndResult) {
  const std::string longValue(300, 'v');
  struct Case {
    const char* method;
    std::string target;
    std::string action;
    std::string targetId;
    std::string result;
  };
  // The action names the route pattern, while the actual values go into the target, sorted by
  // name: accountId before id, and path between id and recordId. An empty value such as accountId=
  // is left out. A query value is cut after 200 bytes, but a route parameter is kept in full, here
  // with 300. The result turns from ok to an error between status 399 and 400.
  const Case cases[] = {
      {"DELETE", "/api/admin/domains/d1?accountId=a1", "DELETE /api/admin/domains/:id", "accountId=a1 id=d1", "ok"},
      {"PUT", "/api/admin/domains/d2/dns/r9?path=/x&accountId=", "PUT /api/admin/domains/:id/dns/:recordId",
       "id=d2 path=/x recordId=r9", "ok"},
      {"POST", "/api/admin/domains/d1?path=" + longValue, "POST /api/admin/domains/:id",
       "id=d1 path=" + std::string(200, 'v') + kEllipsis, "ok"},
      {"POST", "/api/admin/domains/" + longValue, "POST /api/admin/domains/:id", "id=" + longValue, "ok"},
      {"POST", "/api/admin/domains/d1?status=400", "POST /api/admin/domains/:id", "id=d1", "error 400"},
      {"POST", "/api/admin/domains/d1?status=399", "POST /api/admin/domains/:id", "id=d1", "ok"},
      {"POST", "/api/guarded", "POST /api/guarded", "", "error 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    // Cleared for each request, so the size check below proves exactly one line per request.
    lines.clear();
    send(c.method, c.target);
    ASSERT_EQ(lines.size(), 1U);
    nlohmann::json audit = lastLine()["audit"];
    EXPECT_EQ(audit["action"], c.action);
    // The member is absent when the target is empty, as for /api/guarded, so a missing one is read
    // as an empty text.
    EXPECT_EQ(audit.value("targetId", ""), c.targetId);
    EXPECT_EQ(audit["result"], c.result);
    EXPECT_FALSE(audit.contains("targetType"));
    EXPECT_EQ(audit["ip"], "192.0.2.10");
  }
  // One row for each of the cases; unlike lines, the table is not cleared between them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs"), 7);
}

TEST_F(AuditMiddlewareTest, UserDetailsAndImpersonatorComeFromTheContext) {
  send("POST", "/api/identified?details=impersonate%20bob");
  nlohmann::json audit = lastLine()["audit"];
  EXPECT_EQ(audit["userId"], "admin");
  EXPECT_EQ(audit["username"], "admin");
  EXPECT_EQ(audit["impersonatorId"], "boss");
  EXPECT_EQ(audit["details"], "impersonate bob");
  const database::Row row = rowOf("SELECT user_id, details FROM audit_logs");
  EXPECT_EQ(row.text(0), "admin");
  // The impersonator boss was not added as a user, yet the row is accepted, because the name is
  // stored inside the summary text.
  EXPECT_EQ(row.text(1), "result=ok user=admin impersonator=boss impersonate bob");
}

TEST_F(AuditMiddlewareTest, MalformedUtf8InPathsAndQueriesIsRecordedRepaired) {
  // Percent-decoding turns these into raw bytes: bytes that UTF-8 never uses, a lone first byte, a
  // euro sign across the 200-byte limit, a cut four-byte character with a surrogate in the
  // details, and NUL bytes in both a route parameter and a query value.
  const std::vector<std::string> targets = {
      "/api/admin/domains/%FF%FE",
      "/api/admin/domains/d1?path=%C3",
      "/api/admin/domains/d1?path=" + std::string(199, 'a') + "%E2%82%AC",
      "/api/admin/domains/d1?accountId=%F0%9F%98&details=%ED%A0%80",
      "/api/admin/domains/%00x?path=%00",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    lines.clear();
    http::Response response = send("POST", target);
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(validUtf8(lines[0]));
    // Valid UTF-8 is not enough for JSON: the decoded NUL has to be escaped too.
    EXPECT_TRUE(nlohmann::json::accept(lines[0]));
  }
  auto rows = db->query("SELECT target_id, details FROM audit_logs");
  ASSERT_TRUE(rows);
  // The rows of all requests are still there, so none of the inserts failed over its bytes.
  ASSERT_EQ(rows->size(), targets.size());
  for (const auto& row : *rows) {
    EXPECT_TRUE(validUtf8(row.text(0))) << row.text(0);
    EXPECT_TRUE(validUtf8(row.text(1))) << row.text(1);
  }
  // The pattern matches the third target alone, the one whose path begins with the letter a. The
  // 199 letters fit and the three-byte sign does not, so it is dropped whole, with no replacement
  // mark left behind.
  const database::Row cut = rowOf("SELECT target_id FROM audit_logs WHERE target_id LIKE 'id=d1 path=aaa%'");
  EXPECT_EQ(cut.text(0), "id=d1 path=" + std::string(199, 'a') + kEllipsis) << "cut before the euro sign";
}

TEST_F(AuditMiddlewareTest, AHandlerThatThrowsIsRecordedAsAServerError) {
  http::Response response = send("POST", "/api/explodes");
  EXPECT_EQ(response.status, 500);
  // The exception must not skip the audit, and the request must not be recorded twice on its way
  // out.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lastLine()["audit"]["result"], "error 500");
}

}  // namespace
}  // namespace korvel::audit
