// The MariaDB layer without a server: names, the exact statement batches (captured in place of the
// client), masking, and the administrative credential files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"

namespace korvel::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// --- Naming ---

TEST(MariaDBNaming, AccountNameTable) {
  const std::string name60(60 - 5, 'a');  // "shop_" + 55 = 60
  struct Case {
    std::string requested;
    std::size_t max;
    std::string want;  // empty: refused
  };
  // Each request is trimmed first, then gets "shop_" unless it already starts with it, so " blog "
  // becomes "shop_blog" and "shop_shop_blog" stays as it is. What remains must be ASCII letters,
  // digits or underscores: "shop_" alone is refused because nothing follows the prefix, and the
  // accented letter because its two bytes fall outside that set. The limit covers prefix and name
  // together.
  const std::vector<Case> cases = {
      {" blog ", 64, "shop_blog"},
      {"\tblog\n", 64, "shop_blog"},
      {"shop_blog", 64, "shop_blog"},
      {"shop_shop_blog", 64, "shop_shop_blog"},  // the prefix goes once only
      {"Blog_2", 64, "shop_Blog_2"},
      {"shop_", 64, ""},
      {"", 64, ""},
      {"   ", 64, ""},
      {"a-b", 64, ""},
      {"a b", 64, ""},
      {"blog;", 64, ""},
      {"bl\xc3\xa9g", 64, ""},
      {std::string(59, 'x'), 64, "shop_" + std::string(59, 'x')},  // 64 in all
      {std::string(60, 'x'), 64, ""},                              // 65
      {std::string(27, 'u'), 32, "shop_" + std::string(27, 'u')},  // 32
      {std::string(28, 'u'), 32, ""},                              // 33
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requested \"" + c.requested + "\" max " + std::to_string(c.max));
    auto name = accountName("shop", c.requested, c.max);
    if (c.want.empty()) {
      // The streamed value is evaluated only when the assertion fails, which is when a name
      // exists, so the dereference never touches an error.
      ASSERT_FALSE(name) << *name;
      // The text repeats the limit that was passed in, so a refusal at 32 reads differently from
      // one at 64.
      EXPECT_EQ(name.error().message(), "use letters, digits and underscore only (max " + std::to_string(c.max) +
                                            " characters including the shop_ prefix)");
      EXPECT_EQ(name.error().kind(), ErrorKind::BadInput);
    } else {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, c.want);
    }
  }
}

TEST(MariaDBNaming, AccountPatternEscapesLikeWildcardsAndBackquotes) {
  // In a GRANT the server reads _ and % in a database name as wildcards. The account's own
  // characters are therefore escaped, and only the closing % stays active: a_b%c matches databases
  // that start with exactly "a_b%c_". Each double backslash here is one backslash in the SQL.
  EXPECT_EQ(AccountDBPattern("a_b%c"), "`a\\_b\\%c\\_%`");
  EXPECT_EQ(AccountDBPattern("my_shop"), "`my\\_shop\\_%`");
  // A backquote would end the quoted identifier, so it is doubled inside it.
  EXPECT_EQ(AccountDBPattern("a`b"), "`a``b\\_%`");
}

TEST(MariaDBNaming, ReservedUsersAreExactAndCaseSensitive) {
  for (const char* name :
       {"root", "korvel_admin", "mysql", "mariadb.sys", "mysql.sys", "mysql.session", "mysql.infoschema", "PUBLIC"}) {
    EXPECT_TRUE(isReservedDBUser(name)) << name;
  }
  // Near misses stay free: the check neither folds case nor trims, so "root " with a trailing
  // space is a different name from "root".
  for (const char* name : {"Root", "public", "root ", "shop", ""}) EXPECT_FALSE(isReservedDBUser(name)) << name;
}

// --- Masking ---

TEST(MariaDBMasking, RedactSQLHidesEveryLiteral) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CREATE USER IF NOT EXISTS 'shop_wp'@'localhost' IDENTIFIED BY 'pw';\nFLUSH PRIVILEGES;",
       "CREATE USER IF NOT EXISTS '***'@'***' IDENTIFIED BY '***';\nFLUSH PRIVILEGES;"},
      {"ALTER USER 'u'@'h' IDENTIFIED BY 'it\\'s \\\\ still secret';", "ALTER USER '***'@'***' IDENTIFIED BY '***';"},
      {"GRANT ALL PRIVILEGES ON `shop\\_%`.* TO 'u'@'h';", "GRANT ALL PRIVILEGES ON `shop\\_%`.* TO '***'@'***';"},
      {"SHOW DATABASES LIKE 'shop\\\\_%';", "SHOW DATABASES LIKE '***';"},
      {"SELECT 'unterminated \\", "SELECT '***"},
      {"SELECT ''", "SELECT '***'"},
      {"no literals here", "no literals here"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSQL(c.sql), c.want) << c.sql;
}

TEST(MariaDBMasking, ServerErrorsLoseEveryQuotedValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Unlike redactSQL, this makes one mask reaching from the first opening quote to the last
  // closing one, so 'a b'@'localhost' shrinks to a single '***'. An apostrophe inside a word is no
  // delimiter: "Can't" does not open the mask and "doesn't" does not extend it. With no closing
  // quote, everything after the opening one is hidden and a quote is added.
  const std::vector<Case> cases = {
      {"ERROR 1396 (HY000) at line 2: Operation CREATE USER failed for 'a b'@'localhost'",
       "ERROR 1396 (HY000) at line 2: Operation CREATE USER failed for '***'"},
      {"ERROR 1007 (HY000) at line 1: Can't create database 'shop_x'; database exists",
       "ERROR 1007 (HY000) at line 1: Can't create database '***'; database exists"},
      {"ERROR 1146 (42S02) at line 1: Table 'x.y' doesn't exist",
       "ERROR 1146 (42S02) at line 1: Table '***' doesn't exist"},
      // The near-text is raw, cut SQL: the password's own quote may be missing.
      {"ERROR 1064 (42000) at line 2: You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near ''secretpw;\nselect 2' at line 1",
       "ERROR 1064 (42000) at line 2: You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near '***' at line 1"},
      {"near 'IDENTIFIED BY ' se cret' at line 1", "near '***' at line 1"},
      {"ERROR 2002 (HY000): no quotes at all", "ERROR 2002 (HY000): no quotes at all"},
      {"only an opening 'quote and a secret", "only an opening '***'"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskQuotedValues(c.text), c.want) << c.text;
}

// --- Batches ---

// Captures every batch in place of the client and answers from a function of the SQL.
class MariaDBBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner keeps a pointer to this fixture, so TearDown has to take it out again before the
    // fixture is destroyed. The view is copied into a string because the SQL it points at need not
    // outlive the call.
    setMySQLRunnerForTesting([this](std::string_view sql) -> Result<std::string> {
      sent.emplace_back(sql);
      return answer ? answer(sql) : Result<std::string>(std::string());
    });
  }
  // An empty function removes the capture, so the tests after this one do not call into a dead
  // fixture.
  void TearDown() override { setMySQLRunnerForTesting({}); }

  // One entry for each batch, in the order sent; a batch may hold several statements.
  std::vector<std::string> sent;
  // Left unset, every batch succeeds with empty output.
  std::function<Result<std::string>(std::string_view)> answer;
};

TEST_F(MariaDBBatches, DatabaseStatements) {
  ASSERT_TRUE(CreateDatabase("shop_blog"));
  ASSERT_TRUE(DropDatabase("shop_blog"));
  ASSERT_TRUE(ListDatabasesWithPrefix("my_shop"));
  // Each call sends exactly one batch. The drop also removes the KRST_ user of the same name on
  // all three hosts, so no login outlives its database. In the SHOW pattern the SQL holds two
  // backslashes: the string literal reduces them to one, and LIKE then takes \_ as a plain
  // underscore.
  EXPECT_THAT(sent, ElementsAre("CREATE DATABASE IF NOT EXISTS `shop_blog` CHARACTER SET utf8mb4 COLLATE "
                                "utf8mb4_unicode_ci;",
                                "DROP DATABASE IF EXISTS `shop_blog`;\n"
                                "DROP USER IF EXISTS 'KRST_shop_blog'@'localhost';\n"
                                "DROP USER IF EXISTS 'KRST_shop_blog'@'127.0.0.1';\n"
                                "DROP USER IF EXISTS 'KRST_shop_blog'@'%';\n"
                                "FLUSH PRIVILEGES;",
                                "SHOW DATABASES LIKE 'my\\\\_shop\\\\_%';"));
}

TEST_F(MariaDBBatches, EnsureDBUserWithAndWithoutAccount) {
  // The quote in the password has to arrive escaped as \' or it would end the literal early.
  ASSERT_TRUE(EnsureDBUser("shop_wp", "p'w", "shop"));
  // An empty account name means no grant on the account's pattern; the user is still created and
  // given its password.
  ASSERT_TRUE(EnsureDBUser("shop_wp", "pw", ""));
  const std::vector<std::string> databases = {"other_db"};
  ASSERT_TRUE(EnsureDBUser("shop_wp", "pw", "shop", databases));
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0],
            "CREATE USER IF NOT EXISTS 'shop_wp'@'localhost' IDENTIFIED BY 'p\\'w';\n"
            "ALTER USER 'shop_wp'@'localhost' IDENTIFIED BY 'p\\'w';\n"
            "GRANT ALL PRIVILEGES ON `shop\\_%`.* TO 'shop_wp'@'localhost';\n"
            "CREATE USER IF NOT EXISTS 'shop_wp'@'127.0.0.1' IDENTIFIED BY 'p\\'w';\n"
            "ALTER USER 'shop_wp'@'127.0.0.1' IDENTIFIED BY 'p\\'w';\n"
            "GRANT ALL PRIVILEGES ON `shop\\_%`.* TO 'shop_wp'@'127.0.0.1';\n"
            "FLUSH PRIVILEGES;");
  EXPECT_EQ(sent[1],
            "CREATE USER IF NOT EXISTS 'shop_wp'@'localhost' IDENTIFIED BY 'pw';\n"
            "ALTER USER 'shop_wp'@'localhost' IDENTIFIED BY 'pw';\n"
            "CREATE USER IF NOT EXISTS 'shop_wp'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
            "ALTER USER 'shop_wp'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
            "FLUSH PRIVILEGES;");
  // Listed databases come in addition to the account pattern. The single substring also fixes the
  // order: the extra grant directly follows the pattern grant of the same host.
  EXPECT_THAT(sent[2], HasSubstr("GRANT ALL PRIVILEGES ON `shop\\_%`.* TO 'shop_wp'@'localhost';\n"
                                 "GRANT ALL PRIVILEGES ON `other_db`.* TO 'shop_wp'@'localhost';\n"));
}

// Each listed database by its exact name, wildcards and backslash escaped; nothing server-wide,
// no GRANT OPTION, and no quietly reused user of that name.
TEST_F(MariaDBBatches, UserOnExactDatabases) {
  // One name for each character that needs care: two wildcards, the escape character itself and
  // the backquote.
  const std::vector<std::string> databases = {"a_b", "c%d", "e\\f", "g`h"};
  ASSERT_TRUE(CreateDBUserOnDatabases("PMA_X", "p'w", databases));
  ASSERT_EQ(sent.size(), 1U);
  // The plain CREATE USER, without IF NOT EXISTS, makes the server report an error when the name
  // is taken, so a user with older grants is not picked up. Each name is escaped for GRANT but
  // gets no trailing %, so a_b matches that one database and not "axb".
  EXPECT_EQ(sent[0],
            "CREATE USER 'PMA_X'@'localhost' IDENTIFIED BY 'p\\'w';\n"
            "GRANT ALL PRIVILEGES ON `a\\_b`.* TO 'PMA_X'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `c\\%d`.* TO 'PMA_X'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `e\\\\f`.* TO 'PMA_X'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `g``h`.* TO 'PMA_X'@'localhost';\n"
            "CREATE USER 'PMA_X'@'127.0.0.1' IDENTIFIED BY 'p\\'w';\n"
            "GRANT ALL PRIVILEGES ON `a\\_b`.* TO 'PMA_X'@'127.0.0.1';\n"
            "GRANT ALL PRIVILEGES ON `c\\%d`.* TO 'PMA_X'@'127.0.0.1';\n"
            "GRANT ALL PRIVILEGES ON `e\\\\f`.* TO 'PMA_X'@'127.0.0.1';\n"
            "GRANT ALL PRIVILEGES ON `g``h`.* TO 'PMA_X'@'127.0.0.1';\n"
            "FLUSH PRIVILEGES;");
  // One bad entry refuses the whole list, as with "shop" next to "mysql". The others are system
  // schemas, an empty name and a name of 65 characters, one over the limit of 64. In each list the
  // last entry is the offending one, which is why the failure text prints it.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"shop", "mysql"}, {"information_schema"}, {"sys"}, {""}, {std::string(65, 'a')}}) {
    EXPECT_FALSE(CreateDBUserOnDatabases("PMA_X", "pw", refused)) << refused.back();
  }
  // A reserved user name is refused even when no database is listed.
  EXPECT_FALSE(CreateDBUserOnDatabases("korvel_admin", "pw", {}));
  EXPECT_FALSE(CreateDBUserOnDatabases("a-b", "pw", {}));
  // Still the one batch from the successful call: the refusals happen before anything is sent.
  EXPECT_EQ(sent.size(), 1U);
}

TEST_F(MariaDBBatches, UserPasswordDropLockAndListStatements) {
  // The C++ literal is new\pw with one backslash; the SQL must carry two, or the server would drop
  // it and store another password.
  ASSERT_TRUE(SetDBUserPassword("shop_wp", "new\\pw"));
  ASSERT_TRUE(DropDBUser("shop_wp"));
  ASSERT_TRUE(SetDBUserLocked("shop_wp", true));
  ASSERT_TRUE(SetDBUserLocked("shop_wp", false));
  ASSERT_TRUE(ListUsersWithPrefix("shop"));
  ASSERT_TRUE(DBUserPasswordHash("shop_wp"));
  // Passwords and locks are changed on the two hosts where users are created, while the drop also
  // covers '%'. IF EXISTS lets a batch go on when one of the host entries is absent. The lock
  // batches end without FLUSH PRIVILEGES. The hash is read from the localhost entry alone, since
  // both hosts are given the same password.
  EXPECT_THAT(sent, ElementsAre("ALTER USER IF EXISTS 'shop_wp'@'localhost' IDENTIFIED BY 'new\\\\pw';\n"
                                "ALTER USER IF EXISTS 'shop_wp'@'127.0.0.1' IDENTIFIED BY 'new\\\\pw';\n"
                                "FLUSH PRIVILEGES;",
                                "DROP USER IF EXISTS 'shop_wp'@'localhost';\n"
                                "DROP USER IF EXISTS 'shop_wp'@'127.0.0.1';\n"
                                "DROP USER IF EXISTS 'shop_wp'@'%';\n"
                                "FLUSH PRIVILEGES;",
                                "ALTER USER IF EXISTS 'shop_wp'@'localhost' ACCOUNT LOCK;\n"
                                "ALTER USER IF EXISTS 'shop_wp'@'127.0.0.1' ACCOUNT LOCK;\n",
                                "ALTER USER IF EXISTS 'shop_wp'@'localhost' ACCOUNT UNLOCK;\n"
                                "ALTER USER IF EXISTS 'shop_wp'@'127.0.0.1' ACCOUNT UNLOCK;\n",
                                "SELECT DISTINCT User FROM mysql.user WHERE User LIKE 'shop\\\\_%';",
                                "SELECT authentication_string FROM mysql.user WHERE User='shop_wp' AND "
                                "Host='localhost' LIMIT 1;"));
}

TEST_F(MariaDBBatches, CreateUserWithHash) {
  // A star and 40 characters, 41 in all. BadNamesSendNothing covers the lengths on either side and
  // a value without the star.
  const std::string hash = "*" + std::string(40, 'A');
  ASSERT_TRUE(CreateDBUserWithHash("shop_wp", hash, "shop"));
  // Dropping first means the new user starts without the grants of an earlier one, and the plain
  // CREATE cannot then meet an existing entry. IDENTIFIED BY PASSWORD hands over the stored hash
  // as it is; without that word the server would hash it a second time.
  const std::string perHost =
      "DROP USER IF EXISTS 'shop_wp'@'{h}';\n"
      "CREATE USER 'shop_wp'@'{h}' IDENTIFIED BY PASSWORD '" +
      hash +
      "';\n"
      "GRANT ALL PRIVILEGES ON `shop\\_%`.* TO 'shop_wp'@'{h}';\n";
  auto forHost = [&](const std::string& host) {
    std::string text = perHost;
    // Searching from the start each time still ends, because neither host name contains "{h}" and
    // each round removes one.
    for (std::size_t pos = text.find("{h}"); pos != std::string::npos; pos = text.find("{h}"))
      text.replace(pos, 3, host);
    return text;
  };
  EXPECT_THAT(sent, ElementsAre(forHost("localhost") + forHost("127.0.0.1") + "FLUSH PRIVILEGES;"));
}

TEST_F(MariaDBBatches, BadNamesSendNothing) {
  const std::string goodHash = "*" + std::string(40, '0');
  struct Case {
    std::string what;
    // Every call is reduced to Result<void>, so one loop can check them all.
    std::function<Result<void>()> call;
    std::string error;
  };
  // Each entry breaks one rule and keeps the other arguments valid, so the expected message shows
  // which check refused it. Database names may have up to 64 characters and user names up to 32,
  // hence the 65 and the 33. The equal pair in "rename same" is valid by itself, but a rename ends
  // by dropping the old database, which here would also be the new one.
  const std::vector<Case> cases = {
      {"create", [] { return CreateDatabase("a-b"); }, "invalid database name"},
      {"create empty", [] { return CreateDatabase(""); }, "invalid database name"},
      {"create 65", [] { return CreateDatabase(std::string(65, 'a')); }, "invalid database name"},
      {"drop", [] { return DropDatabase("x`; DROP DATABASE y; --"); }, "invalid database name"},
      {"rename old", [] { return RenameDatabase("a b", "ok"); }, "invalid database name"},
      {"rename new", [] { return RenameDatabase("ok", "a/b"); }, "invalid database name"},
      {"rename same", [] { return RenameDatabase("shop_a", "shop_a"); },
       "the new database name is the same as the old one"},
      {"ensure user", [] { return EnsureDBUser("x'@'%", "pw", "shop"); }, "invalid database user name"},
      {"ensure 33", [] { return EnsureDBUser(std::string(33, 'u'), "pw", "shop"); }, "invalid database user name"},
      {"ensure account", [] { return EnsureDBUser("shop_u", "pw", "Shop"); }, "invalid account username"},
      {"ensure database",
       [] {
         // The list is a local inside the lambda, so it stays alive for the whole call.
         const std::vector<std::string> dbs = {"bad name"};
         return EnsureDBUser("shop_u", "pw", "shop", dbs);
       },
       "invalid database name"},
      {"password", [] { return SetDBUserPassword("a.b", "pw"); }, "invalid database user name"},
      {"drop user", [] { return DropDBUser(""); }, "invalid database user name"},
      {"lock", [] { return SetDBUserLocked("a b", true); }, "invalid database user name"},
      {"hash of",
       []() -> Result<void> {
         // This call returns a string on success, so only its error is carried over into the void
         // result.
         auto hash = DBUserPasswordHash("x'");
         if (!hash) return std::unexpected(hash.error());
         return {};
       },
       "invalid database user name"},
      {"hash user", [=] { return CreateDBUserWithHash("a-b", goodHash, "shop"); }, "invalid user name"},
      {"hash account", [=] { return CreateDBUserWithHash("shop_u", goodHash, "1shop"); }, "invalid user name"},
      {"hash 40", [] { return CreateDBUserWithHash("shop_u", "*" + std::string(39, '0'), "shop"); },
       "unsupported password hash"},
      {"hash 42", [] { return CreateDBUserWithHash("shop_u", "*" + std::string(41, '0'), "shop"); },
       "unsupported password hash"},
      {"hash star", [] { return CreateDBUserWithHash("shop_u", std::string(41, '0'), "shop"); },
       "unsupported password hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().kind(), ErrorKind::BadInput);
  }
  // Checked once after all cases, so a single batch sent by any of them fails the test.
  EXPECT_THAT(sent, IsEmpty());
  // The dump command is built rather than run through the captured runner, so it is tested apart.
  // A name starting with dashes would be read by mysqldump as an option and not as a database.
  auto dump = MySQLDumpCommand("--all-databases");
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().message(), "invalid database name");
}

TEST_F(MariaDBBatches, RenameChecksTheOldDatabaseThenMovesItsTables) {
  // Stands in for the server. The first answer is one row of five tab-separated counts: the
  // database itself, then views, triggers, stored routines and events. "1 0 0 0 0" means that it
  // exists and holds nothing that blocks the rename.
  answer = [](std::string_view sql) -> Result<std::string> {
    if (sql.starts_with("SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA"))
      return std::string("1\t0\t0\t0\t0\n");
    if (sql.starts_with("SHOW TABLES")) return std::string("t1\nodd`name\n");
    return std::string();
  };
  ASSERT_TRUE(RenameDatabase("shop_old", "shop_new"));
  // Check, create, list tables, move tables, drop: the drop must come last, because it would
  // destroy any table not yet moved.
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_THAT(sent[0], HasSubstr("WHERE SCHEMA_NAME = 'shop_old'"));
  EXPECT_THAT(sent[0], HasSubstr("information_schema.EVENTS WHERE EVENT_SCHEMA = 'shop_old'"));
  EXPECT_EQ(sent[1], "CREATE DATABASE IF NOT EXISTS `shop_new` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
  EXPECT_EQ(sent[2], "SHOW TABLES FROM `shop_old`;");
  // All tables move in one statement, and the backquote in the odd name is doubled on both sides
  // of TO.
  EXPECT_EQ(sent[3],
            "RENAME TABLE `shop_old`.`t1` TO `shop_new`.`t1`, `shop_old`.`odd``name` TO `shop_new`.`odd``name`;");
  // Only the start is compared, because the statements that drop the old database's users follow
  // in the same batch.
  EXPECT_THAT(sent[4], ::testing::StartsWith("DROP DATABASE IF EXISTS `shop_old`;\n"));
}

TEST_F(MariaDBBatches, RenameWithoutTablesSendsNoRenameStatement) {
  answer = [](std::string_view sql) -> Result<std::string> {
    // The looser prefix is enough here, since the count query is the only SELECT. SHOW TABLES gets
    // the empty answer, meaning no tables.
    if (sql.starts_with("SELECT")) return std::string("1\t0\t0\t0\t0\n");
    return std::string();
  };
  ASSERT_TRUE(RenameDatabase("shop_old", "shop_new"));
  // One batch fewer than with tables: RENAME TABLE with an empty list would be a syntax error.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_THAT(sent[1], HasSubstr("CREATE DATABASE"));
  EXPECT_EQ(sent[2], "SHOW TABLES FROM `shop_old`;");
  EXPECT_THAT(sent[3], ::testing::StartsWith("DROP DATABASE IF EXISTS `shop_old`;\n"));
}

TEST_F(MariaDBBatches, RenameRefusalsSendOnlyTheCheck) {
  struct Case {
    std::string counts;
    std::string mentions;
    ErrorKind kind;
  };
  // Each row sets one count at a time, which pins the order of the columns; the message uses the
  // singular for 1. A missing database is NotFound, contents that block the rename are BadInput,
  // and an answer that cannot be read, with a non-number or with three columns instead of five, is
  // Internal rather than being taken as zero.
  const std::vector<Case> cases = {
      {"0\t0\t0\t0\t0", "does not exist", ErrorKind::NotFound},
      {"1\t2\t0\t0\t0", "2 views", ErrorKind::BadInput},
      {"1\t0\t1\t0\t0", "1 trigger", ErrorKind::BadInput},
      {"1\t0\t0\t3\t0", "3 stored routines", ErrorKind::BadInput},
      {"1\t0\t0\t0\t1", "1 event", ErrorKind::BadInput},
      {"1\t0\tx\t0\t0", "unexpected answer", ErrorKind::Internal},
      {"1\t0\t0", "unexpected answer", ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    // The fixture lives for the whole loop, so the list is emptied for the count below to cover
    // this case alone.
    sent.clear();
    answer = [&](std::string_view) -> Result<std::string> { return c.counts + "\n"; };
    auto refused = RenameDatabase("shop_old", "shop_new");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(c.mentions));
    EXPECT_EQ(refused.error().kind(), c.kind);
    // Only the count query went out, so a refused rename has not even created the new database.
    EXPECT_EQ(sent.size(), 1U);
  }
}

TEST_F(MariaDBBatches, RunnerErrorsPassThroughAndStopTheOperation) {
  answer = [](std::string_view sql) -> Result<std::string> {
    if (sql.starts_with("SHOW TABLES")) return internal("ERROR 1049 (42000) at line 1: Unknown database '***'");
    // This row has no trailing newline, unlike in the tests above, and is read just the same.
    if (sql.starts_with("SELECT")) return std::string("1\t0\t0\t0\t0");
    return std::string();
  };
  auto renamed = RenameDatabase("shop_old", "shop_new");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "ERROR 1049 (42000) at line 1: Unknown database '***'");
  // The three are the check, the CREATE DATABASE and the failing SHOW TABLES.
  EXPECT_EQ(sent.size(), 3U) << "nothing is dropped after a failed step";
  auto lines = QueryLines("SHOW TABLES FROM `x`;");
  EXPECT_FALSE(lines);
}

TEST_F(MariaDBBatches, QueryLinesTrimsAndDropsEmptyLines) {
  // Mixes leading blanks, a carriage return, a tab, an empty line and a line of spaces only.
  answer = [](std::string_view) -> Result<std::string> { return std::string("\n  shop_a \r\n\n\tshop_b\n  \n"); };
  auto lines = QueryLines("SHOW DATABASES;");
  ASSERT_TRUE(lines);
  EXPECT_THAT(*lines, ElementsAre("shop_a", "shop_b"));
  auto value = QuerySQL("SELECT 1;");
  ASSERT_TRUE(value);
  // QuerySQL trims just the two ends of the whole answer, so the inner line breaks and the tab
  // survive; splitting and trimming line by line is what QueryLines adds.
  EXPECT_EQ(*value, "shop_a \r\n\n\tshop_b");
}

// --- Development form and credential files ---

class MariaDBFiles : public ::testing::Test {
 protected:
  // The data directory and the development switch are process-wide, so their old values are saved
  // before they are changed. The "data" folder is only named here, not created, which lets the
  // tests see how the setup creates it.
  void SetUp() override {
    root_ = testing::TempDir("korvel-mariadb-unit-");
    previousDataDir_ = config::dataDir();
    config::setDataDir((root_.path() / "data").string());
    previousDevMode_ = devMode();
    setDevModeForTesting(true);
  }
  void TearDown() override {
    setDevModeForTesting(previousDevMode_);
    config::setDataDir(previousDataDir_);
  }

  // A file that cannot be opened reads as an empty string rather than failing.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set again explicitly.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t modeOf(const std::string& path) {
    // lstat does not follow links, so a link left in place of a file would show its own mode and
    // not its target's.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> dataDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "data"))
      names.push_back(entry.path().filename());
    // The iterator returns entries in no fixed order; sorting lets the tests compare the list
    // exactly.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  std::string previousDataDir_;
  bool previousDevMode_ = true;
};

TEST_F(MariaDBFiles, FirstSetupCreatesBothFilesPrivately) {
  auto password = SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  // The alphabet is letters and digits only, so a generated password needs no escaping in the
  // option file.
  ASSERT_EQ(password->size(), 32U);
  EXPECT_EQ(password->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(modeOf(config::dataDir()), 0700U);
  EXPECT_EQ(read(adminPassFile()), *password) << "no trailing newline";
  EXPECT_EQ(modeOf(adminPassFile()), 0600U);
  EXPECT_EQ(read(adminCnfFile()), "[client]\nuser=korvel_admin\npassword=\"" + *password + "\"\n");
  EXPECT_EQ(modeOf(adminCnfFile()), 0600U);
  EXPECT_THAT(dataDirEntries(), ElementsAre("mysql_admin.cnf", "mysql_admin.pass")) << "no temporary file left";

  // A second run must find the stored password and return it. A fresh one would no longer match
  // what was set up before.
  auto again = SetupMariaDBAdmin();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *password);
  auto stored = GetMariaDBAdminPassword();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *password);
}

TEST_F(MariaDBFiles, WhitespaceOnlyPasswordFileIsReplaced) {
  // Trimmed, this leaves nothing, and an empty password counts as none: a new one is generated
  // instead of being kept blank.
  write(adminPassFile(), " \n\t \n", 0644);
  auto password = SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(password->size(), 32U);
  EXPECT_EQ(read(adminPassFile()), *password);
  EXPECT_EQ(modeOf(adminPassFile()), 0600U);
}

TEST_F(MariaDBFiles, ExistingPasswordIsKeptTrimmedAndItsModeTightened) {
  write(adminPassFile(), "  KeptPassword42\n", 0644);
  // The option file is derived from the password file, so what stood in it before, here another
  // user, is overwritten.
  write(adminCnfFile(), "[client]\nuser=root\n", 0644);
  auto password = SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(*password, "KeptPassword42");
  EXPECT_EQ(read(adminPassFile()), "  KeptPassword42\n") << "the file itself is left as written";
  EXPECT_EQ(modeOf(adminPassFile()), 0600U);
  EXPECT_EQ(read(adminCnfFile()), "[client]\nuser=korvel_admin\npassword=\"KeptPassword42\"\n");
  EXPECT_EQ(modeOf(adminCnfFile()), 0600U);
}

// A hand-edited password must stay one quoted value: no line break or quote may add an option.
TEST_F(MariaDBFiles, OptionFileQuotesThePassword) {
  // Quote and backslash get a backslash, while newline, carriage return and tab become the
  // two-character forms \n, \r and \t. Without that, "socket=/x" would start a line of its own and
  // count as an option. The # and the single quote need no change inside double quotes.
  auto text = adminOptionFileText("a\"b\\c#d'e\nsocket=/x\r\tz");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[client]\nuser=korvel_admin\npassword=\"a\\\"b\\\\c#d'e\\nsocket=/x\\r\\tz\"\n");
  // The length 8 is given because a constructor from a plain literal would stop at the zero byte
  // and lose the rest.
  for (const std::string& bad : {std::string("nul\0byte", 8), std::string("bell\a")}) {
    auto refused = adminOptionFileText(bad);
    ASSERT_FALSE(refused);
    // The refusal must not quote the password, since error texts may be shown or logged.
    EXPECT_THAT(refused.error().message(), Not(HasSubstr(bad)));
  }

  write(adminPassFile(), std::string("with\x01control"), 0600);
  EXPECT_FALSE(SetupMariaDBAdmin());
  EXPECT_FALSE(std::filesystem::exists(adminCnfFile())) << "no option file from a password it cannot hold";
}

TEST_F(MariaDBFiles, LinksInPlaceOfTheFilesAreReplacedNotFollowed) {
  const std::string target = (root_.path() / "elsewhere").string();
  write(target, "do not touch", 0644);
  // The links have to be in place before the setup runs, so the folder is created here by hand.
  std::filesystem::create_directories(config::dataDir());
  std::filesystem::create_symlink(target, adminPassFile());
  std::filesystem::create_symlink(target, adminCnfFile());
  auto password = SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(read(target), "do not touch");
  // The unchanged mode shows that tightening to 0600 did not reach through the link either.
  EXPECT_EQ(modeOf(target), 0644U);
  EXPECT_FALSE(std::filesystem::is_symlink(adminPassFile()));
  EXPECT_FALSE(std::filesystem::is_symlink(adminCnfFile()));
  EXPECT_EQ(read(adminPassFile()), *password);
}

TEST_F(MariaDBFiles, GetPasswordReportsAMissingFile) {
  auto missing = GetMariaDBAdminPassword();
  ASSERT_FALSE(missing);
  // Reading does not create a password; only the setup does that.
  EXPECT_THAT(missing.error().message(), HasSubstr("mysql_admin.pass"));
}

TEST_F(MariaDBFiles, DumpCommandPutsTheOptionFileFirstWhenItExists) {
  auto without = MySQLDumpCommand("shop_blog");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->program, "mysqldump");
  // The database name comes last, after the options.
  EXPECT_THAT(without->args, ElementsAre("--single-transaction", "--routines", "--triggers", "--events", "shop_blog"));
  EXPECT_THAT(mysqlBaseArgs(), IsEmpty());

  ASSERT_TRUE(SetupMariaDBAdmin());
  auto with = MySQLDumpCommand("shop_blog");
  ASSERT_TRUE(with);
  // MySQL client programs accept --defaults-extra-file only as the first argument, so its position
  // matters as much as its presence.
  EXPECT_THAT(with->args, ElementsAre("--defaults-extra-file=" + adminCnfFile(), "--single-transaction", "--routines",
                                      "--triggers", "--events", "shop_blog"));
  EXPECT_THAT(mysqlBaseArgs(), ElementsAre("--defaults-extra-file=" + adminCnfFile()));
}

TEST_F(MariaDBFiles, DevelopmentFormPrintsRedactedSQLAndSucceeds) {
  ::testing::internal::CaptureStdout();
  // No client is started: the batch is printed in redacted form and the answer is empty, which
  // QueryLines turns into an empty list.
  auto out = runMySQL("ALTER USER 'shop_wp'@'localhost' IDENTIFIED BY 'hunter2';\nFLUSH PRIVILEGES;");
  auto lines = QueryLines("SHOW DATABASES LIKE 'x';");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  ASSERT_TRUE(lines);
  EXPECT_THAT(*lines, IsEmpty());
  EXPECT_EQ(printed,
            "[MOCK SQL] ALTER USER '***'@'***' IDENTIFIED BY '***';\nFLUSH PRIVILEGES;\n"
            "[MOCK SQL] SHOW DATABASES LIKE '***';\n");
  EXPECT_THAT(printed, Not(HasSubstr("hunter2")));
}

TEST_F(MariaDBFiles, DevelopmentRenameOnlyCreatesAndDrops) {
  ::testing::internal::CaptureStdout();
  // Output here is always empty, so there are no counts and no table names. The rename must accept
  // that in the development form, although a malformed count row is an error otherwise.
  auto renamed = RenameDatabase("shop_old", "shop_new");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_THAT(printed, HasSubstr("CREATE DATABASE IF NOT EXISTS `shop_new`"));
  EXPECT_THAT(printed, HasSubstr("DROP DATABASE IF EXISTS `shop_old`"));
  EXPECT_THAT(printed, Not(HasSubstr("RENAME TABLE")));
}

}  // namespace
}  // namespace korvel::system
