// The pure rules of the databases area (owner by longest prefix, database passwords, the sign-on
// host) and the sign-on files and clean-up in the development form, with MariaDB replaced by a
// recorder of the statements it would have been sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "database/database_store.h"
#include "database/db.h"
#include "handlers/accounts.h"
#include "handlers/databases.h"
#include "http/context.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/phpmyadmin.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The owner is the longest account name that, followed by an underscore, starts the database name
// and leaves something after it. "bob_x_shop" starts with both "bob_" and "bob_x_", so "bob_x"
// wins. "bob_x_" leaves nothing after "bob_x_", so it falls back to "bob" with "x_" as the rest,
// and "bob_" has no owner at all. In "bob_xy_db" the account "bob_x" is followed by a "y", so only
// "bob" fits.
TEST(DatabasesRules, OwnerIsTheLongestAccountPrefix) {
  const std::vector<std::string> accounts = {"bob", "bob_x", "al", "alice"};
  struct Case {
    std::string name;
    std::string owner;
  };
  const Case cases[] = {
      {"bob_x_shop", "bob_x"}, {"bob_shop", "bob"},   {"bob_x", "bob"}, {"bob_", ""},
      {"bobx_shop", ""},       {"alice_db", "alice"}, {"al_db", "al"},  {"ali_db", ""},
      {"bob_xy_db", "bob"},    {"bob_x_", "bob"},     {"", ""},         {"bob", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system::owningAccount(c.name, accounts), c.owner) << c.name;
  }
}

// An empty string means the password is accepted; otherwise the result is the message for the
// user. The length floor is checked before the characters, which is why a lone line break is "too
// short" and not "unsupported". Passing 512 bytes is refused with the same message as a line break
// or a NUL, while letters beyond ASCII are accepted.
TEST(DatabasesRules, DatabasePasswords) {
  const std::string tooShort = "Database password must be at least 10 characters";
  const std::string unsupported = "Database password contains unsupported characters";
  struct Case {
    std::string password;
    std::string refusal;
  };
  // The NUL case needs its explicit length of 10 (five digits, the NUL, four digits): built from
  // the bare literal, the string would end after "12345" and test the length rule instead. The
  // literal is split because "\07" would otherwise be read as one octal escape.
  const Case cases[] = {
      {"123456789", tooShort},
      {"1234567890", ""},
      {std::string(512, 'p'), ""},
      {std::string(513, 'p'), unsupported},
      {"12345\n7890", unsupported},
      {"12345\r7890", unsupported},
      {std::string("12345\0"
                   "7890",
                   10),
       unsupported},
      {"\n", tooShort},
      {"pässwört12", ""},
  };
  for (const Case& c : cases) {
    // The failure text shows the size, since several of these values hold control bytes or
    // hundreds of characters.
    EXPECT_EQ(system::validDBPassword(c.password), c.refusal) << c.password.size();
  }
}

// The port is cut off and a plain name or IPv4 address is kept. Everything else, including IPv6
// with or without brackets, an empty header and characters that don't belong in a host name,
// becomes "localhost".
TEST(DatabasesRules, SignOnHost) {
  struct Case {
    std::string header;
    std::string host;
  };
  const Case cases[] = {
      {"panel.example.test:1999", "panel.example.test"},
      {"panel.example.test", "panel.example.test"},
      {"203.0.113.7:1999", "203.0.113.7"},
      {"[::1]:1999", "localhost"},
      {"[2001:db8::1]", "localhost"},
      {"::1", "localhost"},
      {"", "localhost"},
      {"evil.test/x:1", "localhost"},
      {"a b:1", "localhost"},
      {"\"><script>:1", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers::signOnHost(c.header), c.host) << c.header;
}

// Gives each test its own data folder and a real panel database in it, while statements meant for
// MariaDB go to a recorder. The data folder, the development form and the runner are process-wide,
// so SetUp remembers the first two and TearDown puts them back.
class DatabasesSignOn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-dbsignon-");
    previousData_ = config::dataDir();
    config::setDataDir((dir_.path() / "data").string());
    previousDev_ = system::devMode();
    system::setDevModeForTesting(true);
    auto db = database::DB::New((dir_.path() / "data" / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The lambda holds a pointer to this fixture, so it must not stay installed once the test is
    // over.
    system::setMySQLRunnerForTesting([this](std::string_view sql) -> Result<std::string> {
      sent_.emplace_back(sql);
      // The statement is already recorded at this point, so a refused drop still shows up in
      // sent_.
      if (failDrops_ && sql.find("DROP USER") != std::string_view::npos) return internal("server went away");
      return std::string(answer_);
    });
  }
  // The recorder goes first because it refers to the fixture. The database is closed while dir_,
  // which holds its file, is still alive.
  void TearDown() override {
    system::setMySQLRunnerForTesting({});
    system::setDevModeForTesting(previousDev_);
    db_.reset();
    config::setDataDir(previousData_);
  }
  // Whole seconds since the epoch, the unit of the expires_at values in both the sign-on files and
  // the table.
  static std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Returns the first column of each row. A failing query marks the test as failed and gives an
  // empty list; ASSERT can't be used here because it returns without a value.
  std::vector<std::string> column0(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_->query(sql);
    EXPECT_TRUE(rows) << sql;
    if (rows) {
      for (const database::Row& r : *rows) out.push_back(r.text(0));
    }
    return out;
  }
  // Reads the bytes as they are. A file that can't be opened reads as an empty string, so the
  // caller's comparison fails rather than this helper.
  static std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  std::string previousData_;
  bool previousDev_ = false;
  std::unique_ptr<database::DB> db_;
  std::vector<std::string> sent_;
  // The one reply given to every statement that doesn't fail, whatever it asks, so listings of
  // databases and of users both see these names.
  std::string answer_;
  // Makes statements containing DROP USER fail while all others keep succeeding.
  bool failDrops_ = false;
};

TEST_F(DatabasesSignOn, TokenFileBytesModeAndCleanup) {
  // The quote and the backslash in the password make the JSON escaping visible in the byte
  // comparison below.
  auto token = system::CreatePMASignon("PMA_ABC", "pa\"ss\\word");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  const fs::path folder = dir_.path() / "data" / "pma-signon";
  const fs::path file = folder / (*token + ".json");
  const std::string text = fileText(file);
  const std::int64_t expires = nlohmann::json::parse(text)["expires_at"];
  // The entry is good for 120 seconds; the tolerance of 3 covers the time between writing the file
  // and reading the clock here.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(unixNow() + 120), 3);
  // Compares the whole file: keys in alphabetical order, no spaces, no final line end. The expiry
  // is taken from the file itself because its exact second can't be known in advance.
  EXPECT_EQ(text, R"({"db_pass":"pa\"ss\\word","db_user":"PMA_ABC","expires_at":)" + std::to_string(expires) + "}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600 and not merely include it.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);

  // Two tokens never share a file.
  auto second = system::CreatePMASignon("u", "p");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);

  // Old entries of any kind go; fresh ones stay.
  const fs::path stray = folder / "stray";
  std::ofstream(stray) << "x";
  // One second past the 120-second life. Only the modification time is moved: the expires_at
  // inside the first file still lies ahead, so its removal shows that the clean-up goes by file
  // age. The stray file shows that neither the .json ending nor readable content is needed.
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(121);
  fs::last_write_time(file, old);
  fs::last_write_time(stray, old);
  system::CleanupPMASignonFiles();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(folder / (*second + ".json")));
}

TEST_F(DatabasesSignOn, CleanupDropsExpiredUsersAndKeepsRowsItCouldNotDrop) {
  database::PMASessionStore store(*db_);
  const std::int64_t now = unixNow();
  ASSERT_TRUE(store.Insert("PMA_PAST", "a1", now - 1));
  ASSERT_TRUE(store.Insert("PMA_LATER", "a1", now + 3600));
  // Expired, but without the PMA_ prefix. Its row must go like the others, yet no statement may
  // name the user, so a wrong row can't drop an ordinary database user.
  ASSERT_TRUE(store.Insert("someone", "a1", now - 100));
  // Stored as text, the expiry still compares as a number ("999" sorts after "1000..." as text).
  ASSERT_TRUE(
      db_->exec("INSERT INTO phpmyadmin_sessions (id, db_user, db_pass, expires_at) VALUES "
                "('t', 'PMA_TEXT', '', '999')"));
  // Two seconds ahead leaves room for the clock to tick between reading now and the clean-up's own
  // reading.
  ASSERT_TRUE(
      db_->exec("INSERT INTO phpmyadmin_sessions (id, db_user, db_pass, expires_at) VALUES "
                "('n', 'PMA_NOW', '', ?)",
                now + 2));
  system::CleanupPhpMyAdminUsers(*db_);
  const std::vector<std::string> left = column0("SELECT db_user FROM phpmyadmin_sessions ORDER BY db_user");
  EXPECT_THAT(left, ::testing::ElementsAre("PMA_LATER", "PMA_NOW"));
  // Joining the statements keeps the checks independent of how the drops are spread over them.
  std::string all;
  for (const std::string& s : sent_) all += s;
  EXPECT_THAT(all, ::testing::HasSubstr("DROP USER IF EXISTS 'PMA_PAST'@'localhost'"));
  EXPECT_THAT(all, ::testing::HasSubstr("'PMA_TEXT'"));
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("someone")));

  // The boundary itself: a row expiring exactly at the cleanup's time stays.
  ASSERT_TRUE(store.Insert("PMA_EDGE", "a4", 2000000000));
  // The comparison is strict: an expiry of 2000000000 is not before 2000000000 but is before
  // 2000000001. PMA_LATER and PMA_NOW are still in the table, so the checks look for one name
  // rather than for an empty list.
  auto atEdge = store.ExpiredBefore(2000000000);
  ASSERT_TRUE(atEdge);
  EXPECT_TRUE(std::none_of(atEdge->begin(), atEdge->end(), [](const auto& r) { return r.DBUser == "PMA_EDGE"; }));
  auto pastEdge = store.ExpiredBefore(2000000001);
  ASSERT_TRUE(pastEdge);
  EXPECT_TRUE(std::any_of(pastEdge->begin(), pastEdge->end(), [](const auto& r) { return r.DBUser == "PMA_EDGE"; }));
  ASSERT_TRUE(db_->exec("DELETE FROM phpmyadmin_sessions WHERE db_user = 'PMA_EDGE'"));

  // An account keeps at most ten temporary users: room for a new one drops the oldest.
  for (int i = 0; i < 12; ++i) {
    // The lowest number is the oldest both by insertion and by expiry, and the two-digit padding
    // makes the names sort in that order too.
    ASSERT_TRUE(store.Insert(fmt::format("PMA_K{:02}", i), "a3", now + 100 + i));
  }
  ASSERT_TRUE(system::TrimAccountPMAUsers(*db_, "a3"));
  // Trimming goes down to nine so that the user about to be added is the tenth. Of twelve rows,
  // K00 to K02 go and K03 to K11 stay.
  EXPECT_THAT(column0("SELECT db_user FROM phpmyadmin_sessions WHERE account_id = 'a3' ORDER BY db_user"),
              ::testing::AllOf(::testing::SizeIs(9), ::testing::Not(::testing::Contains("PMA_K02")),
                               ::testing::Contains("PMA_K03"), ::testing::Contains("PMA_K11")));

  // A drop that fails keeps the row for the next run.
  ASSERT_TRUE(store.Insert("PMA_STUCK", "a2", now - 5));
  failDrops_ = true;
  system::CleanupPhpMyAdminUsers(*db_);
  EXPECT_EQ(db_->query("SELECT id FROM phpmyadmin_sessions WHERE db_user = 'PMA_STUCK'").value().size(), 1U);
  // The returned list has one entry for the drop that failed and is empty once it succeeds. The
  // row goes only after a successful drop, which is what lets the same call be repeated.
  EXPECT_THAT(system::DropAccountPMAUsers(*db_, "a2"), ::testing::SizeIs(1));
  failDrops_ = false;
  EXPECT_THAT(system::DropAccountPMAUsers(*db_, "a2"), ::testing::IsEmpty());
  EXPECT_TRUE(db_->query("SELECT id FROM phpmyadmin_sessions WHERE db_user = 'PMA_STUCK'").value().empty());
}

TEST_F(DatabasesSignOn, AdoptionMatchesEachNameToItsLongestPrefixAndSkipsUnsafeNames) {
  ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
  for (const char* name : {"bob", "bob_x", "performance"}) {
    ASSERT_TRUE(db_->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES (?, ?, 'e', ?, 'p')",
                          std::string("id-") + name, name, std::string(name) + ".test"));
  }
  // Every listing answers the same names; the handler sorts out whose they are.
  answer_ = "bob_shop\nbob_x_shop\nbob_`x\nbob_it's\nbob_%\nperformance_schema\nmysql\nroot\nbob_x\n";
  handlers::DBHandler handler(*db_, config::Config{});
  handler.syncAll();
  std::vector<std::string> rows = column0("SELECT account_id || ':' || name FROM databases ORDER BY name");
  EXPECT_THAT(rows, ::testing::ElementsAre("id-bob:bob_shop", "id-bob:bob_x", "id-bob_x:bob_x_shop"));
  EXPECT_EQ(sent_.size(), 2U) << "one listing of databases and one of users, whatever the number of accounts";

  // One account's view adopts only what is its own.
  ASSERT_TRUE(db_->exec("DELETE FROM databases"));
  // The recorder still returns the full list, so "bob_x_shop" is kept out by the handler's own
  // ownership rule and not by the server's LIKE filter.
  handler.syncAccount({.admin = false, .accountID = "id-bob", .username = "bob"});
  rows = column0("SELECT name FROM databases ORDER BY name");
  EXPECT_THAT(rows, ::testing::ElementsAre("bob_shop", "bob_x"));
  // The prefix reached the server escaped.
  EXPECT_THAT(sent_.back(), ::testing::HasSubstr("LIKE 'bob\\\\_%'"));
}

TEST_F(DatabasesSignOn, DeletingAnAccountLeavesTheNamesOfALongerAccount) {
  ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
  for (const char* name : {"bob", "bob_x"}) {
    ASSERT_TRUE(db_->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES (?, ?, 'e', ?, 'p')",
                          std::string("id-") + name, name, std::string(name) + ".test"));
  }
  // It expires an hour from now, so only the deletion of the account, not an expiry clean-up, can
  // explain its drop.
  ASSERT_TRUE(database::PMASessionStore(*db_).Insert("PMA_BOBTEMP", "id-bob", unixNow() + 3600));
  answer_ = "bob_shop\nbob_x_shop\n";
  handlers::AccountHandler accounts(*db_, config::Config{});
  auto warnings = accounts.deleteAccount("id-bob");
  ASSERT_TRUE(warnings) << warnings.error().message();
  std::string all;
  for (const std::string& sql : sent_) all += sql + "\n";
  EXPECT_THAT(all, ::testing::HasSubstr("DROP DATABASE IF EXISTS `bob_shop`"));
  // The server's answer did list "bob_x_shop", and it starts with "bob_", so a plain prefix match
  // would have dropped another account's data. The quoting in the pattern limits the check to the
  // name used as an identifier.
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("`bob_x_shop`")));
  EXPECT_THAT(all, ::testing::HasSubstr("DROP USER IF EXISTS 'bob_shop'@'localhost'"));
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("'bob_x_shop'@")));
  EXPECT_THAT(all, ::testing::HasSubstr("DROP USER IF EXISTS 'PMA_BOBTEMP'@'localhost'"));
  EXPECT_THAT(column0("SELECT username FROM accounts"), ::testing::ElementsAre("bob_x"));
}

TEST_F(DatabasesSignOn, SetUpIsAWarningWithoutPhpMyAdminAndPrintsInTheDevelopmentForm) {
  // In the development form, set-up succeeds even with both arguments empty.
  EXPECT_TRUE(system::SetupPhpMyAdmin("", ""));
  system::PMASettings previous = system::pmaSettings();
  system::PMASettings missing = previous;
  // All three paths point into the temporary folder, because the next call runs with the
  // development form off and would otherwise work on the host's real locations.
  missing.phpMyAdminRoot = (dir_.path() / "no-phpmyadmin").string();
  missing.nginxConf = (dir_.path() / "phpmyadmin.conf").string();
  missing.scriptDir = (dir_.path() / "script").string();
  system::setPMASettings(missing);
  system::setDevModeForTesting(false);
  auto done = system::SetupPhpMyAdmin("", "");
  // The process-wide form and settings are put back before the results are checked.
  system::setDevModeForTesting(true);
  system::setPMASettings(previous);
  EXPECT_TRUE(done) << done.error().message();
  // With the phpMyAdmin folder absent the call still succeeds, but it must leave neither the nginx
  // file nor the script folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "phpmyadmin.conf"));
  EXPECT_FALSE(fs::exists(dir_.path() / "script"));
}

}  // namespace
}  // namespace korvel
