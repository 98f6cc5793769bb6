// What a backup run says about the databases it could not put into an archive: the run's log
// names each, instead of a plain success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/run.h"

namespace korvel {
namespace {

TEST(BackupRunSummary, ADatabaseTheDumpRefusesIsListedAndWarnedOf) {
  const backup::BackupDatabaseChoice chosen =
      backup::chooseBackupDatabases(std::vector<std::string>{"bob_shop", "bob_my-db", "bob"});
  EXPECT_EQ(chosen.databases, (std::vector<std::string>{"bob_shop", "bob_my-db", "bob"}));
  EXPECT_EQ(chosen.warnings,
            std::vector<std::string>{"database bob_my-db was not backed up: its name cannot be dumped"});

  const backup::BackupDatabaseChoice unlisted =
      backup::chooseBackupDatabases(Result<std::vector<std::string>>(internal("MariaDB is not running")));
  EXPECT_TRUE(unlisted.databases.empty());
  EXPECT_EQ(unlisted.warnings, std::vector<std::string>{
                                   "its databases could not be listed, so none was backed up: MariaDB is not running"});
}

TEST(BackupRunSummary, WarningsFollowTheCountAndTheFailures) {
  EXPECT_EQ(backup::backupRunSummary({}, {}, 2, 2, 1048576), "Encrypted backup uploaded for 2/2 account(s) (1.00 MB)");
  EXPECT_EQ(backup::backupRunSummary({"a2: upload failed"}, {"bob: database bob_my-db was not backed up"}, 1, 2, 0),
            "Encrypted backup uploaded for 1/2 account(s) (0.00 MB). Failures: a2: upload failed. Warnings: bob: "
            "database bob_my-db was not backed up");
}

}  // namespace
}  // namespace korvel
