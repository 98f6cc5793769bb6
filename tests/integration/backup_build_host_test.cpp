// The backup build in the Linux form: the walk runs as a real account user (what the user cannot
// read stays out), dumps stream from a real MariaDB server's mysqldump into the archive, and a
// failing dump fails the build with mysqldump's own words and leaves no scratch file.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/stream.h"
#include "support/backup_archive_reader.h"
#include "support/host_account.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class BackupBuildHostTest : public testing::HostAccountTest {
 protected:
  // The homes are reached through a link of the host's own, as when /home is one.
  BackupBuildHostTest() : HostAccountTest({.namePrefix = "korvelbk", .homeLink = true}) {}

  void SetUp() override {
    HostAccountTest::SetUp();
    if (!ready()) return;
    auto added = addSystemUser();
    ASSERT_TRUE(added) << added.error().message();
  }

  void own(const fs::path& path) const { ASSERT_EQ(::lchown(path.c_str(), uid(), gid()), 0) << path; }
};

TEST_F(BackupBuildHostTest, WalkAsTheUserAndRealDumpsInTheArchive) {
  const fs::path site = home() / "site";
  userFile(site / "index.php", "<?php echo 'shop';");
  userFile(site / "data" / "notes.txt", "notes");
  // Root's alone: the user's walk keeps the folder's entry but cannot look inside or read.
  testing::writeText(site / "private" / "key.pem", "root only");
  ASSERT_EQ(::chmod((site / "private").c_str(), 0700), 0);
  testing::writeText(site / "root.txt", "root only");
  ASSERT_EQ(::chmod((site / "root.txt").c_str(), 0600), 0);

  const std::string database = name_ + "_shop";
  ASSERT_TRUE(mariadb_->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                                ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + database +
                                ".items VALUES (1, 'marker-7d1f');"));

  auto built = backup::BuildBackup(name_, site.string(), name_ + "_job_1", {database}, "{}");
  ASSERT_TRUE(built) << built.error().message();
  const fs::path plain = fs::path(root_) / "archive.zip";
  ASSERT_TRUE(testing::decryptBackupFile(built->archivePath, plain));
  auto read = testing::readZipWithPython(plain, site);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE((*read)["bad"].is_null());
  EXPECT_THAT((*read)["names"].get<std::vector<std::string>>(),
              ElementsAre("metadata.json", "data/", "data/notes.txt", "index.php", "private/",
                          "_databases/" + database + ".sql"));
  EXPECT_THAT((*read)["mismatch"].get<std::vector<std::string>>(), IsEmpty());
  const std::string dump = (*read)["dumps"]["_databases/" + database + ".sql"];
  EXPECT_THAT(dump, HasSubstr("CREATE TABLE `items`"));
  EXPECT_THAT(dump, HasSubstr("marker-7d1f"));
  fs::remove(built->archivePath);
  fs::remove(built->metadataPath);
  EXPECT_THAT(scratchNames(), IsEmpty());
}

TEST_F(BackupBuildHostTest, LinksTheAccountMadeAreNeverFollowed) {
  userFile(home() / "elsewhere" / "secret", "s");
  ASSERT_EQ(::symlink((home() / "elsewhere").c_str(), (home() / "site").c_str()), 0);
  own(home() / "site");
  for (const fs::path& source : {home() / "site", home() / "elsewhere" / ".." / "site"}) {
    auto built = backup::BuildBackup(name_, source.string(), name_ + "_job_3", {}, "{}");
    ASSERT_TRUE(built) << built.error().message();
    const fs::path plain = fs::path(root_) / "archive.zip";
    ASSERT_TRUE(testing::decryptBackupFile(built->archivePath, plain));
    auto read = testing::readZipWithPython(plain, home());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_THAT((*read)["names"].get<std::vector<std::string>>(), ElementsAre("metadata.json")) << source;
    fs::remove(built->archivePath);
    fs::remove(built->metadataPath);
  }
}

TEST_F(BackupBuildHostTest, FailingDumpFailsTheBuildWithItsErrorOutput) {
  const fs::path site = home() / "site";
  userFile(site / "index.php", "x");
  auto built = backup::BuildBackup(name_, site.string(), name_ + "_job_2", {name_ + "_missing"}, "{}");
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(), HasSubstr(name_ + "_missing"));
  EXPECT_THAT(built.error().message(), HasSubstr("Unknown database"));
  EXPECT_THAT(scratchNames(), IsEmpty());
}

}  // namespace
}  // namespace korvel::system
