/*
 * Runs the session functions against a real test database and a clock that moves only when a test
 * moves it. Sessions are usually created through the fixture, which gives back both the row id and
 * the secret token: the token goes into LookupSession, the id into direct queries on the stored
 * row. Lookups have side effects, since they can refresh last_seen or delete an expired row, so
 * the order of clock changes and lookups is part of each timing test.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/auth_fixture.h"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
using korvel::testing::kStart;

class SessionTest : public korvel::testing::PanelDbTest {
 protected:
  // The base SetUp runs first because the rows need its database. The account is added before the
  // client that refers to it.
  void SetUp() override {
    PanelDbTest::SetUp();
    addUser("admin", "superadmin");
    addAccount("acc1", "active");
    addUser("client1", "client", "acc1");
  }

  // Reads the stored text rather than a parsed time, so a test can tell that the column was not
  // rewritten at all.
  std::string lastSeenText(const std::string& id) {
    return rowOf("SELECT last_seen FROM sessions WHERE id = ?", id).text(0);
  }
};

TEST_F(SessionTest, TokensAreRandomHexAndOnlyTheirHashIsStored) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    auto token = newToken();
    ASSERT_TRUE(token);
    // 64 hex digits carry 32 random bytes.
    EXPECT_EQ(token->size(), 64U);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 20U);

  // The published SHA-256 test vector for "abc" pins the algorithm and the lowercase hex form;
  // changing either would orphan the tokens already stored.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto created = addSession("admin");
  const database::Row row = rowOf(
      "SELECT token, user_agent, ip_address, impersonator_session_id, setup_2fa_required, "
      "elevated_until FROM sessions WHERE id = ?",
      created.sessionID);
  EXPECT_EQ(row.text(0), hashToken(created.token));
  EXPECT_NE(row.text(0), created.token);
  EXPECT_EQ(row.text(1), "test-agent");
  EXPECT_EQ(row.text(2), "192.0.2.10");
  // A session without an impersonator stores an empty string, not NULL, while an unset elevation
  // is NULL. Queries on these columns have to respect the difference.
  EXPECT_FALSE(row.isNull(3));
  EXPECT_EQ(row.text(3), "");
  EXPECT_EQ(row.int64(4), 0);
  EXPECT_TRUE(row.isNull(5));
}

TEST_F(SessionTest, CreateAndLookUpCarryEveryField) {
  // Ten minutes differs from both the start and the 12-hour expiry, so mixed-up time columns would
  // show.
  const TimePoint elevated = kStart + 10min;
  auto created = addSession("admin", "", true, elevated);
  auto session = LookupSession(*db, created.token, clock.clock());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->ID, created.sessionID);
  EXPECT_EQ(session->UserID, "admin");
  EXPECT_EQ(session->ImpersonatorID, "");
  EXPECT_TRUE(session->Setup2FA);
  EXPECT_EQ(session->ElevatedUntil, elevated);
  EXPECT_EQ(session->LastSeen, kStart);
  EXPECT_EQ(session->ExpiresAt, kStart + 12h);

  auto impersonation = addSession("client1", created.sessionID);
  auto acting = LookupSession(*db, impersonation.token, clock.clock());
  ASSERT_TRUE(acting);
  EXPECT_EQ(acting->ImpersonatorID, created.sessionID);
  // A session never elevated reads back as the default TimePoint, which lies before any clock
  // value used here.
  EXPECT_EQ(acting->ElevatedUntil, TimePoint{});
}

TEST_F(SessionTest, UserAgentIsKeptToThreeHundredBytesOnACharacterBoundary) {
  struct Case {
    std::string agent;
    std::string stored;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The limit is 300 bytes, but a character is never split: 299 letters plus a 3-byte euro sign
  // make 302, and a cut at 300 would leave one stray byte, so the whole sign goes and 299 remain.
  // The invalid byte 0xFF is stored as the three bytes of U+FFFD.
  const Case cases[] = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a')},
      {std::string(299, 'a') + euro, std::string(299, 'a')},
      {std::string(10, 'a') + "\xFF", std::string(10, 'a') + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto created = CreateSession(*db, "admin", "192.0.2.10", c.agent, "", false, {}, clock.clock());
    ASSERT_TRUE(created);
    const database::Row row = rowOf("SELECT user_agent FROM sessions WHERE id = ?", created->sessionID);
    EXPECT_EQ(row.text(0), c.stored);
  }
}

TEST_F(SessionTest, CreateFailsForAnUnknownUserAndStoresNothing) {
  auto created = CreateSession(*db, "nobody", "192.0.2.10", "ua", "", false, {}, clock.clock());
  EXPECT_FALSE(created);
  // The failed creation must leave no row behind, not merely return an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SessionTest, MalformedTokensAreRefusedWithTheirTexts) {
  auto created = addSession("admin");
  // Without a database, only the two "no session" cases can still answer.
  struct Case {
    std::string token;
    std::string_view error;
  };
  // Empty tokens and those over 128 bytes count as no session at all; anything from 1 to 128 bytes
  // that matches no row is an invalid session. The 63 and 65 character variants show that a near
  // match is not enough.
  const Case cases[] = {
      {"", kNoSession},
      {std::string(129, 'a'), kNoSession},
      {std::string(100000, 'x'), kNoSession},
      {std::string(128, 'a'), kInvalidSession},
      {created.token.substr(0, 63), kInvalidSession},
      {created.token + "0", kInvalidSession},
      {std::string("\0\xFF\x01';--", 7), kInvalidSession},
      {hashToken(created.token), kInvalidSession},  // the stored value itself is no token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.size());
    auto session = LookupSession(*db, c.token, clock.clock());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_EQ(session.error().kind(), ErrorKind::Unauthorized);
  }
  // Refused tokens must not remove the real session as a side effect.
  EXPECT_TRUE(sessionExists(created.sessionID));
}

TEST_F(SessionTest, OverlongTokensAreRefusedWithoutReadingTheDatabase) {
  // A database file that is gone cannot answer: "no session" proves nothing was read.
  auto created = addSession("admin");
  // With the table gone, any query fails. The real token below shows how such a failure looks: an
  // invalid session, which differs from the answer given before any query.
  ASSERT_TRUE(db->exec("DROP TABLE sessions"));
  EXPECT_EQ(LookupSession(*db, std::string(129, 'a'), clock.clock()).error().message(), kNoSession);
  EXPECT_EQ(LookupSession(*db, "", clock.clock()).error().message(), kNoSession);
  EXPECT_EQ(LookupSession(*db, created.token, clock.clock()).error().message(), kInvalidSession);
}

TEST_F(SessionTest, IdleAndAbsoluteLimitsExpireOnlyAfterTheirBoundary) {
  struct Case {
    const char* name;
    Duration idleBeforeUse;  // time since last_seen when the lookup runs
    bool valid;
  };
  // The idle limit is inclusive: two hours exactly still passes, and one nanosecond more does not.
  const Case cases[] = {
      {"exactly two hours idle", 2h, true},
      {"a nanosecond past two hours", 2h + 1ns, false},
      {"three hours idle", 3h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same time, because the previous one moved the clock.
    clock.set(kStart);
    auto created = addSession("admin");
    clock.advance(c.idleBeforeUse);
    auto session = LookupSession(*db, created.token, clock.clock());
    EXPECT_EQ(session.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(session.error().message(), kSessionExpired);
    }
    // An expired lookup also deletes the row, so validity and existence must agree.
    EXPECT_EQ(sessionExists(created.sessionID), c.valid);
  }

  // Kept alive by use every hour, the session still ends at its absolute limit.
  clock.set(kStart);
  auto created = addSession("admin");
  // Hourly use keeps the idle time under two hours, which leaves the absolute limit as the only
  // one that can end the session.
  for (int hour = 1; hour <= 11; ++hour) {
    clock.set(kStart + std::chrono::hours(hour));
    ASSERT_TRUE(LookupSession(*db, created.token, clock.clock())) << hour;
  }
  clock.set(kStart + 12h);
  EXPECT_TRUE(LookupSession(*db, created.token, clock.clock()));
  // The last use was a nanosecond ago and the idle limit is far off, so this can only be the
  // 12-hour limit, which also includes its boundary.
  clock.set(kStart + 12h + 1ns);
  EXPECT_EQ(LookupSession(*db, created.token, clock.clock()).error().message(), kSessionExpired);
  EXPECT_FALSE(sessionExists(created.sessionID));
}

TEST_F(SessionTest, ExpiringAnAdministratorSessionLeavesImpersonationSessionsToTheirOwnExpiry) {
  auto admin = addSession("admin");
  clock.advance(90min);
  auto acting = addSession("client1", admin.sessionID);
  // The administrator session is now idle for 90 + 31 = 121 minutes and expires, while the
  // impersonation session is only 31 minutes old. Expiry does not cascade; DeleteSession does.
  clock.advance(31min);
  EXPECT_EQ(LookupSession(*db, admin.token, clock.clock()).error().message(), kSessionExpired);
  EXPECT_TRUE(sessionExists(acting.sessionID));
}

TEST_F(SessionTest, LastSeenIsWrittenAtMostOnceAMinute) {
  auto created = addSession("admin");
  const std::string initial = lastSeenText(created.sessionID);

  clock.advance(30s);
  ASSERT_TRUE(LookupSession(*db, created.token, clock.clock()));
  clock.advance(30s);  // exactly one minute: not more than a minute old
  ASSERT_TRUE(LookupSession(*db, created.token, clock.clock()));
  EXPECT_EQ(lastSeenText(created.sessionID), initial);

  // One second past the minute the lookup writes the new time, though the session it returns still
  // holds the old one.
  clock.set(kStart + 61s);
  auto session = LookupSession(*db, created.token, clock.clock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->LastSeen, kStart) << "the answer carries the value read";
  const database::Row row = rowOf("SELECT last_seen FROM sessions WHERE id = ?", created.sessionID);
  EXPECT_EQ(row.time(0), kStart + 61s);

  // At 91 seconds the stored value is only 30 seconds old, so it stays. The minute is counted from
  // the last write, not from creation.
  clock.advance(30s);
  ASSERT_TRUE(LookupSession(*db, created.token, clock.clock()));
  EXPECT_EQ(lastSeenText(created.sessionID), database::formatTime(kStart + 61s));
}

TEST_F(SessionTest, RowsWithoutReadableTimesAreInvalid) {
  auto created = addSession("admin");
  // A missing or unreadable time refuses the session instead of being taken as fresh or as
  // expired.
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_seen = NULL WHERE id = ?", created.sessionID));
  EXPECT_EQ(LookupSession(*db, created.token, clock.clock()).error().message(), kInvalidSession);
  ASSERT_TRUE(db->exec("UPDATE sessions SET last_seen = 'garbage' WHERE id = ?", created.sessionID));
  EXPECT_EQ(LookupSession(*db, created.token, clock.clock()).error().message(), kInvalidSession);
}

TEST_F(SessionTest, DeletionScopes) {
  addAccount("acc2", "active");
  addUser("client2", "client", "acc1");
  addUser("client3", "client", "acc2");
  // Seven sessions in all, chosen so that each deletion below has rows to remove and close
  // neighbours it must spare.
  auto admin = addSession("admin");
  auto otherAdmin = addSession("admin");
  auto acting = addSession("client1", admin.sessionID);
  auto actingFromOther = addSession("client1", otherAdmin.sessionID);
  auto own = addSession("client1");
  auto second = addSession("client2");
  auto third = addSession("client3");

  DeleteSession(*db, admin.sessionID);
  EXPECT_FALSE(sessionExists(admin.sessionID));
  EXPECT_FALSE(sessionExists(acting.sessionID)) << "impersonation started from it ends too";
  EXPECT_TRUE(sessionExists(otherAdmin.sessionID));
  EXPECT_TRUE(sessionExists(actingFromOther.sessionID));

  // The second id is the session to keep. Impersonation sessions belong to the user they act as,
  // so the one started by the other administrator goes too.
  DeleteUserSessions(*db, "client1", own.sessionID);
  EXPECT_TRUE(sessionExists(own.sessionID));
  EXPECT_FALSE(sessionExists(actingFromOther.sessionID)) << "it acts as client1";
  EXPECT_TRUE(sessionExists(second.sessionID));

  // Reaches sessions through the user's account: client1 and client2 are in acc1, client3 is not.
  DeleteAccountSessions(*db, "acc1");
  EXPECT_FALSE(sessionExists(own.sessionID));
  EXPECT_FALSE(sessionExists(second.sessionID));
  EXPECT_TRUE(sessionExists(third.sessionID));
  EXPECT_TRUE(sessionExists(otherAdmin.sessionID));

  // Odd ids delete nothing and never fail.
  DeleteSession(*db, "' OR 1=1 --");
  DeleteUserSessions(*db, "", "");
  DeleteAccountSessions(*db, "");
  // Only otherAdmin and third are left. The quoted text above would have emptied the table had it
  // been joined into the SQL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
}

TEST_F(SessionTest, ElevateOpensTenMinutesAndClearsTheSetupFlag) {
  auto created = addSession("admin", "", true);
  clock.advance(5min);
  // Ten minutes counted from now, not from creation: 5 + 10 = 15 minutes after the start.
  const TimePoint until = Elevate(*db, created.sessionID, clock.clock());
  EXPECT_EQ(until, kStart + 15min);
  auto session = LookupSession(*db, created.token, clock.clock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ElevatedUntil, until);
  EXPECT_FALSE(session->Setup2FA);
  // Failing silently still gives the time it computed.
  EXPECT_EQ(Elevate(*db, "missing", clock.clock()), kStart + 15min);
}

TEST_F(SessionTest, PurgeRemovesExpiredAndIdleSessionsOnly) {
  auto old = addSession("admin");
  clock.advance(1h);
  auto recent = addSession("admin");
  clock.advance(61min);  // old idle for 2h01, recent for 1h01
  // The idle limit applies without a lookup: 121 minutes is over two hours, 61 is not, and neither
  // session has reached its absolute limit.
  PurgeExpiredSessions(*db, clock.clock());
  EXPECT_FALSE(sessionExists(old.sessionID));
  EXPECT_TRUE(sessionExists(recent.sessionID));

  // A row written with the database's own CURRENT_TIMESTAMP form compares correctly too.
  ASSERT_TRUE(
      db->exec("INSERT INTO sessions (id, user_id, token, expires_at, last_seen) VALUES "
               "('legacy', 'admin', 't', '2000-01-01 00:00:00', '2000-01-01 00:00:00')"));
  PurgeExpiredSessions(*db, clock.clock());
  EXPECT_FALSE(sessionExists("legacy"));
  EXPECT_TRUE(sessionExists(recent.sessionID));
}

TEST_F(SessionTest, LoadUserReadsTheRow) {
  // Set directly so the flag differs between the two users, and a constant answer would fail one
  // of the checks.
  ASSERT_TRUE(db->exec("UPDATE users SET totp_enabled = 1 WHERE id = 'client1'"));
  auto client = LoadUser(*db, "client1");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ID, "client1");
  EXPECT_EQ(client->Username, "client1");
  EXPECT_EQ(client->Email, "client1@example.test");
  EXPECT_EQ(client->Role, "client");
  EXPECT_EQ(client->AccountID, "acc1");
  EXPECT_TRUE(client->TOTPEnabled);

  auto admin = LoadUser(*db, "admin");
  ASSERT_TRUE(admin);
  // A user without an account gives an empty AccountID, not an error.
  EXPECT_EQ(admin->AccountID, "");
  EXPECT_FALSE(admin->TOTPEnabled);

  auto missing = LoadUser(*db, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace korvel::auth
