// A database with views, triggers, routines and events dumped by the panel's dump command and
// loaded back by its confined loader on a real MariaDB server of the test's own: every object and
// row comes back and works, and no definer other than the loader itself is ever created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "support/mariadb_layer.h"
#include "support/mariadb_server.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"

namespace korvel::system {
namespace {

using ::testing::HasSubstr;

class DumpLoadLayer : public testing::MariaDBLayerTest {
 protected:
  // The panel's dump of the database.
  static std::string dumpOf(std::string_view database) {
    auto command = MySQLDumpCommand(database);
    EXPECT_TRUE(command) << command.error().message();
    if (!command) return {};
    command->separateStdout = true;
    command->timeout = std::chrono::minutes(1);
    const ProcessResult result = runProcess(*command);
    EXPECT_TRUE(result.ok()) << result.output;
    return result.stdoutText;
  }

  // Loads the text in small pieces, so that clauses fall across them.
  static Result<void> load(std::string_view database, const std::string& sql) {
    std::size_t at = 0;
    return ImportDatabaseDump(database, [&]() -> Result<std::string> {
      const std::string piece = sql.substr(at, 7);
      at += piece.size();
      return piece;
    });
  }

  // What the objects of a database are and do, without its name or their definers.
  static std::string objectsOf(std::string_view database) {
    return root(fmt::format(
        "SELECT 'view', TABLE_NAME, REPLACE(VIEW_DEFINITION, '`{0}`.', ''), SECURITY_TYPE FROM "
        "information_schema.VIEWS WHERE TABLE_SCHEMA = '{0}' UNION ALL "
        "SELECT 'trigger', TRIGGER_NAME, CONCAT(ACTION_TIMING, ' ', EVENT_MANIPULATION, ' ', EVENT_OBJECT_TABLE, ' ', "
        "ACTION_STATEMENT), ACTION_ORDER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '{0}' UNION ALL "
        "SELECT ROUTINE_TYPE, ROUTINE_NAME, ROUTINE_DEFINITION, SECURITY_TYPE FROM information_schema.ROUTINES "
        "WHERE ROUTINE_SCHEMA = '{0}' UNION ALL "
        "SELECT 'event', EVENT_NAME, EVENT_DEFINITION, STATUS FROM information_schema.EVENTS "
        "WHERE EVENT_SCHEMA = '{0}' ORDER BY 1, 2;",
        database));
  }
  static std::string definersOf(std::string_view database) {
    return root(fmt::format(
        "SELECT DISTINCT d FROM (SELECT DEFINER AS d FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '{0}' "
        "UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '{0}' "
        "UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '{0}' "
        "UNION ALL SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '{0}') AS o;",
        database));
  }
  static std::string rowsOf(std::string_view database) {
    return root(
        fmt::format("SELECT id, name FROM `{0}`.items ORDER BY id; SELECT n FROM `{0}`.zlog ORDER BY n;", database));
  }
};

constexpr std::string_view kDumpLoadAccountPassword = "dfa-password-123";

TEST_F(DumpLoadLayer, ViewsTriggersRoutinesAndEventsComeBackAndRunAsTheLoader) {
  ASSERT_TRUE(EnsureDBUser("dfa", kDumpLoadAccountPassword, "dfa"));
  // Objects made by the account's own user and by root, as a site and an administrator make them;
  // rows that hold definer clauses as text.
  root(R"(CREATE DATABASE dfa_src; USE dfa_src;
CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(200));
CREATE TABLE zlog (n INT);
INSERT INTO items VALUES (1, 'a DEFINER=`root`@`localhost` b'), (2, '/*!50017 DEFINER=`x`@`y`*/'),
  (3, 'line\nCREATE DEFINER=`root`@`%` PROCEDURE');
CREATE DEFINER=`dfa`@`localhost` TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO zlog VALUES (NEW.id);
CREATE DEFINER=`root`@`localhost` TRIGGER items_bi BEFORE INSERT ON items FOR EACH ROW SET NEW.name = UPPER(NEW.name);
CREATE DEFINER=`dfa`@`localhost` SQL SECURITY DEFINER VIEW v AS SELECT id, name FROM items WHERE id > 1;
CREATE DEFINER=`root`@`localhost` EVENT ev ON SCHEDULE EVERY 1 DAY DO INSERT INTO zlog VALUES (99);
DELIMITER ;;
CREATE DEFINER=`dfa`@`localhost` PROCEDURE p(IN x INT) BEGIN INSERT INTO zlog VALUES (x); SELECT COUNT(*) FROM zlog; END;;
CREATE DEFINER=`root`@`localhost` FUNCTION f(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;
DELIMITER ;
)");
  const std::string dump = dumpOf("dfa_src");
  ASSERT_THAT(dump, HasSubstr("DEFINER=`root`@`localhost`"));
  const std::string objects = objectsOf("dfa_src");
  ASSERT_EQ(std::count(objects.begin(), objects.end(), '\n'), 6) << objects;

  // A dump may also try to keep the loader's door open for later.
  const Result<void> loaded = load("dfa_copy", dump + "SET PASSWORD = PASSWORD('known-loader-pass');\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(objectsOf("dfa_copy"), objects);
  EXPECT_EQ(rowsOf("dfa_copy"), rowsOf("dfa_src"));
  EXPECT_EQ(definersOf("dfa_copy"), "KRST_dfa_copy@localhost\n");

  // The loader stays for its objects, locked, with rights on its database only.
  EXPECT_EQ(root("SELECT Host, JSON_VALUE(Priv, '$.account_locked') FROM mysql.global_priv "
                 "WHERE User = 'KRST_dfa_copy' ORDER BY Host;"),
            "127.0.0.1\t1\nlocalhost\t1\n");
  const std::string grants = root("SHOW GRANTS FOR 'KRST_dfa_copy'@'localhost';");
  EXPECT_THAT(grants, ::testing::StartsWith("GRANT USAGE ON *.* TO `KRST_dfa_copy`@`localhost`"));
  EXPECT_THAT(grants, HasSubstr("\nGRANT ALL PRIVILEGES ON `dfa\\\\_copy`.* TO `KRST_dfa_copy`@`localhost`\n"));
  EXPECT_EQ(std::count(grants.begin(), grants.end(), '\n'), 2) << grants;
  EXPECT_FALSE(server_->loginSQL("KRST_dfa_copy", "known-loader-pass", "SELECT 1;"));

  // The account's user works with the objects as before.
  auto used = server_->loginSQL("dfa", kDumpLoadAccountPassword,
                                "USE dfa_copy; INSERT INTO items VALUES (4, 'four'); CALL p(5); "
                                "SELECT GROUP_CONCAT(name ORDER BY id) FROM v; SELECT f(21);");
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, "2\n/*!50017 DEFINER=`x`@`y`*/,line\\nCREATE DEFINER=`root`@`%` PROCEDURE,FOUR\n42\n");

  // Gone with the objects: the next start's clean-up drops a loader nothing names.
  ASSERT_TRUE(DropDatabase("dfa_copy"));
  DropStaleDumpLoaders();
  EXPECT_EQ(root("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'KRST_dfa_copy';"), "0\n");
  ASSERT_TRUE(DropDatabase("dfa_src"));
  ASSERT_TRUE(DropDBUser("dfa"));
}

TEST_F(DumpLoadLayer, DroppingADatabaseDropsItsLoaderAndNoOther) {
  const std::string dump =
      "CREATE TABLE t (a INT);\nCREATE TABLE zlog (n INT);\n"
      "CREATE DEFINER=`root`@`localhost` TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO zlog VALUES "
      "(NEW.a);\n";
  // _ in a user name is no wildcard: the loader of dfcXdrop is another's.
  for (const char* database : {"dfc_drop", "dfcXdrop"}) {
    const Result<void> loaded = load(database, dump);
    ASSERT_TRUE(loaded) << database << ": " << loaded.error().message();
  }
  const std::string loaders = "SELECT User, Host FROM mysql.global_priv WHERE User LIKE 'KRST\\_dfc%' ORDER BY 1, 2;";
  ASSERT_EQ(root(loaders),
            "KRST_dfcXdrop\t127.0.0.1\nKRST_dfcXdrop\tlocalhost\nKRST_dfc_drop\t127.0.0.1\n"
            "KRST_dfc_drop\tlocalhost\n");

  ASSERT_TRUE(DropDatabase("dfc_drop"));
  EXPECT_EQ(root(loaders), "KRST_dfcXdrop\t127.0.0.1\nKRST_dfcXdrop\tlocalhost\n");
  EXPECT_EQ(root("INSERT INTO dfcXdrop.t VALUES (5); SELECT n FROM dfcXdrop.zlog;"), "5\n");
  ASSERT_TRUE(DropDatabase("dfcXdrop"));
  EXPECT_EQ(root(loaders), "");
}

TEST_F(DumpLoadLayer, ALoadWithoutDefinedObjectsLeavesNoLoader) {
  const Result<void> loaded = load("dfb_plain", "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1), (2);\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(root("SELECT COUNT(*) FROM dfb_plain.t;"), "2\n");
  EXPECT_EQ(root("SELECT COUNT(*) FROM mysql.global_priv WHERE User LIKE 'KRST\\_%';"), "0\n");
  ASSERT_TRUE(DropDatabase("dfb_plain"));
}

}  // namespace
}  // namespace korvel::system
