// The server key of an SFTP snapshot destination against a real OpenSSH sshd on loopback: the
// first open of a destination without a key pins the key the server showed, a later open keeps
// it, and once the server shows another key every open is refused before anything is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/sftp.h"
#include "common/stream.h"
#include "config/paths.h"
#include "database/db.h"
#include "snapshot/engine.h"
#include "snapshot/repo.h"
#include "support/login_user.h"
#include "support/nginx_server.h"
#include "support/sshd_server.h"
#include "system/process.h"
#include "system/sftp_ssh.h"

namespace korvel::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SnapshotSftpPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    const Result<void> made = login_.make("kpn", "korvel-snappin", password_);
    ASSERT_TRUE(made) << made.error().message();
    user_ = login_.name();
    base_ = login_.base();
    home_ = login_.home();

    fs::create_directories(base_ / "data");
    previousData_ = config::dataDir();
    config::setDataDir((base_ / "data").string());
    auto db = database::DB::New((base_ / "data" / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);

    testing::SshdServer::Options options;
    options.passwordAuth = true;
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
  }
  void TearDown() override {
    sshd_.reset();
    db_.reset();
    if (!previousData_.empty()) config::setDataDir(previousData_);
  }

  // A destination row as the destinations screen saves it: no kind (SFTP), password log-in.
  void addDestination(const std::string& id, const std::string& folder, const std::string& hostKey) {
    const auto added = db_->exec(
        "INSERT INTO backup_destinations (id, name, host, port, username, password, remote_path, host_key) "
        "VALUES (?, ?, '127.0.0.1', ?, ?, ?, ?, ?)",
        id, id, static_cast<int>(sshd_->port()), user_, password_, (home_ / folder).string(), hostKey);
    ASSERT_TRUE(added) << added.error().message();
  }
  std::string pinned(const std::string& id) {
    auto row = db_->queryRow("SELECT COALESCE(host_key, '') FROM backup_destinations WHERE id = ?", id);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  backup::SFTPTarget target() const {
    backup::SFTPTarget t;
    t.Host = "127.0.0.1";
    t.Port = sshd_->port();
    t.User = user_;
    t.Password = password_;
    t.RemotePath = home_.string();
    return t;
  }
  // What the server shows right now.
  std::string serverKey() const { return backup::TestSFTPConnection(target()).fingerprint; }
  // Every path below the home folder, sorted.
  std::vector<std::string> remoteTree() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A new host key file, then SIGHUP (sshd starts itself again and reads its keys anew); returns
  // once the server answers with a key other than `old`.
  void replaceHostKey(const std::string& old) {
    fs::remove(sshd_->dir() / "host_key");
    fs::remove(sshd_->dir() / "host_key.pub");
    ASSERT_TRUE(
        testing::runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (sshd_->dir() / "host_key").string()}));
    ASSERT_EQ(::kill(sshd_->pid(), SIGHUP), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string now = serverKey();
      if (!now.empty() && now != old) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "sshd did not come back with a new key";
  }

  testing::LoginUser login_;  // removed last, after the servers that use it
  std::string user_;
  std::string password_ = "Snap-pin-pass-7Q";
  fs::path base_, home_;
  std::string previousData_;
  std::unique_ptr<testing::SshdServer> sshd_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(SnapshotSftpPinTest, TheFirstOpenPinsTheKeyAndAnotherKeyIsRefusedWithNothingWritten) {
  const std::string first = serverKey();
  ASSERT_THAT(first, ::testing::StartsWith("SHA256:"));
  ASSERT_NO_FATAL_FAILURE(addDestination("d-new", "repo", ""));
  for (int open = 1; open <= 2; ++open) {
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(*db_, "d-new", dest);
    ASSERT_TRUE(repo) << open << ": " << repo.error().message();
    // Sessions beyond the first carry blobs too; each is held to the same key.
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
      writers.emplace_back([&, i] {
        std::string content(300000, static_cast<char>('a' + i + open));
        StringReader forId(content);
        auto id = (*repo)->BlobID(forId);
        ASSERT_TRUE(id);
        StringReader body(content);
        auto put = (*repo)->PutBlobKnownID(id->first, body);
        EXPECT_TRUE(put) << put.error().message();
      });
    }
    for (std::thread& t : writers) t.join();
    snapshot::closeRepo(**repo);
    EXPECT_EQ(pinned("d-new"), first) << "open " << open;
  }
  EXPECT_TRUE(fs::exists(home_ / "repo" / "korvel-snapshots" / snapshot::serverID(*db_) / "repo.json"));

  ASSERT_NO_FATAL_FAILURE(addDestination("d-pinned", "fresh", first));
  ASSERT_NO_FATAL_FAILURE(replaceHostKey(first));
  const std::vector<std::string> before = remoteTree();
  // The destination pinned by its first open, and one saved with the old key whose folder does
  // not exist yet: neither logs in, neither creates anything, neither changes its pin.
  for (const char* id : {"d-new", "d-pinned"}) {
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(*db_, id, dest);
    ASSERT_FALSE(repo) << id;
    EXPECT_THAT(repo.error().message(), HasSubstr(std::string(system::kHostKeyChangedText))) << id;
    EXPECT_EQ(pinned(id), first) << id;
  }
  EXPECT_EQ(remoteTree(), before);
  EXPECT_FALSE(fs::exists(home_ / "fresh"));
}

}  // namespace
}  // namespace korvel::handlers
