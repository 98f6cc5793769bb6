// The backup build in the Linux form: the walk runs as a real account user (what the user cannot
// read stays out), dumps stream from a real MariaDB server's mysqldump into the archive, and a
// failing dump fails the build with mysqldump's own words and leaves no scratch file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/backup_archive_reader.h"
#include "support/mariadb_server.h"
#include "support/text_files.h"
#include "system/backup.h"
#include "system/backup_stream.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ProcessResult backupHostUserTool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    Command c;
    c.program = tool;
    c.args = args;
    r = runProcess(c);
    // useradd and userdel lock the user database; a parallel test may hold it a moment.
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

class BackupBuildHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    auto started = testing::MariaDBServer::Start();
    if (started) server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_NE(server_, nullptr) << "MariaDB test server did not start";
    std::string pattern = (fs::temp_directory_path() / "korvel-buildhost-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    previousDataDir_ = config::dataDir();
    previousHomeBase_ = config::homeBase();
    config::setDataDir((dir_ / "data").string());
    // The homes are reached through a link of the host's own, as when /home is one.
    fs::create_directories(dir_ / "home");
    fs::create_directory_symlink(dir_ / "home", dir_ / "home-link");
    config::setHomeBase((dir_ / "home-link").string());
    forgetBackupKeyForTesting();
    setDevModeForTesting(false);
    SetMySQLClient({.connectionArgs = server_->clientArgs()});
    ASSERT_TRUE(SetupMariaDBAdmin());

    std::random_device device;
    user_ = "korvelbk" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    home_ = dir_ / "home-link" / user_;
    ProcessResult added = backupHostUserTool(
        "useradd", {"--create-home", "--home-dir", home_.string(), "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.ok()) << added.output;
    created_ = true;
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  void TearDown() override {
    if (created_) backupHostUserTool("userdel", {user_});
    if (!dir_.empty()) {
      SetMySQLClient({});
      forgetBackupKeyForTesting();
      config::setDataDir(previousDataDir_);
      config::setHomeBase(previousHomeBase_);
      decideHostForm();
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // A file or folder of the account's user.
  void own(const fs::path& path) const { ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0) << path; }
  void userFile(const fs::path& path, const std::string& text) const {
    testing::writeText(path, text);
    for (fs::path p = path; p != home_; p = p.parent_path()) own(p);
  }
  std::vector<std::string> scratchNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "data" / "tmp", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static testing::MariaDBServer* server_;
  fs::path dir_;
  fs::path home_;
  std::string user_;
  std::string previousDataDir_;
  std::string previousHomeBase_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

testing::MariaDBServer* BackupBuildHostTest::server_ = nullptr;

TEST_F(BackupBuildHostTest, WalkAsTheUserAndRealDumpsInTheArchive) {
  const fs::path site = home_ / "site";
  userFile(site / "index.php", "<?php echo 'shop';");
  userFile(site / "data" / "notes.txt", "notes");
  // Root's alone: the user's walk keeps the folder's entry but cannot look inside or read.
  testing::writeText(site / "private" / "key.pem", "root only");
  ASSERT_EQ(::chmod((site / "private").c_str(), 0700), 0);
  testing::writeText(site / "root.txt", "root only");
  ASSERT_EQ(::chmod((site / "root.txt").c_str(), 0600), 0);

  const std::string database = user_ + "_shop";
  ASSERT_TRUE(server_->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                               ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + database +
                               ".items VALUES (1, 'marker-7d1f');"));

  auto built = BuildBackup(user_, site.string(), user_ + "_job_1", {database}, "{}");
  ASSERT_TRUE(built) << built.error().message();
  const fs::path plain = dir_ / "archive.zip";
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
  userFile(home_ / "elsewhere" / "secret", "s");
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), (home_ / "site").c_str()), 0);
  own(home_ / "site");
  for (const fs::path& source : {home_ / "site", home_ / "elsewhere" / ".." / "site"}) {
    auto built = BuildBackup(user_, source.string(), user_ + "_job_3", {}, "{}");
    ASSERT_TRUE(built) << built.error().message();
    const fs::path plain = dir_ / "archive.zip";
    ASSERT_TRUE(testing::decryptBackupFile(built->archivePath, plain));
    auto read = testing::readZipWithPython(plain, home_);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_THAT((*read)["names"].get<std::vector<std::string>>(), ElementsAre("metadata.json")) << source;
    fs::remove(built->archivePath);
    fs::remove(built->metadataPath);
  }
}

TEST_F(BackupBuildHostTest, FailingDumpFailsTheBuildWithItsErrorOutput) {
  const fs::path site = home_ / "site";
  userFile(site / "index.php", "x");
  auto built = BuildBackup(user_, site.string(), user_ + "_job_2", {user_ + "_missing"}, "{}");
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(), HasSubstr(user_ + "_missing"));
  EXPECT_THAT(built.error().message(), HasSubstr("Unknown database"));
  EXPECT_THAT(scratchNames(), IsEmpty());
}

}  // namespace
}  // namespace korvel::system
