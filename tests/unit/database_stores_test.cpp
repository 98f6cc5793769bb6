// The stores against a real panel database in a temporary folder: typed results, rows that are
// not there, and constraint violations as Conflict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "database/account_store.h"
#include "database/audit_store.h"
#include "database/backup_store.h"
#include "database/db.h"
#include "database/dns_store.h"
#include "database/domain_store.h"
#include "database/migration_store.h"
#include "database/session_store.h"
#include "database/settings_store.h"
#include "database/snapshot_index_store.h"
#include "database/snapshot_schedule_store.h"
#include "database/snapshot_store.h"
#include "database/user_store.h"
#include "support/temp_dir.h"

namespace korvel::database {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

// A fixed instant keeps expiry and ordering independent of the real clock. It is a whole number of
// seconds, so it compares equal after a round trip through a column that stores no fractions.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

// A session row; what a case does not name is an ordinary login's.
NewSession session(std::string id, std::string userId, TimePoint created, TimePoint expires) {
  NewSession s;
  // The id is copied here and moved into TokenHash two lines below, so the order matters: moving
  // it first would leave ID unspecified. Rows from this helper have the same text as id and token
  // hash.
  s.ID = id;
  s.UserID = std::move(userId);
  s.TokenHash = std::move(id);
  s.IP = "192.0.2.1";
  s.UserAgent = "test";
  s.CreatedAt = created;
  s.ExpiresAt = expires;
  return s;
}

// Builds an audit row with fixed filler for what the tests do not vary. A null userId stands for
// an entry without a user; a given one must name an existing user or the insert is refused.
AuditRecord auditEntry(std::string id, std::optional<std::string> userId, TimePoint at) {
  AuditRecord r;
  r.ID = std::move(id);
  r.UserID = std::move(userId);
  r.Action = "LOGIN";
  r.Details = "d";
  r.IP = "192.0.2.1";
  r.CreatedAt = at;
  return r;
}

// Gives each test its own database file, opened through DB::New so that the real tables and
// constraints apply. Tests may therefore drop or alter tables without affecting one another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-stores-");
    auto opened = DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
  }
  // Closes the database while its folder still exists. dir_ is declared after db and would
  // otherwise be destroyed first.
  void TearDown() override { db.reset(); }

  // A failed assertion in this helper records the failure and leaves the helper, not the calling
  // test, which carries on with its next statement.
  void exec(std::string_view sql) { ASSERT_TRUE(db->exec(sql)) << sql; }

  // A package, an account on it and its client login.
  void addAccount(std::string_view id, std::string_view username, std::string_view status) {
    // OR IGNORE lets a test add several accounts: the second call finds package p1 already there
    // and goes on to insert its account.
    exec("INSERT OR IGNORE INTO packages (id, name) VALUES ('p1', 'Basic')");
    ASSERT_TRUE(
        db->exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
                 "VALUES (?, ?, 'x@example.test', 'example.test', 'p1', ?)",
                 id, username, status));
  }

  NewUser user(std::string id, std::string username, std::string role = "client") {
    return {.ID = id,
            .Username = username,
            .Email = username + "@example.test",
            .PasswordHash = "$2b$hash",
            .Role = std::move(role),
            .AccountID = std::nullopt};
  }

  std::unique_ptr<DB> db;

 private:
  testing::TempDir dir_;
};

TEST_F(StoreTest, UsersAreReadByIdNameAndAccount) {
  UserStore users(*db);
  addAccount("acc1", "shop", "active");
  NewUser client = user("u1", "shopper");
  client.AccountID = "acc1";
  ASSERT_TRUE(users.Insert(client));
  ASSERT_TRUE(users.Insert(user("u2", "admin", "superadmin")));

  // Lookups answer on two levels: the outer result says whether the read worked, the inner
  // optional whether a row was found. Both have to be checked before the fields are used.
  auto byId = users.FindByID("u1");
  ASSERT_TRUE(byId);
  ASSERT_TRUE(*byId);
  EXPECT_EQ((*byId)->Username, "shopper");
  EXPECT_EQ((*byId)->Email, "shopper@example.test");
  EXPECT_EQ((*byId)->Role, "client");
  EXPECT_EQ((*byId)->PasswordHash, "$2b$hash");
  EXPECT_THAT((*byId)->AccountID, Optional(std::string("acc1")));
  EXPECT_FALSE((*byId)->TOTPEnabled);
  EXPECT_EQ((*byId)->LastLogin, std::nullopt);

  auto admin = users.FindByUsername("admin");
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((*admin)->AccountID, std::nullopt) << "a NULL account stays distinguishable from an empty one";
  auto ofAccount = users.FindAccountClient("acc1");
  ASSERT_TRUE(ofAccount && *ofAccount);
  EXPECT_EQ((*ofAccount)->ID, "u1");

  // No match is a successful read that holds no row. The quoted SQL fragment is treated as a plain
  // user name; taken as SQL, its OR would have matched existing users.
  for (auto missing : {users.FindByID("nope"), users.FindByUsername("' OR 1=1 --"), users.FindAccountClient("x")}) {
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
  }
  // The fallback of -1 keeps a failed count apart from a true count of 0, as the reseller line
  // needs.
  EXPECT_EQ(users.CountByRole("superadmin").value_or(-1), 1);
  EXPECT_EQ(users.CountByRole("reseller").value_or(-1), 0);
}

TEST_F(StoreTest, TakenUserNamesAndAddressesAreConflicts) {
  UserStore users(*db);
  ASSERT_TRUE(users.Insert(user("u1", "alice")));
  // Each candidate collides in one column. This one gets a fresh address so that just the name is
  // taken, the next has a fresh name and a taken address, and user("u1", "carol") repeats nothing
  // but the id.
  NewUser sameName = user("u2", "alice");
  sameName.Email = "other@example.test";
  NewUser sameEmail = user("u3", "bob");
  sameEmail.Email = "alice@example.test";
  for (const NewUser& taken : {sameName, sameEmail, user("u1", "carol")}) {
    auto inserted = users.Insert(taken);
    ASSERT_FALSE(inserted) << taken.ID;
    EXPECT_EQ(inserted.error().kind(), ErrorKind::Conflict) << inserted.error().message();
  }
  auto badRole = users.Insert(user("u9", "mallory", "root"));
  ASSERT_FALSE(badRole);
  EXPECT_EQ(badRole.error().kind(), ErrorKind::Internal) << "a CHECK failure is not a taken name";
}

TEST_F(StoreTest, TwoFactorStateMovesFromPendingToEnabledAndTheCounterOnlyUp) {
  UserStore users(*db);
  ASSERT_TRUE(users.Insert(user("u1", "alice")));
  ASSERT_TRUE(users.SetPendingTOTP("u1", "enc:v1:pending"));
  // Enabling moves the pending secret into the active field, empties the pending one and stores
  // the counter of the code that was used, here 100.
  ASSERT_TRUE(users.EnableTOTP("u1", 100));
  auto enabled = users.FindByID("u1");
  ASSERT_TRUE(enabled && *enabled);
  EXPECT_TRUE((*enabled)->TOTPEnabled);
  EXPECT_EQ((*enabled)->TOTPSecret, "enc:v1:pending");
  EXPECT_EQ((*enabled)->TOTPPending, "");
  EXPECT_EQ((*enabled)->TOTPLastCounter, 100);

  // The counter moves only to a strictly higher value, and the result says whether it moved. From
  // 100, the values 100 and 99 are refused and 101 is accepted, so one code cannot be used twice.
  // An unknown user gives false, not an error.
  EXPECT_THAT(users.AdvanceTOTPCounter("u1", 100), Optional(false)) << "a spent step";
  EXPECT_THAT(users.AdvanceTOTPCounter("u1", 99), Optional(false));
  EXPECT_THAT(users.AdvanceTOTPCounter("u1", 101), Optional(true));
  EXPECT_THAT(users.AdvanceTOTPCounter("missing", 500), Optional(false));

  ASSERT_TRUE(users.DisableTOTP("u1"));
  auto disabled = users.FindByID("u1");
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_FALSE((*disabled)->TOTPEnabled);
  EXPECT_EQ((*disabled)->TOTPSecret, "");
  EXPECT_EQ((*disabled)->TOTPLastCounter, 101) << "the counter survives removal, so old codes stay spent";

  ASSERT_TRUE(users.SetLastLogin("u1", kNow));
  ASSERT_TRUE(users.SetPasswordHash("u1", "$2b$new", kNow));
  auto after = users.FindByID("u1");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->LastLogin, kNow);
  EXPECT_EQ((*after)->PasswordHash, "$2b$new");
}

TEST_F(StoreTest, SessionsAreFoundByTokenHashAndEndedByScope) {
  UserStore users(*db);
  SessionStore sessions(*db);
  addAccount("acc1", "shop", "active");
  NewUser client = user("client", "shopper");
  client.AccountID = "acc1";
  ASSERT_TRUE(users.Insert(client));
  ASSERT_TRUE(users.Insert(user("admin", "admin", "superadmin")));
  // Rows start with Setup2FA set so that a later step can show it being cleared. The token hash
  // differs from the id, which lets the lookups by hash and by id be told apart.
  auto add = [&](std::string id, std::string userId, std::string impersonator = "") {
    ASSERT_TRUE(sessions.Insert({.ID = id,
                                 .UserID = userId,
                                 .TokenHash = "hash-" + id,
                                 .IP = "192.0.2.1",
                                 .UserAgent = "test",
                                 .CreatedAt = kNow,
                                 .ExpiresAt = kNow + hours(12),
                                 .ElevatedUntil = std::nullopt,
                                 .ImpersonatorID = impersonator,
                                 .Setup2FA = true}));
  };
  add("s-admin", "admin");
  // The impersonator is recorded as the id of the administrator's session, not as a user id. That
  // link is what allows ending s-admin to end this session as well.
  add("s-imp", "client", "s-admin");
  add("s-client", "client");
  add("s-client2", "client");

  auto found = sessions.FindByTokenHash("hash-s-imp");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, "s-imp");
  EXPECT_EQ((*found)->UserID, "client");
  EXPECT_EQ((*found)->ImpersonatorID, "s-admin");
  EXPECT_TRUE((*found)->Setup2FA);
  EXPECT_EQ((*found)->ElevatedUntil, std::nullopt);
  // The insert names no last-seen time, and the row reads back with its creation time there. A
  // session that is never used again therefore counts as idle from its creation.
  EXPECT_EQ((*found)->LastSeen, kNow);
  EXPECT_EQ((*found)->ExpiresAt, kNow + hours(12));
  EXPECT_THAT(sessions.FindByTokenHash("s-imp"), Optional(std::nullopt)) << "the token column holds hashes";
  // The helper makes the token hash "s-admin", while the stored row has "hash-s-admin", so the
  // conflict comes from the repeated id alone.
  auto duplicate = sessions.Insert(session("s-admin", "admin", kNow, kNow));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Conflict);

  ASSERT_TRUE(sessions.Elevate("s-admin", kNow + minutes(10)));
  auto elevated = sessions.FindByID("s-admin");
  ASSERT_TRUE(elevated && *elevated);
  EXPECT_EQ((*elevated)->ElevatedUntil, kNow + minutes(10));
  EXPECT_FALSE((*elevated)->Setup2FA) << "elevation lifts the set-up restriction";

  // The second argument is the session to spare: the user's other sessions end, while s-client
  // stays signed in.
  ASSERT_TRUE(sessions.DeleteUserSessions("client", "s-client"));
  EXPECT_THAT(sessions.FindByID("s-client2"), Optional(std::nullopt));
  EXPECT_THAT(sessions.FindByID("s-client"), Optional(Optional(Field(&SessionRecord::ID, "s-client"))));

  ASSERT_TRUE(sessions.DeleteWithImpersonations("s-admin"));
  EXPECT_THAT(sessions.FindByID("s-imp"), Optional(std::nullopt));
  // A session row holds no account. The sessions to end are found through their user, whose
  // AccountID is acc1.
  ASSERT_TRUE(sessions.DeleteAccountSessions("acc1"));
  EXPECT_THAT(sessions.FindByID("s-client"), Optional(std::nullopt));
}

TEST_F(StoreTest, ExpiredSessionsArePurgedAndHeldOnesReleased) {
  ASSERT_TRUE(UserStore(*db).Insert(user("u1", "alice")));
  SessionStore sessions(*db);
  struct Row {
    const char* id;
    TimePoint created;
    TimePoint expires;
    bool kept;
  };
  // The rows are judged against two limits, an end time of kNow and a last use of two hours before
  // it. "past-end" ended an hour ago. "idle" has nine hours left but was last seen three hours
  // ago, so it goes too. "fresh" passes both limits.
  const Row rows[] = {
      {"fresh", kNow, kNow + hours(12), true},
      {"past-end", kNow - hours(13), kNow - hours(1), false},
      {"idle", kNow - hours(3), kNow + hours(9), false},
  };
  for (const Row& r : rows) {
    NewSession held = session(r.id, "u1", r.created, r.expires);
    held.Setup2FA = true;
    ASSERT_TRUE(sessions.Insert(held));
  }
  ASSERT_TRUE(sessions.DeleteExpired(kNow, kNow - hours(2)));
  for (const Row& r : rows) {
    auto found = sessions.FindByID(r.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), r.kept) << r.id;
  }
  // Clears the set-up restriction on sessions that are already open, without ending them: "fresh"
  // is still found afterwards.
  ASSERT_TRUE(sessions.ReleaseSetup2FA());
  EXPECT_THAT(sessions.FindByID("fresh"), Optional(Optional(Field(&SessionRecord::Setup2FA, false))));
}

TEST_F(StoreTest, AccountStatusAndLookupByName) {
  AccountStore accounts(*db);
  addAccount("acc1", "shop", "suspended");
  EXPECT_THAT(accounts.Status("acc1"), Optional(Optional(std::string("suspended"))));
  EXPECT_THAT(accounts.Status("nope"), Optional(std::nullopt));
  EXPECT_THAT(accounts.FindIDByUsername("shop"), Optional(Optional(std::string("acc1"))));
  // The lookup is case-sensitive, so a differently written name is a missing row and not the same
  // account.
  EXPECT_THAT(accounts.FindIDByUsername("SHOP"), Optional(std::nullopt));
}

// What the file manager reads once per request: the account's name and where it stands against
// its package's quota (0: unlimited).
TEST_F(StoreTest, AnAccountsDiskUseIsReadWithItsQuota) {
  AccountStore accounts(*db);
  addAccount("acc1", "shop", "active");
  exec("UPDATE packages SET disk_quota_mb = 100");
  // Reaching the quota already counts as over it: 99 of 100 is within, 100 of 100 is over. A quota
  // of 0 means unlimited, so 5000 used is still within it.
  const struct {
    std::int64_t used;
    std::int64_t quota;
    bool over;
  } cases[] = {{99, 100, false}, {100, 100, true}, {5000, 0, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db->exec("UPDATE accounts SET disk_used_mb = ?", c.used));
    ASSERT_TRUE(db->exec("UPDATE packages SET disk_quota_mb = ?", c.quota));
    auto disk = accounts.Disk("acc1");
    ASSERT_TRUE(disk && *disk) << c.used << "/" << c.quota;
    EXPECT_EQ((*disk)->Username, "shop");
    EXPECT_EQ((*disk)->overQuota(), c.over) << c.used << "/" << c.quota;
  }
  EXPECT_THAT(accounts.Disk("nope"), Optional(std::nullopt));
  // Renaming the column makes the store's query fail although the account exists. This step comes
  // last because Disk cannot work on this database afterwards.
  exec("ALTER TABLE packages RENAME COLUMN disk_quota_mb TO quota_gone");
  EXPECT_FALSE(accounts.Disk("acc1")) << "a failed read must not pass as an account within its quota";
}

TEST_F(StoreTest, DomainsAreFoundByExactName) {
  DomainStore domains(*db);
  addAccount("acc1", "shop", "active");
  exec("INSERT INTO domains (id, account_id, name) VALUES ('d1', 'acc1', 'shop.example')");
  EXPECT_THAT(domains.FindIDByName("shop.example"), Optional(Optional(std::string("d1"))));
  EXPECT_THAT(domains.FindIDByName("SHOP.example"), Optional(std::nullopt)) << "callers lower-case the name";
  EXPECT_THAT(domains.FindIDByName("other.example"), Optional(std::nullopt));
  // The id d2 is new, so it is the name that must be unique. The statement goes straight to the
  // database object, which shows that Conflict is already assigned there and not by a store.
  auto taken = db->exec("INSERT INTO domains (id, account_id, name) VALUES ('d2', 'acc1', 'shop.example')");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::Conflict);
}

TEST_F(StoreTest, TheMigrationQueryReadsOneDomainsRecordsWhateverItsName) {
  addAccount("acc1", "shop", "active");
  // The doubled quote is SQL's way of writing one quote inside a text, so the second domain is
  // stored as it's.example.
  exec(
      "INSERT INTO domains (id, account_id, name) VALUES ('d1', 'acc1', 'shop.example'), "
      "('d2', 'acc1', 'it''s.example'), ('d3', 'acc1', 'other.example')");
  exec(
      "INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority) VALUES "
      "('r1', 'd1', 'MX', '@', 'mail.shop.example', 3600, 10), ('r2', 'd1', 'A', 'www', '192.0.2.1', 300, NULL), "
      "('r3', 'd2', 'TXT', '@', 'quoted', 3600, NULL), ('r4', 'd3', 'A', '@', '192.0.2.9', 3600, NULL)");
  struct DnsQueryCase {
    std::string domain;
    std::vector<std::string> contents;  // in the query's order: type, then name
  };
  // The rows for shop.example were inserted MX first but are expected A first, which shows the
  // sorting by type. The two names with SQL in them must find nothing: if their quote ended the
  // text, the first would return the records of each domain and the second those of shop.example.
  const std::vector<DnsQueryCase> cases = {
      {"shop.example", {"192.0.2.1", "mail.shop.example"}},
      {"it's.example", {"quoted"}},
      {"x' OR '1'='1", {}},
      {"shop.example' --", {}},
      {"nowhere.example", {}},
  };
  for (const DnsQueryCase& c : cases) {
    const auto rows = db->query(DNSRecordsOfDomainNameQuery(c.domain));
    ASSERT_TRUE(rows) << c.domain << ": " << rows.error().message();
    std::vector<std::string> contents;
    // The record's content is the third column of the query, hence index 2. Changing the column
    // order in the query would break this read.
    for (const Row& row : *rows) contents.push_back(std::get<2>(row.as<std::string, std::string, std::string>()));
    EXPECT_EQ(contents, c.contents) << c.domain;
  }
}

TEST_F(StoreTest, AuditEntriesListNewestFirstWithinTheLimit) {
  AuditStore audit(*db);
  ASSERT_TRUE(UserStore(*db).Insert(user("u1", "alice")));
  for (int i = 0; i < 5; ++i) {
    // Entry e0 has no user and the later ones belong to u1. Each is a minute newer than the one
    // before, so newest first means e4, e3, e2 for a limit of three.
    ASSERT_TRUE(audit.Insert({.ID = "e" + std::to_string(i),
                              .UserID = i == 0 ? std::nullopt : std::optional("u1"),
                              .Action = "LOGIN",
                              .TargetType = "",
                              .TargetID = "",
                              .Details = "d",
                              .IP = "192.0.2.1",
                              .CreatedAt = kNow + minutes(i)}));
  }
  auto unknownUser = audit.Insert(auditEntry("bad", "ghost", kNow));
  ASSERT_FALSE(unknownUser) << "user_id refers to users";
  auto listed = audit.ListRecent(3);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].ID, "e4");
  EXPECT_EQ((*listed)[2].ID, "e2");
  EXPECT_EQ((*listed)[0].CreatedAt, kNow + minutes(4));
  EXPECT_THAT((*listed)[0].UserID, Optional(std::string("u1")));
  // The limit of 10 is above the five stored rows, so the listing reaches the oldest, e0, whose
  // missing user must read back as null and not as an empty id.
  auto all = audit.ListRecent(10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back().UserID, std::nullopt);
}

TEST_F(StoreTest, SettingsAndMigrationsRoundTrip) {
  SettingsStore settings(*db);
  EXPECT_THAT(settings.Get("require_admin_2fa"), Optional(std::nullopt));
  ASSERT_TRUE(settings.Set("require_admin_2fa", "1"));
  // Setting a key again replaces its value, so "0" is what both ways of reading it return. Before
  // the first Set the key is a missing row, which callers can tell from a stored value.
  ASSERT_TRUE(settings.Set("require_admin_2fa", "0"));
  EXPECT_THAT(settings.Get("require_admin_2fa"), Optional(Optional(std::string("0"))));
  EXPECT_EQ(db->GetSetting("require_admin_2fa"), "0");

  MigrationStore migrations(*db);
  EXPECT_THAT(migrations.IsApplied("step-1"), Optional(false));
  ASSERT_TRUE(migrations.MarkApplied("step-1", kNow));
  EXPECT_THAT(migrations.IsApplied("step-1"), Optional(true));
  // Unlike a setting, a migration mark is written once. Marking it again is a Conflict, so a
  // repeated step is noticed and not silently recorded a second time.
  auto again = migrations.MarkApplied("step-1", kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
}

TEST_F(StoreTest, BackupJobsAndDestinationsAsTheSchedulerAndCommandLineReadThem) {
  BackupStore backups(*db);
  exec("INSERT INTO backup_destinations (id, name, host, username, password) VALUES ('d1', 'offsite', 'h', 'u', 'p')");
  exec("INSERT INTO backup_jobs (id, name, directory, schedule) VALUES ('j1', 'nightly', '/', '0 3 * * *')");
  EXPECT_THAT(backups.FindDestinationID("d1"), Optional(Optional(std::string("d1"))));
  // A destination can be named by its id or by its display name, and both lead to the id. The
  // answer can therefore be used as a key whatever form was given.
  EXPECT_THAT(backups.FindDestinationID("offsite"), Optional(Optional(std::string("d1"))));
  EXPECT_THAT(backups.FindDestinationID("elsewhere"), Optional(std::nullopt));
  auto jobs = backups.ListJobSchedules();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1U);
  EXPECT_THAT((*jobs)[0].ID, Optional(std::string("j1")));
  EXPECT_THAT((*jobs)[0].Schedule, Optional(std::string("0 3 * * *")));
}

// A scheduled run's outcome and its schedule's last outcome are one write: whoever waits for
// either sees both, and a failure leaves neither half-written.
TEST_F(StoreTest, ARunAndItsScheduleFinishTogether) {
  SnapshotStore snapshots(*db);
  // The schedule names destination d1 although no such destination was added: this insert does not
  // need one, so the test sets up just the tables it looks at.
  exec(
      "INSERT INTO snapshot_schedules (id, name, destination_id, schedule) VALUES ('s1', 'nightly', 'd1', '0 3 * * "
      "*')");
  ASSERT_TRUE(snapshots.InsertRun("r1", "s1", "d1", "schedule", "all accounts", kNow));
  ASSERT_TRUE(snapshots.FinishRun("r1", "s1", kNow + minutes(2), "warning", "1 partial", 42));
  EXPECT_EQ(snapshots.SnapshotRunOutcome("r1"), std::make_pair(std::string("warning"), std::string("1 partial")));
  auto schedule = db->queryRow("SELECT last_status, last_run IS NOT NULL AS ran FROM snapshot_schedules");
  ASSERT_TRUE(schedule && *schedule);
  EXPECT_EQ((*schedule)->text("last_status"), "warning");
  EXPECT_EQ((*schedule)->int64("ran"), 1);

  ASSERT_TRUE(snapshots.InsertRun("r2", "s1", "d1", "schedule", "all accounts", kNow));
  // Without the schedules table, the second half of the write fails. The run's own update has to
  // be rolled back with it, so r2 still reads "running" and not "success".
  exec("DROP TABLE snapshot_schedules");
  ASSERT_FALSE(snapshots.FinishRun("r2", "s1", kNow + minutes(3), "success", "", 0));
  EXPECT_EQ(snapshots.SnapshotRunOutcome("r2").first, "running") << "the run must not finish without its schedule";
}

TEST_F(StoreTest, AClosedOrBrokenDatabaseIsAnErrorNotAMissingRow) {
  // Dropping the table makes the read itself fail. The error is of kind Internal and carries the
  // database's message, so it can be told from a table that merely has no rows.
  exec("DROP TABLE audit_logs");
  auto listed = AuditStore(*db).ListRecent(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Internal);
  EXPECT_THAT(listed.error().message(), ::testing::HasSubstr("no such table"));
  exec("DROP TABLE panel_settings");
  auto setting = SettingsStore(*db).Get("x");
  ASSERT_FALSE(setting) << "a failed read must not look like an unset value";
}

// A row whose stored time cannot be read is reported with its table and id; a listing that left
// it out would show a schedule, a run or a snapshot as gone.
TEST_F(StoreTest, ARowWithAnUnreadableTimeIsAnErrorNotASkippedRow) {
  // insertGood may be empty, which skips the check of a readable listing. list runs the store's
  // listing and gives the number of rows, and wantError is compared with the whole message.
  struct UnreadableRowCase {
    std::string name;
    std::string insertGood;
    std::string insertBad;
    std::function<Result<std::size_t>(DB&)> list;
    std::string wantError;
  };
  // The listings return different record types. Reducing each to its size, with errors passed on
  // unchanged, lets one function type serve all the cases.
  const auto count = [](auto listed) -> Result<std::size_t> {
    if (!listed) return std::unexpected(listed.error());
    return listed->size();
  };
  // Rows stay in the database between cases. The far-date case has no good row because the
  // "garbage" row before it already breaks the index listing; the error must still name the newly
  // added row. Its time is well formed but too far off: a 64-bit count of nanoseconds since 1970
  // ends in 2262. A NULL last_run or finished_at is readable and means no such time yet, while a
  // thirteenth month is refused.
  const std::vector<UnreadableRowCase> cases = {
      {"index",
       "INSERT INTO snapshot_index (destination_id, kind, snap_id, created_at, status) VALUES "
       "('d1', 'server', '20250101T000000Z', '2025-01-01 00:00:00', 'complete')",
       "INSERT INTO snapshot_index (destination_id, kind, snap_id, created_at, status) VALUES "
       "('d1', 'server', '20250102T000000Z', 'garbage', 'complete')",
       [&](DB& d) { return count(SnapshotIndexStore(d).List("d1", "", "")); },
       "snapshot_index row 20250102T000000Z: created_at is not a readable time"},
      {"index far date", "",
       "INSERT INTO snapshot_index (destination_id, kind, snap_id, created_at, status) VALUES "
       "('d1', 'server', '99991231T235959Z', '9999-12-31 23:59:59', 'complete')",
       [&](DB& d) { return count(SnapshotIndexStore(d).List("d1", "", "")); },
       "snapshot_index row 99991231T235959Z: created_at is not a readable time"},
      {"schedules",
       "INSERT INTO snapshot_schedules (id, name, destination_id, schedule, last_run) VALUES "
       "('s1', 'a', 'd1', '0 3 * * *', NULL)",
       "INSERT INTO snapshot_schedules (id, name, destination_id, schedule, last_run) VALUES "
       "('s2', 'b', 'd1', '0 3 * * *', 'yesterday')",
       [&](DB& d) { return count(SnapshotScheduleStore(d).List()); },
       "snapshot_schedules row s2: last_run is not a readable time"},
      {"runs",
       "INSERT INTO snapshot_runs (id, destination_id, \"trigger\", target, started_at, status) VALUES "
       "('r1', 'd1', 'manual', 'server', '2025-01-01 00:00:00', 'success')",
       "INSERT INTO snapshot_runs (id, destination_id, \"trigger\", target, started_at, finished_at, status) VALUES "
       "('r2', 'd1', 'manual', 'server', '2025-01-02 00:00:00', '2025-13-01 00:00:00', 'success')",
       [&](DB& d) { return count(SnapshotScheduleStore(d).ListRuns(10)); },
       "snapshot_runs row r2: finished_at is not a readable time"},
  };
  for (const UnreadableRowCase& c : cases) {
    if (!c.insertGood.empty()) {
      exec(c.insertGood);
      // Listing the good row alone first shows that the query and the table work, so the failure
      // after the next insert is down to the bad row. The count of 1 relies on no earlier case
      // having left rows in the same table.
      const Result<std::size_t> good = c.list(*db);
      ASSERT_TRUE(good) << c.name << ": " << good.error().message();
      EXPECT_EQ(*good, 1U) << c.name;
    }
    exec(c.insertBad);
    const Result<std::size_t> listed = c.list(*db);
    // A listing that skipped the bad row would succeed here with the good one, so success is the
    // failure this test looks for.
    ASSERT_FALSE(listed) << c.name << ": the row was dropped";
    EXPECT_EQ(listed.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(listed.error().message(), c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace korvel::database
