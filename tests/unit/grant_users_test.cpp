// The database users read out of a dump of MariaDB grants (a cpmove archive's mysql.sql): who
// they are and which password hash comes with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/cpanel_restore.h"

namespace korvel::handlers {
namespace {

struct GrantUsersCase {
  std::string label;
  std::string grants;
  std::vector<std::string> expected;  // "user hash", hash "-" when none
};

TEST(GrantUsersTest, UsersAndTheirHashes) {
  const std::string hash = "*" + std::string(40, 'A');
  const std::string lower = "*" + std::string(40, 'f');
  const std::vector<GrantUsersCase> cases = {
      {"cPanel's usage grant",
       "GRANT USAGE ON *.* TO 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD '" + hash + "';",
       {"bob_wp " + hash}},
      {"a database grant names the user before its password line",
       "GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_wp'@'localhost';\n"
       "GRANT USAGE ON *.* TO 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD '" +
           lower + "';\nGRANT USAGE ON *.* TO 'bob'@'localhost' IDENTIFIED BY PASSWORD '" + hash + "';",
       {"bob_wp " + lower, "bob " + hash}},
      {"backticks and the native plugin",
       "CREATE USER `bob_app`@`localhost` IDENTIFIED WITH mysql_native_password AS '" + hash + "';",
       {"bob_app " + hash}},
      {"another plugin's hash is not taken",
       "CREATE USER 'bob_c'@'localhost' IDENTIFIED VIA ed25519 USING 'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY';",
       {"bob_c -"}},
      {"a hash one digit short",
       "GRANT USAGE ON *.* TO 'bob_s'@'%' IDENTIFIED BY PASSWORD '*" + std::string(39, 'A') + "';",
       {"bob_s -"}},
      {"a hash that is not hexadecimal",
       "GRANT USAGE ON *.* TO 'bob_x'@'%' IDENTIFIED BY PASSWORD '*" + std::string(39, 'A') + "G';",
       {"bob_x -"}},
      {"a backslash in the name",
       "GRANT USAGE ON *.* TO 'bob\\x'@'localhost' IDENTIFIED BY PASSWORD '" + hash + "';",
       {}},
      {"no user at all", "FLUSH PRIVILEGES;\n-- comment\n\n", {}},
      {"a quote left open", "GRANT USAGE ON *.* TO 'bob_o", {}},
  };
  for (const GrantUsersCase& c : cases) {
    std::vector<std::string> seen;
    for (const backup::GrantUser& user : backup::mysqlGrantUsers(c.grants)) {
      seen.push_back(user.user + " " + (user.hash.empty() ? "-" : user.hash));
    }
    EXPECT_EQ(seen, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace korvel::handlers
