// Account snapshots in the Linux form: the home is walked as a real account user without
// following links (a link to /etc/shadow stays a link, a FIFO is passed over), dumps come from a
// real MariaDB server, and a second snapshot takes unchanged files from its parent.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "database/backup_store.h"
#include "handlers/snapshot_engine.h"
#include "support/mariadb_server.h"
#include "support/panel_db.h"
#include "support/text_files.h"
#include "system/backup_stream.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"

namespace korvel::handlers {
namespace {

namespace fs = std::filesystem;

system::ProcessResult snapAccountUserTool(const std::string& tool, const std::vector<std::string>& args) {
  system::ProcessResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    system::Command c;
    c.program = tool;
    c.args = args;
    r = system::runProcess(c);
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

class SnapAccountTest : public ::testing::Test {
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
    std::string pattern = (fs::temp_directory_path() / "korvel-snapacct-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    previousDataDir_ = config::dataDir();
    previousHomeBase_ = config::homeBase();
    config::setDataDir((dir_ / "data").string());
    fs::create_directories(dir_ / "home");
    config::setHomeBase((dir_ / "home").string());
    system::forgetBackupKeyForTesting();
    system::setDevModeForTesting(false);
    system::SetMySQLClient({.connectionArgs = server_->clientArgs()});
    ASSERT_TRUE(system::SetupMariaDBAdmin());

    std::random_device device;
    user_ = "korvelsn" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    home_ = dir_ / "home" / user_;
    const system::ProcessResult added = snapAccountUserTool(
        "useradd", {"--create-home", "--home-dir", home_.string(), "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.ok()) << added.output;
    created_ = true;
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;

    auto opened = database::DB::New((dir_ / "data" / "tervane.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    testing::addAccount(*db_, user_, "active");
    database::BackupDestinationRow row;
    row.ID = "dest-acct";
    row.Name = "local";
    row.Kind = "local";
    row.RemotePath = (dir_ / "repo").string();
    ASSERT_TRUE(database::BackupStore(*db_).InsertDestination(row));
  }
  void TearDown() override {
    db_.reset();
    if (created_) snapAccountUserTool("userdel", {user_});
    if (!dir_.empty()) {
      system::SetMySQLClient({});
      system::forgetBackupKeyForTesting();
      config::setDataDir(previousDataDir_);
      config::setHomeBase(previousHomeBase_);
      system::decideHostForm();
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  void userFile(const fs::path& path, const std::string& text) const {
    testing::writeText(path, text);
    for (fs::path p = path; p != home_; p = p.parent_path()) ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0);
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
  std::unique_ptr<database::DB> db_;
};

testing::MariaDBServer* SnapAccountTest::server_ = nullptr;

const system::Node* snapAccountNode(const system::Manifest& m, const std::string& path) {
  for (const system::Node& n : m.Nodes) {
    if (n.Path == path) return &n;
  }
  return nullptr;
}

TEST_F(SnapAccountTest, HomeAndDumpsThenReuse) {
  userFile(home_ / "site" / "index.php", "<?php echo 'shop';");
  userFile(home_ / "site" / "notes.txt", "notes");
  fs::create_symlink("/etc/shadow", home_ / "site" / "shadow");
  ASSERT_EQ(::lchown((home_ / "site" / "shadow").c_str(), uid_, gid_), 0);
  ASSERT_EQ(::mkfifo((home_ / "site" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chown((home_ / "site" / "pipe").c_str(), uid_, gid_), 0);
  // Root's alone: the user cannot read it, so it is a problem and stays out.
  testing::writeText(home_ / "site" / "root.txt", "root only");
  ASSERT_EQ(::chmod((home_ / "site" / "root.txt").c_str(), 0600), 0);
  const std::string database = user_ + "_shop";
  ASSERT_TRUE(server_->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                               ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + database +
                               ".items VALUES (1, 'marker-7d1f');"));

  SnapDest dest;
  auto repo = openRepo(*db_, "dest-acct", dest);
  ASSERT_TRUE(repo) << repo.error().message();
  auto first = createAccountSnapshot(*db_, **repo, "dest-acct", user_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "partial");
  ASSERT_EQ(first->Problems.size(), 1U);
  EXPECT_NE(first->Problems[0].find("site/root.txt"), std::string::npos) << first->Problems[0];
  const system::Node* link = snapAccountNode(*first, "site/shadow");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Type, "l");
  EXPECT_TRUE(link->Blob.empty());
  EXPECT_FALSE(snapAccountNode(*first, "site/pipe"));
  EXPECT_FALSE(snapAccountNode(*first, "site/root.txt"));
  ASSERT_TRUE(snapAccountNode(*first, "site/index.php"));
  ASSERT_EQ(first->Databases.size(), 1U);
  EXPECT_EQ(first->Databases[0].Name, database);
  auto dump = (*repo)->OpenBlob(first->Databases[0].Blob);
  ASSERT_TRUE(dump);
  StringWriter sql;
  ASSERT_TRUE(copyStream(sql, **dump));
  EXPECT_NE(sql.text().find("marker-7d1f"), std::string::npos);

  // Unchanged: the files come from the parent and the dump deduplicates.
  userFile(home_ / "site" / "notes.txt", "NOTES");  // same size, rewritten
  auto second = createAccountSnapshot(*db_, **repo, "dest-acct", user_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Parent, first->ID);
  EXPECT_NE(second->ID, first->ID);
  // Every file but the rewritten one (the skeleton files useradd copied in count too).
  EXPECT_EQ(second->Stats.ReusedFiles, first->Stats.Files - 1);
  EXPECT_EQ(second->Stats.Files, first->Stats.Files);
  EXPECT_EQ(second->Databases[0].Blob, first->Databases[0].Blob);
  EXPECT_NE(snapAccountNode(*second, "site/notes.txt")->Blob, snapAccountNode(*first, "site/notes.txt")->Blob);
  closeRepo(**repo);
}

}  // namespace
}  // namespace korvel::handlers
