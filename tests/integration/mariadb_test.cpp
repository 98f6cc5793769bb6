// The MariaDB layer against a real MariaDB server of the test's own (see support/mariadb_server.h):
// what the statements do on the server, not only how they read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/mariadb_layer.h"
#include "support/mariadb_server.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"

namespace korvel::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The helpers are static and use server_, so one server is shared by the tests of the suite. Tests
// therefore drop the databases and users they made, or later listings by prefix would find them.
class MariaDBLayer : public testing::MariaDBLayerTest {
 protected:
  // False means that the statement failed for whatever reason, so tests pair a refusal with a
  // log-in that works.
  static bool canLogIn(std::string_view user, std::string_view password) {
    return server_->loginSQL(user, password, "SELECT 1;").has_value();
  }
  // Asks as root, so the answer does not depend on what the tested user may see. The name goes
  // into the literal unescaped and must not contain a quote.
  static bool databaseExists(std::string_view name) {
    return root(fmt::format("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}';", name)) ==
           "1\n";
  }
};

TEST_F(MariaDBLayer, AdminAccountOpensWithTheOptionFileOnBothHostsAndKeepsItsPassword) {
  auto who = QuerySQL("SELECT CURRENT_USER();");
  ASSERT_TRUE(who) << who.error().message();
  // CURRENT_USER names the account the server matched, here the localhost one. QuerySQL returns
  // the value without the line end that root() keeps.
  EXPECT_EQ(*who, "korvel_admin@localhost");
  EXPECT_EQ(root("SELECT Host FROM mysql.user WHERE User = 'korvel_admin' ORDER BY Host;"), "127.0.0.1\nlocalhost\n");
  EXPECT_TRUE(canLogIn("korvel_admin", adminPassword_));

  // Setting up again must return the existing password; a new one would lock out whoever still
  // holds the old one.
  auto again = SetupMariaDBAdmin();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, adminPassword_);
  EXPECT_TRUE(canLogIn("korvel_admin", adminPassword_));
}

// An administrator may write a password of their own into the file; quotes, backslashes, "#" and
// a line break must neither break the option file nor add options to it.
TEST_F(MariaDBLayer, HandWrittenAdminPasswordWithOptionFileMetacharactersWorks) {
  // If the line break reached the option file unescaped, the second part would become a socket
  // option and the client would look for a server that is not there. An unescaped "#" would cut
  // the password short as a comment.
  const std::string handWritten = "a\"b\\c#d'e f\nsocket=/nonexistent";
  {
    // The inner scope closes the stream, so the password is on disk before the setup reads the
    // file.
    std::ofstream out(adminPassFile(), std::ios::trunc);
    out << handWritten << "\n";
  }
  auto password = SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  // The line end written after the password is dropped, while the line break inside it is kept.
  EXPECT_EQ(*password, handWritten);
  auto who = QuerySQL("SELECT CURRENT_USER();");
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "korvel_admin@localhost");
  EXPECT_TRUE(canLogIn("korvel_admin", handWritten));
}

TEST_F(MariaDBLayer, CreatesListsAndDropsDatabasesAndUsers) {
  ASSERT_TRUE(CreateDatabase("shop_a"));
  ASSERT_TRUE(CreateDatabase("shop_b"));
  ASSERT_TRUE(CreateDatabase("shopXa"));  // "_" of the prefix must not match any character
  // Shares the letters "shop" but not the underscore, so it belongs to a different account and
  // must stay out of the listing.
  ASSERT_TRUE(CreateDatabase("shopping_c"));
  EXPECT_TRUE(CreateDatabase("shop_a")) << "creating twice is no error";
  EXPECT_EQ(root("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                 "WHERE SCHEMA_NAME = 'shop_a';"),
            "utf8mb4\tutf8mb4_unicode_ci\n");

  auto databases = ListDatabasesWithPrefix("shop");
  ASSERT_TRUE(databases) << databases.error().message();
  // ElementsAre compares the order as well, so the list has to come back sorted by name.
  EXPECT_THAT(*databases, ElementsAre("shop_a", "shop_b"));

  ASSERT_TRUE(EnsureDBUser("shop_u", "first-password", "shop"));
  // The same trap for users: an unescaped "_" in the pattern would list shopXu under the prefix
  // shop.
  ASSERT_TRUE(EnsureDBUser("shopXu", "other-password", ""));
  auto users = ListUsersWithPrefix("shop");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_THAT(*users, ElementsAre("shop_u"));
  // A database user is really two server accounts, one per host, so that it works over the socket
  // and over 127.0.0.1. Both have to be made, changed and dropped together.
  EXPECT_EQ(root("SELECT Host FROM mysql.user WHERE User = 'shop_u' ORDER BY Host;"), "127.0.0.1\nlocalhost\n");

  ASSERT_TRUE(DropDBUser("shop_u"));
  EXPECT_TRUE(DropDBUser("shop_u")) << "dropping a missing user is no error";
  users = ListUsersWithPrefix("shop");
  ASSERT_TRUE(users);
  EXPECT_THAT(*users, IsEmpty());

  for (const char* name : {"shop_a", "shop_b", "shopXa", "shopping_c"}) ASSERT_TRUE(DropDatabase(name));
  EXPECT_TRUE(DropDatabase("shop_a")) << "dropping a missing database is no error";
  databases = ListDatabasesWithPrefix("shop");
  ASSERT_TRUE(databases);
  EXPECT_THAT(*databases, IsEmpty());
  ASSERT_TRUE(DropDBUser("shopXu"));
}

// A client's own database user may make names the panel never would (through phpMyAdmin); what
// the server lists under the account's prefix can still be dropped, while the server's own
// schemas never can.
TEST_F(MariaDBLayer, DatabasesNamedOutsideThePanelAreDroppedAndSystemSchemasAreNot) {
  // "-" and "$" go beyond plain letters, digits and underscores. The test makes these names as
  // root because they stand for databases created outside the panel.
  root("CREATE DATABASE `shop_my-db`; CREATE DATABASE `shop_a$b`;");
  auto databases = ListDatabasesWithPrefix("shop");
  ASSERT_TRUE(databases) << databases.error().message();
  EXPECT_THAT(*databases, ElementsAre("shop_a$b", "shop_my-db"));
  for (const std::string& name : *databases) EXPECT_TRUE(DropDatabase(name)) << name;
  databases = ListDatabasesWithPrefix("shop");
  ASSERT_TRUE(databases);
  EXPECT_THAT(*databases, IsEmpty());

  // Besides the server's schemas, this holds names that could break out of a quoted identifier or
  // are no valid one: a NUL byte, 65 characters where the server allows 64, a backtick, a space
  // and a path. The NUL case passes its length of 6, as the string would otherwise end at "shop".
  const std::string refused[] = {"mysql",
                                 "information_schema",
                                 "performance_schema",
                                 "sys",
                                 "",
                                 std::string("shop\0x", 6),
                                 std::string(65, 'x'),
                                 "shop_a`b",
                                 "shop_a b",
                                 "../x"};
  for (const std::string& name : refused) EXPECT_FALSE(DropDatabase(name)) << name;
  EXPECT_EQ(root("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'mysql';"), "1\n");
}

// Logs in as the new user and tries to create databases, which tests the server's reading of the
// grant instead of its text.
TEST_F(MariaDBLayer, AccountPatternGrantReachesOnlyTheAccountsDatabases) {
  ASSERT_TRUE(EnsureDBUser("shop_g", "grant-test-pw", "shop"));
  auto own = server_->loginSQL("shop_g", "grant-test-pw", "CREATE DATABASE shop_x; CREATE TABLE shop_x.t (id INT);");
  EXPECT_TRUE(own) << own.error().message();
  EXPECT_FALSE(server_->loginSQL("shop_g", "grant-test-pw", "CREATE DATABASE other_x;"));
  // In a grant pattern "_" stands for any one character. Unescaped, shop_% would match shopxy with
  // "x" for the underscore and "y" for the rest, and open another account's database.
  EXPECT_FALSE(server_->loginSQL("shop_g", "grant-test-pw", "CREATE DATABASE shopxy;"));
  EXPECT_FALSE(databaseExists("other_x"));
  EXPECT_FALSE(databaseExists("shopxy"));

  // An existing user gets the new password and keeps working.
  ASSERT_TRUE(EnsureDBUser("shop_g", "second-pw", "shop"));
  // Checking that the old password fails shows that it was replaced on the server, not that a
  // second way in was added.
  EXPECT_FALSE(canLogIn("shop_g", "grant-test-pw"));
  EXPECT_TRUE(canLogIn("shop_g", "second-pw"));

  ASSERT_TRUE(DropDatabase("shop_x"));
  ASSERT_TRUE(DropDBUser("shop_g"));
}

// The account-name check asks MariaDB too; a name made of quotes must stay a name.
TEST_F(MariaDBLayer, DBUserExistsFindsUsersOnAnyHostOnly) {
  // The host "%" differs from the two the layer uses, so this user is found only if the check
  // looks at the name alone.
  root("CREATE USER 'handmade-user'@'%' IDENTIFIED BY 'x';");
  ASSERT_TRUE(EnsureDBUser("shop_owner", "first-password", ""));
  struct Case {
    std::string user;
    bool exists;
  };
  // Shop_owner shows that the comparison is case-sensitive, and shop_% that the name is no
  // pattern, as it would otherwise match shop_owner. The quoted name would turn the condition true
  // for every row if it were not escaped.
  const std::vector<Case> cases = {
      {"shop_owner", true},  {"handmade-user", true}, {"shop_other", false},
      {"Shop_owner", false}, {"x' OR '1'='1", false}, {"shop_%", false},
  };
  for (const Case& c : cases) {
    const Result<bool> found = DBUserExists(c.user);
    // Separates a failed query from the answer false, which would look alike if just the value
    // were checked.
    ASSERT_TRUE(found) << c.user << ": " << found.error().message();
    EXPECT_EQ(*found, c.exists) << c.user;
  }
  root("DROP USER 'handmade-user'@'%';");
  ASSERT_TRUE(DropDBUser("shop_owner"));
}

TEST_F(MariaDBLayer, LockRefusesLoginAndUnlockRestoresIt) {
  ASSERT_TRUE(EnsureDBUser("shop_l", "lock-test-pw", "shop"));
  // Establishes that the password works, so that the failure after locking can be put down to the
  // lock.
  ASSERT_TRUE(canLogIn("shop_l", "lock-test-pw"));
  ASSERT_TRUE(SetDBUserLocked("shop_l", true));
  EXPECT_FALSE(canLogIn("shop_l", "lock-test-pw"));
  // The same password works again without being set anew: the lock leaves the stored credentials
  // alone.
  ASSERT_TRUE(SetDBUserLocked("shop_l", false));
  EXPECT_TRUE(canLogIn("shop_l", "lock-test-pw"));
  EXPECT_TRUE(SetDBUserLocked("nobody_here", true)) << "a missing user is no error";
  ASSERT_TRUE(DropDBUser("shop_l"));
}

TEST_F(MariaDBLayer, PasswordHashSurvivesDropAndRecreate) {
  ASSERT_TRUE(EnsureDBUser("shop_h", "hash-test-pw", "shop"));
  auto hash = DBUserPasswordHash("shop_h");
  ASSERT_TRUE(hash) << hash.error().message();
  // A native password hash is "*" followed by 40 hexadecimal digits, which makes 41 characters.
  ASSERT_EQ(hash->size(), 41U);
  ASSERT_EQ(hash->front(), '*');

  // The user has to be gone before it is recreated; otherwise the log-in below might succeed
  // through the old account.
  ASSERT_TRUE(DropDBUser("shop_h"));
  EXPECT_FALSE(canLogIn("shop_h", "hash-test-pw"));
  // Passes the hash where a plain password would normally go, so an account can be restored
  // without anyone knowing its password.
  auto recreated = CreateDBUserWithHash("shop_h", *hash, "shop");
  ASSERT_TRUE(recreated) << recreated.error().message();
  EXPECT_TRUE(canLogIn("shop_h", "hash-test-pw"));
  EXPECT_EQ(root("SELECT Host FROM mysql.user WHERE User = 'shop_h' ORDER BY Host;"), "127.0.0.1\nlocalhost\n");
  // A hash brings back the log-in but not the rights, so the grant for the prefix has to be made
  // again along with it.
  EXPECT_TRUE(server_->loginSQL("shop_h", "hash-test-pw", "CREATE DATABASE shop_hx; DROP DATABASE shop_hx;"))
      << "the recreated user has the account's grant";

  auto missing = DBUserPasswordHash("nobody_here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  ASSERT_TRUE(DropDBUser("shop_h"));
}

// SQLString escapes with backslashes; with NO_BACKSLASH_ESCAPES in the server's mode a quote in a
// password would end the literal unless every batch turns the mode off for itself.
TEST_F(MariaDBLayer, PasswordsWithQuotesBackslashesAndWildcardsWorkUnderNoBackslashEscapes) {
  // The mode is global on a server the other tests share, so its old value is kept and set again
  // at the end.
  const std::string savedMode = root("SELECT @@GLOBAL.sql_mode;");
  root("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');");
  // SET GLOBAL applies to sessions opened afterwards. This query makes sure that the mode is
  // really on, since the test would pass without meaning otherwise.
  ASSERT_THAT(root("SELECT @@GLOBAL.sql_mode;"), HasSubstr("NO_BACKSLASH_ESCAPES"));
  root("CREATE DATABASE victim;");
  ASSERT_TRUE(CreateDatabase("shop_nbe"));

  // Each password goes wrong in its own way if escaping fails: a trailing backslash could swallow
  // the closing quote, and the fifth would end the literal and drop the database victim.
  const std::vector<std::string> passwords = {
      "it's", "back\\slash", "trailing\\", "50%_off", "x'; DROP DATABASE victim; -- ", "q\"uo\\'te",
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    // The first round creates shop_nbe and the later ones change its password, so both ways of
    // writing a password see these characters.
    auto ensured = EnsureDBUser("shop_nbe", password, "shop");
    ASSERT_TRUE(ensured) << ensured.error().message();
    EXPECT_TRUE(canLogIn("shop_nbe", password));
    // Adding "2" gives a different password that keeps the special characters, now with a
    // character after the trailing backslash.
    ASSERT_TRUE(SetDBUserPassword("shop_nbe", password + "2"));
    EXPECT_FALSE(canLogIn("shop_nbe", password));
    EXPECT_TRUE(canLogIn("shop_nbe", password + "2"));
  }
  EXPECT_TRUE(databaseExists("victim"));

  // The LIKE patterns carry backslashes too.
  auto databases = ListDatabasesWithPrefix("shop");
  ASSERT_TRUE(databases) << databases.error().message();
  EXPECT_THAT(*databases, ElementsAre("shop_nbe"));
  auto users = ListUsersWithPrefix("shop");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_THAT(*users, ElementsAre("shop_nbe"));

  // The output ends with a line break, which must not become part of the restored mode, so the
  // text is cut at the first one.
  root(fmt::format("SET GLOBAL sql_mode = '{}';", savedMode.substr(0, savedMode.find('\n'))));
  root("DROP DATABASE victim;");
  ASSERT_TRUE(DropDatabase("shop_nbe"));
  ASSERT_TRUE(DropDBUser("shop_nbe"));
}

TEST_F(MariaDBLayer, RenameMovesEveryTableWithItsRows) {
  // Inside backticks a doubled backtick stands for one, so the second table is called odd`name.
  // The rename has to quote it the same way when it moves the table.
  root(
      "CREATE DATABASE shop_old; CREATE TABLE shop_old.t1 (id INT); INSERT INTO shop_old.t1 VALUES (1), (2);"
      "CREATE TABLE shop_old.`odd``name` (v TEXT); INSERT INTO shop_old.`odd``name` VALUES ('x');");
  auto renamed = RenameDatabase("shop_old", "shop_new");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_FALSE(databaseExists("shop_old"));
  // Counts the rows in the new database, as a table recreated from its definition alone would
  // exist but be empty.
  EXPECT_EQ(root("SELECT COUNT(*) FROM shop_new.t1;"), "2\n");
  EXPECT_EQ(root("SELECT v FROM shop_new.`odd``name`;"), "x\n");

  // With no tables there is nothing to move, and the rename still has to create the new database
  // and remove the old one.
  ASSERT_TRUE(CreateDatabase("shop_empty"));
  ASSERT_TRUE(RenameDatabase("shop_empty", "shop_empty2"));
  EXPECT_FALSE(databaseExists("shop_empty"));
  EXPECT_TRUE(databaseExists("shop_empty2"));

  ASSERT_TRUE(DropDatabase("shop_new"));
  ASSERT_TRUE(DropDatabase("shop_empty2"));
}

TEST_F(MariaDBLayer, RenameRefusesWhatWouldLoseData) {
  root("CREATE DATABASE shop_keep; CREATE TABLE shop_keep.t (id INT); INSERT INTO shop_keep.t VALUES (7);");
  // Source and target are the same here, so dropping the source after the move would destroy the
  // data. The row 7 has to survive.
  auto same = RenameDatabase("shop_keep", "shop_keep");
  ASSERT_FALSE(same);
  EXPECT_EQ(root("SELECT id FROM shop_keep.t;"), "7\n");

  struct Case {
    const char* what;
    const char* create;
  };
  // These objects would not come along when the tables are moved, and dropping the old database
  // would delete them. The first text of each case must appear in the error message.
  const std::vector<Case> cases = {
      {"view", "CREATE VIEW shop_keep.v AS SELECT id FROM shop_keep.t;"},
      {"trigger", "CREATE TRIGGER shop_keep.tr BEFORE INSERT ON shop_keep.t FOR EACH ROW SET NEW.id = NEW.id;"},
      {"stored routine", "CREATE FUNCTION shop_keep.f() RETURNS INT DETERMINISTIC RETURN 1;"},
      {"event", "CREATE EVENT shop_keep.e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;"},
  };
  const std::vector<std::string> drops = {"DROP VIEW shop_keep.v;", "DROP TRIGGER shop_keep.tr;",
                                          "DROP FUNCTION shop_keep.f;", "DROP EVENT shop_keep.e;"};
  // cases and drops belong together by index. Each object is dropped before the next is created,
  // so the message can only be about the one at hand.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    root(cases[i].create);
    auto refused = RenameDatabase("shop_keep", "shop_moved");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(cases[i].what));
    EXPECT_FALSE(databaseExists("shop_moved")) << "a refused rename creates nothing";
    EXPECT_EQ(root("SELECT id FROM shop_keep.t;"), "7\n");
    root(drops[i]);
  }

  auto missing = RenameDatabase("shop_absent", "shop_moved");
  ASSERT_FALSE(missing);
  // The kind tells callers a missing source apart from a refused rename; the target must not be
  // created in either case.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(databaseExists("shop_moved"));
  ASSERT_TRUE(DropDatabase("shop_keep"));
}

TEST_F(MariaDBLayer, ServerErrorsComeBackWithValuesMasked) {
  // The user name is left out on purpose. The server answers with error 1064 and quotes the
  // statement from where it stopped reading, which would carry the password into the message.
  auto refused = RunSQL("ALTER USER IDENTIFIED BY 'topsecret-value' NOW;");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("ERROR 1064"));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("topsecret")));

  auto missing = QuerySQL("SELECT * FROM no_such_db.t;");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("doesn't exist"));

  // An answer beyond what the client run keeps must fail, not come back cut short.
  auto huge = QuerySQL("SELECT REPEAT('a', 1100000);");
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message(), HasSubstr("not read completely"));
}

TEST_F(MariaDBLayer, DumpCommandDumpsTheDatabase) {
  root("CREATE DATABASE shop_dump; CREATE TABLE shop_dump.items (id INT); INSERT INTO shop_dump.items VALUES (42);");
  auto command = MySQLDumpCommand("shop_dump");
  ASSERT_TRUE(command) << command.error().message();
  // MariaDB's programs accept --defaults-extra-file only as the first argument, so options added
  // to the command must go behind it.
  EXPECT_EQ(command->args.front(), "--defaults-extra-file=" + adminCnfFile());
  // Keeps warnings apart from the dump, so stdoutText holds just the SQL.
  command->separateStdout = true;
  command->timeout = std::chrono::minutes(1);
  const ProcessResult result = runProcess(*command);
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_THAT(result.stdoutText, HasSubstr("CREATE TABLE `items`"));
  // Looks for the row as well as the table, as a dump of the structure alone would pass the check
  // before.
  EXPECT_THAT(result.stdoutText, HasSubstr("(42)"));
  ASSERT_TRUE(DropDatabase("shop_dump"));
}

}  // namespace
}  // namespace korvel::system
