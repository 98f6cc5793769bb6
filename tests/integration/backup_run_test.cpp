// Backup job runs and pruning against a real OpenSSH sshd on loopback, logging in as a throw-away
// system user with a password. The archive build is replaced by small files so that the run's
// own rules (stopping on a changed server key, pinning the first key, the running set, pruning)
// are what is tested here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/run.h"
#include "backup/sftp.h"
#include "backup/stream.h"
#include "common/stream.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/backup_handler.h"
#include "http/context.h"
#include "support/login_user.h"
#include "support/nginx_server.h"
#include "support/requests.h"
#include "support/sshd_server.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/process.h"
#include "system/sftp_ssh.h"

namespace korvel::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BackupRunTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, but TearDown still runs,
  // so it has to cope with members that were never filled.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    const Result<void> made = login_.make("kbr", "korvel-backuprun", password_);
    ASSERT_TRUE(made) << made.error().message();
    user_ = login_.name();
    base_ = login_.base();
    home_ = login_.home();
    fs::create_directories(home_ / "backups");
    // The folders were made by root. The SSH login is the plain user, who must own them to upload
    // and delete there.
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, home_.string()}));
    fs::create_directories(base_ / "data");
    // The old setting is kept before it is overwritten, so that TearDown can put it back for the
    // next test in the process.
    previousData_ = config::dataDir();
    config::setDataDir((base_ / "data").string());
    auto db = database::DB::New((base_ / "data" / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The package that the rows of addAccount name as their package_id.
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
  }
  void TearDown() override {
    backup::setBackupRunServices({});
    sshd_.reset();
    db_.reset();
    // An empty value means SetUp ended before it changed the data folder, and then there is
    // nothing to put back.
    if (!previousData_.empty()) config::setDataDir(previousData_);
  }

  void startSshd() {
    testing::SshdServer::Options options;
    // The destination rows and target() log in with a password, so the server has to accept one.
    options.passwordAuth = true;
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
  }
  // Stores the single destination 'd1' that addJob refers to; a test that loops deletes the old
  // row first. An empty hostKey means no key is pinned yet. The port is a parameter so that a test
  // can also name one where no server listens.
  void addDestination(const std::string& hostKey, int port) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO backup_destinations (id, name, host, port, username, password, remote_path, host_key) "
                  "VALUES ('d1', 'remote', '127.0.0.1', ?, ?, ?, ?, ?)",
                  port, user_, password_, (home_ / "backups").string(), hostKey));
  }
  // The username is stored unchecked, which lets a test plant an invalid one. The domain follows
  // from it: "alpha" gets "alpha.test".
  void addAccount(const std::string& id, const std::string& username) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO accounts (id, username, email, domain, package_id, status) VALUES (?, ?, 'e', ?, 'p', 'active')",
        id, username, username + ".test"));
  }
  // Passing "all" as accountId makes the job cover every account; any other value is the id of one
  // account. Databases are left out (db_include 0), so no dump is asked for.
  void addJob(const std::string& accountId, std::int64_t retention = 0) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO backup_jobs (id, name, account_id, destination_id, directory, schedule, db_include, "
                  "retention_count) VALUES ('j1', 'nightly', ?, 'd1', '', '0 2 * * *', 0, ?)",
                  accountId, retention));
  }
  // Returns the first column of the first row. A failed query and an empty result both come back
  // as "", so a table that may hold several rows must be emptied between cases.
  std::string text(const std::string& sql) {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->text(0) : "";
  }
  // The build stand-in: two small sealed-looking files named by the base name; `before` runs
  // first with the number of the build (1 for the first account).
  void fakeBuilds(std::function<void(int)> before) {
    backup::BackupRunServices services;
    // Fixed metadata keeps the run from collecting anything about accounts that exist only as
    // database rows.
    services.metadata = [](database::DB&, std::string_view, std::string_view, const std::vector<std::string>&) {
      return Result<std::string>(std::string("{}"));
    };
    services.build = [this, before = std::move(before)](std::string_view, const std::string&, std::string_view baseName,
                                                        const std::vector<std::string>&, std::string_view) {
      // The count goes up before the hook runs, so a build whose hook throws is counted too. The
      // hook acts before the upload of that account, which is how a test changes the server
      // between two uploads.
      before(++builds_);
      const fs::path scratch = base_ / "scratch";
      backup::BuiltBackup built{(scratch / (std::string(baseName) + ".zip.enc")).string(),
                                (scratch / (std::string(baseName) + ".meta.enc")).string()};
      // The archive is exactly 1000 bytes so that tests can predict size_bytes: two uploaded
      // accounts would give 2000. The sidecar's four bytes are not part of that sum.
      testing::writeText(built.archivePath, std::string(1000, 'a'));
      testing::writeText(built.metadataPath, "meta");
      return Result<backup::BuiltBackup>(built);
    };
    // Pruning runs inside the call instead of in the background, so its effect on the files can be
    // checked as soon as ExecuteBackupJob returns.
    services.startPruning = [](std::function<void()> task) { task(); };
    backup::setBackupRunServices(std::move(services));
  }
  // Needs a running sshd, whose port it reads. The folder and login are those addDestination
  // stores, so direct calls and job runs see the same files. No expected server key is set, which
  // is why replaceHostKey can use it to connect whichever key the server shows.
  backup::SFTPTarget target() const {
    backup::SFTPTarget t;
    t.Host = "127.0.0.1";
    t.Port = sshd_->port();
    t.User = user_;
    t.Password = password_;
    t.RemotePath = (home_ / "backups").string();
    return t;
  }
  // Gives the running sshd a new host key: a new key file, then SIGHUP (sshd starts itself again
  // and reads its keys anew); returns once the server answers with a key other than `old`.
  void replaceHostKey(const std::string& old) {
    // ssh-keygen asks before it overwrites an existing key file, so the old pair is removed first.
    fs::remove(sshd_->dir() / "host_key");
    fs::remove(sshd_->dir() / "host_key.pub");
    ASSERT_TRUE(
        testing::runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (sshd_->dir() / "host_key").string()}));
    ASSERT_EQ(::kill(sshd_->pid(), SIGHUP), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Just after the signal the server may refuse connections or still answer with the old key.
    // Only a successful login that shows a different fingerprint ends the wait; anything else is
    // tried again after 50 ms, for up to 60 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
      const backup::Remote<void> seen = backup::TestSFTPConnection(target());
      if (seen.result && !seen.fingerprint.empty() && seen.fingerprint != old) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "sshd did not come back with a new key";
  }
  // Reads the folder on disk rather than through SFTP, and lists regular files only. An empty
  // folder left behind does not show up here and needs its own check.
  std::vector<std::string> remoteFiles() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "backups")) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), home_ / "backups").string());
    }
    // Directory iteration has no fixed order. Sorting lets tests compare whole lists, and puts a
    // run's ".meta.enc" before its ".zip.enc".
    std::ranges::sort(out);
    return out;
  }

  // One request through a destination route of the handler.
  nlohmann::json destinationRoute(Result<void> (BackupHandler::*method)(http::Context&), const std::string& httpMethod,
                                  const nlohmann::json& body, int& status) {
    // The method is called directly and not through a router, so the path in this request does not
    // choose what runs.
    http::Request request = testing::makeRequest(httpMethod, "/api/admin/backups/destinations/test");
    request.body = http::RequestBody::fromMemory(body.dump());
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    http::Context ctx(request, response, "127.0.0.1");
    // No login step runs before the method, so the role is put into the context by hand.
    ctx.set(http::ctxkey::role, "superadmin");
    BackupHandler handler(*db_);
    ctx.finish((handler.*method)(ctx));
    status = response.status;
    // A body that is not a string, or not JSON, throws here and fails the test.
    return nlohmann::json::parse(std::get<std::string>(response.body));
  }

  testing::LoginUser login_;  // removed last, after the servers that use it
  std::string user_;
  std::string password_ = "Backup-run-pass-4K";
  fs::path base_, home_;
  std::string previousData_;
  // Builds started since the last reset. It carries on over several runs in one test, so a hook
  // can tell a second run's build from the first's.
  int builds_ = 0;
  std::unique_ptr<testing::SshdServer> sshd_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(BackupRunTest, ChangedServerKeyStopsTheRun) {
  const std::string changed(system::kHostKeyChangedText);
  // One run over three accounts. `builds` counts builds started, including the one whose upload
  // was then refused, so it can be one more than the accounts done.
  struct Case {
    std::string label;
    std::string storedKey;      // "" for none pinned
    int replaceKeyBeforeBuild;  // 0: never
    std::string status;
    std::string message;  // after the size
    int builds;
  };
  const Case cases[] = {
      // The first upload pins the key; the run reads the destination again, so the second account
      // meets the new key and the third is not tried.
      {"key replaced after the first pin", "", 2, "success", ". Failures: a2: " + changed, 2},
      {"pinned key differs from the start", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 0, "failed",
       ". Failures: a1: " + changed, 1},
      {"same key throughout", "", 0, "success", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new server, so a key replaced in one case has no bearing on the next.
    startSshd();
    builds_ = 0;
    ASSERT_TRUE(db_->exec("DELETE FROM backup_destinations"));
    ASSERT_TRUE(db_->exec("DELETE FROM backup_jobs"));
    ASSERT_TRUE(db_->exec("DELETE FROM accounts"));
    addDestination(c.storedKey, sshd_->port());
    addAccount("a1", "alpha");
    addAccount("a2", "bravo");
    addAccount("a3", "charlie");
    addJob("all");
    std::string firstKey;
    fakeBuilds([&](int build) {
      // By the second build the first account's upload is over, so the row holds the key it
      // pinned. This must be read before the key is replaced. In the case that stops after one
      // build, firstKey stays empty.
      if (build == 2) firstKey = text("SELECT host_key FROM backup_destinations");
      if (build == c.replaceKeyBeforeBuild) replaceHostKey(firstKey);
    });

    const Result<void> ran = backup::ExecuteBackupJob(*db_, "j1");
    // One uploaded account is enough for the run to count as a success: the first case returns
    // success although a2 was refused.
    EXPECT_EQ(ran.has_value(), c.status == "success");
    EXPECT_EQ(builds_, c.builds);
    EXPECT_EQ(text("SELECT status FROM backup_logs"), c.status);
    // Accounts uploaded, worked out from the case. Key replaced: 2 builds less the refused one
    // gives 1. Pinned key differs: 0. Same key throughout: no failure text, so all 3.
    const int done = c.status == "failed" ? 0 : c.builds - (c.message.empty() ? 0 : 1);
    EXPECT_THAT(text("SELECT log_message FROM backup_logs"),
                StartsWith(fmt::format("Encrypted backup uploaded for {}/3 account(s) (", done)));
    // The size figure itself is not checked. With an empty message this also proves that no
    // failure text follows it.
    EXPECT_THAT(text("SELECT log_message FROM backup_logs"), ::testing::EndsWith(" MB)" + c.message));
    EXPECT_EQ(text("SELECT size_bytes FROM backup_logs"), std::to_string(1000 * done));
    if (c.storedKey.empty()) {
      EXPECT_THAT(text("SELECT host_key FROM backup_destinations"), StartsWith("SHA256:"));
      if (!firstKey.empty()) {
        // The changed key must not take the place of the one pinned by the first upload.
        EXPECT_EQ(text("SELECT host_key FROM backup_destinations"), firstKey);
      }
    } else {
      EXPECT_EQ(text("SELECT host_key FROM backup_destinations"), c.storedKey);
    }
    // Each done account left its archive and sidecar in one run folder; the scratch files are gone.
    const std::vector<std::string> files = remoteFiles();
    // Two files for each uploaded account, so 2, 0 and 6 over the three cases.
    EXPECT_EQ(files.size(), static_cast<std::size_t>(2 * done));
    for (const std::string& file : files)
      EXPECT_THAT(file, ::testing::MatchesRegex(".*/[0-9-]+/.*_nightly_[0-9]+\\..*"));
    // The local files must go even when the upload was refused. The folder is sure to exist, since
    // each case makes at least one build.
    EXPECT_TRUE(fs::is_empty(base_ / "scratch"));
    EXPECT_NE(text("SELECT COALESCE(next_run, '') FROM backup_jobs"), "");
    // text() reads only the first row, so a log row left here would be taken for the next case's.
    ASSERT_TRUE(db_->exec("DELETE FROM backup_logs"));
    fs::remove_all(home_ / "backups");
    // The new folder belongs to root until the chown below; without that the next case could not
    // upload.
    fs::create_directories(home_ / "backups");
    ASSERT_TRUE(testing::runUserTool("chown", {user_ + ":" + user_, (home_ / "backups").string()}));
    sshd_.reset();
  }
}

// One hook serves three runs, told apart by the build number: build 1 tries to start the job again
// from inside itself, build 2 throws, and build 3 does neither. The refused run never reaches a
// build, so it does not shift the numbers.
TEST_F(BackupRunTest, RunningSetRefusesASecondRunAndIsLeftOnEveryPath) {
  // Nothing listens on port 1: no account ever reaches an upload here.
  addDestination("", 1);
  addAccount("a1", "alpha");
  addJob("a1");
  std::string nested;
  int nestedLogs = -1;
  fakeBuilds([&](int build) {
    if (build == 1) {
      // Called while the outer run is still in its first build, so the job is certain to be in the
      // running set.
      const Result<void> second = backup::ExecuteBackupJob(*db_, "j1");
      nested = second ? "ran" : second.error().message();
      // Counted at this moment, the single row is the outer run's own, written before its build
      // began.
      nestedLogs = std::stoi(text("SELECT COUNT(*) FROM backup_logs"));
    }
    if (build == 2) throw std::runtime_error("disk on fire");
  });
  const Result<void> first = backup::ExecuteBackupJob(*db_, "j1");
  EXPECT_EQ(nested, "job is already running");
  EXPECT_EQ(nestedLogs, 1);  // the refused run wrote no log row
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("a1: ssh connection failed"));
  EXPECT_EQ(text("SELECT status FROM backup_logs"), "failed");

  // An exception inside the run ends it as failed and frees the job for the next run.
  ASSERT_TRUE(db_->exec("DELETE FROM backup_logs"));
  const Result<void> thrown = backup::ExecuteBackupJob(*db_, "j1");
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().message(), HasSubstr("disk on fire"));
  EXPECT_EQ(text("SELECT status FROM backup_logs"), "failed");
  // The upload still fails on port 1, so there is an error to read. What matters is that the
  // reason is no longer the running set, which shows the exception did not leave the job marked.
  EXPECT_TRUE(backup::ExecuteBackupJob(*db_, "j1").error().message() != "job is already running");
}

// Calls pruning directly with a retention of 2, without a job run. Of the five nightly runs only
// the 3rd is expected to go: the 1st and 15th stay without using up a place, and of the 3rd, 4th
// and 16th the two newest are the 4th and 16th.
TEST_F(BackupRunTest, PruningDeletesOnlyTheJobsOwnArchives) {
  startSshd();
  struct Case {
    std::string label;
    bool otherJobOnThe3rd;
    std::vector<std::string> left;
  };
  const std::vector<std::string> kept = {
      "2025-03-01/02-00-00/alice_nightly_1740794400.meta.enc", "2025-03-01/02-00-00/alice_nightly_1740794400.zip.enc",
      "2025-03-04/02-00-00/alice_nightly_1741053600.meta.enc", "2025-03-04/02-00-00/alice_nightly_1741053600.zip.enc",
      "2025-03-15/02-00-00/alice_nightly_1742004000.meta.enc", "2025-03-15/02-00-00/alice_nightly_1742004000.zip.enc",
      "2025-03-16/02-00-00/alice_nightly_1742090400.meta.enc", "2025-03-16/02-00-00/alice_nightly_1742090400.zip.enc",
  };
  std::vector<std::string> withOther = kept;
  // Position 2 is just after the two files of the 1st, which keeps the list in the sorted order
  // remoteFiles() returns.
  withOther.insert(withOther.begin() + 2, {"2025-03-03/02-00-00/bob_weekly_1740967200.meta.enc",
                                           "2025-03-03/02-00-00/bob_weekly_1740967200.zip.enc"});
  const Case cases[] = {
      {"the 3rd shared with another job", true, withOther},
      {"the 3rd holding only this job", false, kept},
  };
  // The second value is the folder's date and time as Unix seconds in UTC: 1740794400 is
  // 2025-03-01 02:00:00.
  const std::vector<std::pair<std::string, std::string>> runs = {{"2025-03-01/02-00-00", "1740794400"},
                                                                 {"2025-03-03/02-00-00", "1740967200"},
                                                                 {"2025-03-04/02-00-00", "1741053600"},
                                                                 {"2025-03-15/02-00-00", "1742004000"},
                                                                 {"2025-03-16/02-00-00", "1742090400"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_ / "backups");
    for (const auto& [folder, seconds] : runs) {
      for (const char* ending : {".zip.enc", ".meta.enc"}) {
        testing::writeText(home_ / "backups" / folder / ("alice_nightly_" + seconds + ending), "x");
      }
    }
    if (c.otherJobOnThe3rd) {
      for (const char* ending : {".zip.enc", ".meta.enc"}) {
        testing::writeText(home_ / "backups" / "2025-03-03/02-00-00" / (std::string("bob_weekly_1740967200") + ending),
                           "y");
      }
    }
    // The files were written by root; the login user needs to own the folders to delete from them
    // over SFTP.
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, (home_ / "backups").string()}));

    pruneOldBackups("nightly", 2, target());
    EXPECT_EQ(remoteFiles(), c.left);
    // When the last file of a run is deleted, the time folder and then the date folder must go as
    // well. Where bob's files share the 3rd, both have to stay.
    EXPECT_EQ(fs::exists(home_ / "backups" / "2025-03-03/02-00-00"), c.otherJobOnThe3rd);
    EXPECT_EQ(fs::exists(home_ / "backups" / "2025-03-03"), c.otherJobOnThe3rd);
  }
}

// Each account's runs are counted apart: bob, who missed the newer runs, keeps his two newest
// although the job's run folders are more than two.
TEST_F(BackupRunTest, PruningCountsEachAccountsOwnRuns) {
  // With a retention of 2, alice's four runs lose the 3rd and 4th, while bob's only two, on those
  // same days, stay.
  startSshd();
  const std::vector<std::pair<std::string, std::string>> runs = {{"2025-03-03/02-00-00", "alice bob"},
                                                                 {"2025-03-04/02-00-00", "alice bob"},
                                                                 {"2025-03-05/02-00-00", "alice"},
                                                                 {"2025-03-06/02-00-00", "alice"}};
  for (const auto& [folder, users] : runs) {
    for (const std::string user : {"alice", "bob"}) {
      // A plain substring search is enough, because neither name is part of the other.
      if (users.find(user) == std::string::npos) continue;
      for (const char* ending : {".zip.enc", ".meta.enc"}) {
        // Every file carries the same seconds, so the age of a run can only be told from its
        // folder.
        testing::writeText(home_ / "backups" / folder / (user + "_nightly_1741000000" + ending), "x");
      }
    }
  }
  ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, (home_ / "backups").string()}));

  pruneOldBackups("nightly", 2, target());
  EXPECT_EQ(remoteFiles(), (std::vector<std::string>{
                               "2025-03-03/02-00-00/bob_nightly_1741000000.meta.enc",
                               "2025-03-03/02-00-00/bob_nightly_1741000000.zip.enc",
                               "2025-03-04/02-00-00/bob_nightly_1741000000.meta.enc",
                               "2025-03-04/02-00-00/bob_nightly_1741000000.zip.enc",
                               "2025-03-05/02-00-00/alice_nightly_1741000000.meta.enc",
                               "2025-03-05/02-00-00/alice_nightly_1741000000.zip.enc",
                               "2025-03-06/02-00-00/alice_nightly_1741000000.meta.enc",
                               "2025-03-06/02-00-00/alice_nightly_1741000000.zip.enc",
                           }));
}

// A run in which an account failed prunes nothing, so an account that fails every night keeps the
// archives it has; a run of every account prunes.
TEST_F(BackupRunTest, PruningFollowsOnlyARunOfEveryAccount) {
  // Both cases start with the same old files and differ only in whether the second account can be
  // backed up.
  struct Case {
    std::string label;
    std::string secondUser;  // an invalid name fails that account
    bool oldRunsKept;
  };
  const Case cases[] = {
      {"one account failed", "Not A Valid Name", true},
      {"every account done", "bravo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    startSshd();
    ASSERT_TRUE(db_->exec("DELETE FROM backup_destinations"));
    ASSERT_TRUE(db_->exec("DELETE FROM backup_jobs"));
    ASSERT_TRUE(db_->exec("DELETE FROM accounts"));
    addDestination("", sshd_->port());
    addAccount("a1", "alpha");
    addAccount("a2", c.secondUser);
    // A retention of 1 against alpha's two old runs gives pruning something to delete, so finding
    // both untouched shows that it did not run.
    addJob("all", 1);
    fakeBuilds([](int) {});
    // The old runs belong to alpha, the account that succeeds in both cases. That they stay in the
    // first case shows one account's failure holds back pruning for the others too.
    const std::vector<std::string> old = {"2025-03-03/02-00-00", "2025-03-04/02-00-00"};
    for (const std::string& folder : old) {
      for (const char* ending : {".zip.enc", ".meta.enc"}) {
        testing::writeText(home_ / "backups" / folder / (std::string("alpha_nightly_1741000000") + ending), "x");
      }
    }
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, (home_ / "backups").string()}));

    (void)backup::ExecuteBackupJob(*db_, "j1");
    for (const std::string& folder : old) {
      EXPECT_EQ(fs::exists(home_ / "backups" / folder / "alpha_nightly_1741000000.zip.enc"), c.oldRunsKept) << folder;
    }
    ASSERT_TRUE(db_->exec("DELETE FROM backup_logs"));
    fs::remove_all(home_ / "backups");
    fs::create_directories(home_ / "backups");
    ASSERT_TRUE(testing::runUserTool("chown", {user_ + ":" + user_, (home_ / "backups").string()}));
    sshd_.reset();
  }
}

// The connection test with a stored destination: the stored password is used, a pinned key is
// enforced and reported, and nothing is ever pinned or changed by a test. Deleting a run folder
// removes every archive in it.
TEST_F(BackupRunTest, DestinationTestAndRemoteDeleteAgainstAServer) {
  startSshd();
  // The server's real fingerprint is needed for the expected answers below, so this first
  // connection comes before the case table.
  const backup::Remote<void> seen = backup::TestSFTPConnection(target());
  ASSERT_TRUE(seen.result) << seen.result.error().message();
  const std::string fingerprint = seen.fingerprint;
  struct Case {
    std::string label;
    std::string storedKey;
    nlohmann::json body;
    int status;
    // A null answer means that only the start of the error text is compared; otherwise the whole
    // JSON must match, with no extra fields.
    nlohmann::json answer;
  };
  const Case cases[] = {
      {"no pin: the key is shown, not stored",
       "",
       {{"id", "d1"}},
       200,
       {{"message", "SFTP connection test succeeded. Server key: " + fingerprint}, {"hostKey", fingerprint}}},
      {"pinned and matching",
       fingerprint,
       {{"id", "d1"}},
       200,
       {{"message", "SFTP connection test succeeded. Server key: " + fingerprint}, {"hostKey", fingerprint}}},
      {"pinned key differs",
       "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       {{"id", "d1"}},
       400,
       {{"error", std::string(system::kHostKeyChangedText)}, {"hostKey", fingerprint}}},
      {"wrong password sent", "", {{"id", "d1"}, {"password", "not-it"}}, 400, nullptr},
  };
  // Bodies with only an id rely on the password in the row; the last case sends its own, and that
  // one is used in place of the stored one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(db_->exec("DELETE FROM backup_destinations"));
    addDestination(c.storedKey, sshd_->port());
    int status = 0;
    const nlohmann::json answer = destinationRoute(&BackupHandler::TestSFTPConnection, "POST", c.body, status);
    EXPECT_EQ(status, c.status) << answer.dump();
    if (c.answer.is_null()) {
      EXPECT_THAT(answer.value("error", ""), StartsWith("ssh connection failed"));
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    // Holds for every case, so neither a first sight of a key nor a mismatch may write to the row.
    EXPECT_EQ(text("SELECT host_key FROM backup_destinations"), c.storedKey);
  }

  // The last case left the row without a pin. Setting the true fingerprint makes the delete below
  // run against a pinned key that matches.
  ASSERT_TRUE(db_->exec("UPDATE backup_destinations SET host_key = ?", fingerprint));
  // Files of two accounts share the folder, because the delete is given the run folder and not a
  // single archive.
  for (const char* name : {"alpha_nightly_1.zip.enc", "alpha_nightly_1.meta.enc", "bravo_nightly_1.zip.enc"}) {
    testing::writeText(home_ / "backups" / "2025-03-01" / "02-00-00" / name, "x");
  }
  // A run of another day, which must survive the delete.
  testing::writeText(home_ / "backups" / "2025-03-02" / "02-00-00" / "alpha_nightly_2.zip.enc", "x");
  ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, (home_ / "backups").string()}));
  int status = 0;
  const nlohmann::json deleted = destinationRoute(&BackupHandler::DeleteRemoteBackup, "DELETE",
                                                  {{"path", "2025-03-01/02-00-00"}, {"destinationId", "d1"}}, status);
  EXPECT_EQ(status, 200) << deleted.dump();
  EXPECT_EQ(deleted, nlohmann::json({{"message", "Backup successfully deleted from SFTP storage"}}));
  EXPECT_EQ(remoteFiles(), std::vector<std::string>{"2025-03-02/02-00-00/alpha_nightly_2.zip.enc"});
}

// The real metadata and archive build of an account whose home holds a site: the archive that
// reaches the server decrypts under the backup key to a zip that Python's reader opens.
TEST_F(BackupRunTest, RealBuildOfAnAccountReadsBack) {
  system::setDevModeForTesting(false);
  // Kept so that the shared setting can be put back once the run is over.
  const std::string previousHomes = config::homeBase();
  config::setHomeBase((base_ / "homes").string());
  // Adding a letter to the login user's name gives a second system user, so the account backed up
  // is not the one that receives the upload.
  const std::string account = user_ + "a";
  const fs::path home = base_ / "homes" / account;
  // -M leaves the home folder to be made by the next write, and -U creates a group with the
  // account's name, which the chown below depends on.
  auto added = testing::runUserTool("useradd", {"-M", "-U", "-d", home.string(), "-s", "/bin/sh", account});
  ASSERT_TRUE(added) << added.error().message();
  testing::writeText(home / "public_html" / "index.html", "<p>hello</p>");
  ASSERT_TRUE(testing::runUserTool("chown", {"-R", account + ":" + account, home.string()}));
  startSshd();
  addDestination("", sshd_->port());
  addAccount("a1", account);
  addJob("a1");

  // fakeBuilds is not called in this test, so the run uses the real metadata and build steps.
  const Result<void> ran = backup::ExecuteBackupJob(*db_, "j1");
  // The log text is read, the account removed and the homes setting restored before the result is
  // asserted, because a failing ASSERT leaves the test at once.
  const std::string message = text("SELECT log_message FROM backup_logs");
  (void)testing::runUserTool("userdel", {account});
  config::setHomeBase(previousHomes);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(text("SELECT status FROM backup_logs"), "success");
  EXPECT_THAT(message, StartsWith("Encrypted backup uploaded for 1/1 account(s) ("));

  const std::vector<std::string> files = remoteFiles();
  ASSERT_EQ(files.size(), 2U);
  // Decrypts one uploaded file to a local path. The reader and writer work on descriptors opened
  // here, which are closed again once the stream has been copied.
  auto decrypt = [&](const std::string& name, const fs::path& to) {
    const int in = ::open((home_ / "backups" / name).c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdReader reader(in);
    FdWriter writer(out);
    const Result<void> opened = backup::DecryptStream(writer, reader);
    ::close(in);
    ::close(out);
    return opened;
  };
  // Both names share one base, so sorting puts ".meta.enc" at index 0 and ".zip.enc" at index 1.
  ASSERT_TRUE(decrypt(files[1], base_ / "archive.zip"));
  ASSERT_TRUE(decrypt(files[0], base_ / "metadata.json"));
  EXPECT_THAT(testing::readText(base_ / "metadata.json"), HasSubstr("\"username\": \"" + account + "\""));
  // testzip() reads every member and returns the name of the first damaged one, or None. A failed
  // assert makes Python exit with an error, which shows up in `listed`. With -c, sys.argv[1] is
  // the archive path.
  auto listed = testing::runTool("/usr/bin/python3", {"-c",
                                                      "import sys, zipfile\n"
                                                      "z = zipfile.ZipFile(sys.argv[1])\n"
                                                      "assert z.testzip() is None\n"
                                                      "print(' '.join(sorted(z.namelist())))\n",
                                                      (base_ / "archive.zip").string()});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, HasSubstr("metadata.json"));
  // Members are named relative to the account's home, so the site appears under public_html.
  EXPECT_THAT(*listed, HasSubstr("public_html/index.html"));
}

}  // namespace
}  // namespace korvel::handlers
