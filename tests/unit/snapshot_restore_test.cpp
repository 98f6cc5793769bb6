// Restoring an account from a snapshot against a real panel database and a repository on a local
// store, in the development form: the reports, the files put back, the databases chosen, and what
// a full restore of an incomplete snapshot leaves alone.
#include "snapshot/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/account_restore.h"
#include "snapshot/seal.h"
#include "support/auth_fixture.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Several tests repeat this id as a literal in expected messages, folder names and paths, so a
// change here has to be made there too.
constexpr std::string_view kSnapRestoreTestID = "20261201T030000Z";

// One call of the report callback. The fields are owned strings because the callback receives
// views, which need not outlive the call.
struct SnapRestoreReport {
  std::string status;
  std::string step;
  std::string message;
};

// Runs the restorer against the panel database of the base fixture and a repository in a local
// store under the test's directory. Tests write snapshots through repo_, while each restore opens
// a second Repo over the same store and key, so it reads what was really stored. Database imports
// are only recorded, never run.
class SnapshotRestoreTest : public testing::PanelDbTest {
 protected:
  void SetUp() override {
    PanelDbTest::SetUp();
    system::setDevModeForTesting(true);
    // The working directory belongs to the whole process, so the old one is kept for TearDown
    // before it is changed. From the next line on, relative paths resolve inside the test's
    // directory.
    previousCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    auto local = snapshot::NewLocalStore((dir_.path() / "store").string());
    ASSERT_TRUE(local);
    // Ownership is shared because each open() passes this one store to another Repo, and several
    // of them can be alive at once.
    store_ = std::shared_ptr<snapshot::Store>(std::move(*local));
    // Fills the 32 bytes with 11, 12 and so on up to 42. The key must stay the same for the whole
    // test, or a Repo opened later could not read what repo_ wrote.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i + 11);
    repo_ = open();
    // open() records a failure without stopping the test, so this fatal check keeps a null repo_
    // from being used.
    ASSERT_TRUE(repo_);
  }
  void TearDown() override {
    // The repository goes first, and the process leaves the test's directory before the base
    // fixture does its own teardown.
    repo_.reset();
    fs::current_path(previousCwd_);
    PanelDbTest::TearDown();
  }

  // Returns null after recording a test failure if the repository cannot be opened. The server id
  // given here is also a folder in the store: tests that build manifest paths by hand repeat it.
  std::unique_ptr<snapshot::Repo> open() {
    auto repo = snapshot::OpenRepo(store_, key_, "web1-a1b2c3", "web1.example.com", true);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a repository.
    EXPECT_TRUE(repo) << repo.error().message();
    return repo ? std::move(*repo) : nullptr;
  }

  snapshot::SnapshotRestorer restorer() {
    return snapshot::SnapshotRestorer(
        *db, cfg,
        [this](std::string_view id) -> Result<snapshot::OpenedSnapshotRepo> {
          // Only dest1 exists. Any other id takes the path of a destination that cannot be found,
          // which the test of early failures relies on.
          if (id != "dest1") return notFound("backup destination not found");
          // Counts how often a restore gives the opened repository back, so a test can compare
          // that with its number of runs.
          return snapshot::OpenedSnapshotRepo{.repo = open(), .release = [this] { ++releases; }};
        },
        [this](snapshot::Repo&, std::string_view name, const std::string&, std::int64_t) -> Result<void> {
          // Notes the name and reports success without reading the dump, so tests see which
          // databases were chosen and in what order.
          imported.emplace_back(name);
          return {};
        });
  }

  // Carries out one restore and returns its reports in the order they came. The callback writes to
  // a local list by reference, so this works only because the restore has finished when the call
  // returns.
  std::vector<SnapRestoreReport> run(const snapshot::SnapshotRestoreRequest& request) {
    std::vector<SnapRestoreReport> reports;
    restorer().restoreAccountSnapshot(
        [&](std::string_view status, std::string_view step, std::string_view message) {
          reports.push_back({std::string(status), std::string(step), std::string(message)});
        },
        request);
    return reports;
  }

  // Stores the content as a blob and returns a node that refers to it. The node is not part of a
  // snapshot until it is put into a manifest that is saved. Size is the true length, which the
  // damage cases later falsify on purpose.
  snapshot::Node file(const std::string& path, const std::string& content, std::int64_t mtime = 1700000000) {
    StringReader forId(content);
    auto id = repo_->BlobID(forId);
    EXPECT_TRUE(id);
    // The first reader was used up while the id was computed, so storing the content needs a new
    // one from the start.
    StringReader body(content);
    EXPECT_TRUE(repo_->PutBlobKnownID(id->first, body));
    snapshot::Node node;
    node.Path = path;
    node.Type = "f";
    node.Mode = 0644;
    node.Size = static_cast<std::int64_t>(content.size());
    node.MTime = mtime;
    node.Blob = id->first;
    return node;
  }
  // A folder has no blob and no size. Its time differs from the default time of the files.
  static snapshot::Node dir(const std::string& path) {
    snapshot::Node node;
    node.Path = path;
    node.Type = "d";
    node.Mode = 0755;
    node.MTime = 1690000000;
    return node;
  }
  // Stores a 24-byte dump through file() and keeps only its blob and size. The node's path is
  // dropped, so the dump does not show up among the snapshot's files.
  snapshot::DBDump dump(const std::string& name) {
    const snapshot::Node n = file("dump-" + name, "CREATE TABLE t (a INT);\n");
    return {name, n.Blob, n.Size};
  }

  // Saves bob's snapshot: public_html with two files, a private file, three dumps; `databases` is
  // the metadata's list of the account's databases.
  snapshot::Manifest saveSnapshot(const nlohmann::json& databases = nullptr) {
    snapshot::Manifest m;
    m.Kind = "account";
    m.ID = std::string(kSnapRestoreTestID);
    m.Username = "bob";
    m.Server = "web1-a1b2c3";
    m.Status = "complete";
    // A full restore can build the account from this block: one test runs it without adding bob
    // first and then finds his row.
    m.Meta = {{"account", {{"username", "bob"}, {"email", "bob@example.test"}, {"domain", "bob.test"}}},
              {"dnsRecords", nlohmann::json::array()}};
    // With the default null the key is left out of the metadata altogether, rather than stored as
    // a null value.
    if (!databases.is_null()) m.Meta["databases"] = databases;
    // Tests reach into this list by position: 1 is index.php, 2 is big.bin and 3 is notes.txt, so
    // new nodes belong at the end. big.bin is 1048577 bytes, one more than 1 MiB, which the quota
    // figures depend on. The private folder has no node of its own.
    m.Nodes = {dir("public_html"), file("public_html/index.php", "<?php echo 1;"),
               file("public_html/big.bin", std::string((std::size_t{1} << 20) + 1, 'x')),
               file("private/notes.txt", "private notes")};
    // The first two belong to bob, while other_db does not and must never be imported for him. The
    // damage cases use position 1, bob_shop.
    m.Databases = {dump("bob"), dump("bob_shop"), dump("other_db")};
    // Three regular files; the folder node is not counted.
    m.Stats.Files = 3;
    EXPECT_TRUE(repo_->SaveManifest(m));
    return m;
  }

  fs::path home() const { return fs::path(system::HomeDir("bob")); }

  // Grows over all runs of a test, so loops that compare it per case clear it first.
  std::vector<std::string> imported;
  int releases = 0;
  config::Config cfg;
  fs::path previousCwd_;
  std::shared_ptr<snapshot::Store> store_;
  std::array<unsigned char, 32> key_{};
  std::unique_ptr<snapshot::Repo> repo_;
};

// Leading and trailing slashes make no difference to a path, and "/" selects the whole snapshot.
// public_html gives 3 items, the folder itself and its two files; the whole snapshot adds
// private/notes.txt and gives 4.
TEST_F(SnapshotRestoreTest, PathsComeBackOverTheHomeOrIntoAFolder) {
  saveSnapshot();
  addAccount("bob", "active");
  struct SnapRestorePathCase {
    std::vector<std::string> paths;
    bool toFolder;
    std::string folder;
    std::size_t items;
    // Whether private/notes.txt is expected to have the snapshot's content again, which holds only
    // where the whole snapshot was asked for.
    bool privateBack;
  };
  const std::vector<SnapRestorePathCase> cases = {
      {{"public_html"}, false, "", 3, false},
      {{"/public_html/"}, false, "", 3, false},
      {{"/"}, false, "", 4, true},
      {{"public_html"}, true, "korvel-restore-20261201T030000Z", 3, false},
  };
  for (const SnapRestorePathCase& c : cases) {
    SCOPED_TRACE(c.paths[0] + (c.toFolder ? " to folder" : ""));
    // Each case starts from the same changed home; otherwise files restored by the case before
    // could make this one pass.
    fs::remove_all(home());
    testing::writeText(home() / "public_html/index.php", "changed since");
    testing::writeText(home() / "private/notes.txt", "changed too");
    const auto reports = run({.DestinationID = "dest1",
                              .Username = "bob",
                              .SnapshotID = std::string(kSnapRestoreTestID),
                              .Paths = c.paths,
                              .ToFolder = c.toFolder});
    // Exactly three reports are expected, for reading, restoring and completion, which makes the
    // fixed indexes below valid.
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0].step, "Reading snapshot");
    EXPECT_EQ(reports[0].message, "Loading snapshot 20261201T030000Z…");
    const fs::path base = c.folder.empty() ? home() : home() / c.folder;
    EXPECT_EQ(reports[1].message, fmt::format("Restoring {} item(s) into {}…", c.items, base.string()));
    EXPECT_EQ(reports[2].status, "success");
    EXPECT_EQ(reports[2].step, "Complete");
    EXPECT_EQ(reports[2].message, "Restored from 20261201T030000Z.");
    EXPECT_EQ(testing::readText(base / "public_html/index.php"), "<?php echo 1;");
    EXPECT_EQ(testing::readText(base / "public_html/big.bin"), std::string((std::size_t{1} << 20) + 1, 'x'));
    EXPECT_EQ(testing::readText(home() / "private/notes.txt"), c.privateBack ? "private notes" : "changed too");
    if (c.toFolder) {
      // Restoring into a folder leaves the live copy as it was.
      EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "changed since");
    }
  }
  // Each run must release the repository it opened exactly once, so four cases give four releases.
  EXPECT_EQ(releases, static_cast<int>(cases.size()));
}

// What the snapshot's files state must fit the package's quota beside the rest of the home (the
// files a restore overwrites give their room back) before anything is written.
TEST_F(SnapshotRestoreTest, RestoresThatDoNotFitTheQuotaChangeNothing) {
  saveSnapshot();
  addAccount("bob", "active");
  struct SnapRestoreRoomCase {
    std::string name;
    std::vector<std::string> paths;
    bool toFolder;
    bool full;
    std::int64_t quotaMB;
    std::string status;
    std::string step;
    // Left empty for a case that should succeed; the loop branches on this.
    std::string refusal;
  };
  // The home holds 1048577 + 13 = 1048590 bytes and public_html in the snapshot is just as large.
  // Under 2 MiB (2097152), overwriting gets the old bytes back and fits. A side folder has only
  // 2097152 - 1048590 = 1048562 bytes left, 28 too few. For the full restore, the files alone come
  // to 1048603 bytes, 27 over 1 MiB.
  const std::vector<SnapRestoreRoomCase> cases = {
      {"over the files it replaces", {"public_html"}, false, false, 2, "success", "Complete", ""},
      {"into a side folder beside them",
       {"public_html"},
       true,
       false,
       2,
       "failed",
       "Restoring files",
       "the restore needs 1.0 MiB, but only 1048562 bytes are available"},
      {"a full restore past the package's quota",
       {},
       false,
       true,
       1,
       "failed",
       "Full restore",
       "the restore needs 1.0 MiB, but only 1.0 MiB are available (what the account's 1 MiB disk quota"},
  };
  for (const SnapRestoreRoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no WHERE clause, so the quota applies whichever package the account has.
    ASSERT_TRUE(db->exec("UPDATE packages SET disk_quota_mb = ?", c.quotaMB));
    fs::remove_all(home());
    // As long as the snapshot's big.bin but filled with another letter, so replacing it leaves the
    // use of space unchanged.
    testing::writeText(home() / "public_html/big.bin", std::string((std::size_t{1} << 20) + 1, 'o'));
    testing::writeText(home() / "public_html/index.php", "changed since");
    const auto reports = run({.DestinationID = "dest1",
                              .Username = "bob",
                              .SnapshotID = std::string(kSnapRestoreTestID),
                              .Full = c.full,
                              .Paths = c.paths,
                              .ToFolder = c.toFolder});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, c.status);
    EXPECT_EQ(reports.back().step, c.step);
    if (c.refusal.empty()) {
      EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "<?php echo 1;");
      continue;
    }
    EXPECT_THAT(reports.back().message, HasSubstr(c.refusal));
    EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "changed since");
    // Not even an empty target folder may remain, which shows that the room is checked before
    // folders are made.
    EXPECT_FALSE(fs::exists(home() / "korvel-restore-20261201T030000Z"));
    EXPECT_FALSE(fs::exists(home() / "private"));
    EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE id = 'bob'").text(0), "bob@example.test");
  }
}

// The side folder's name comes from the request, whatever the stored manifest says its id is.
TEST_F(SnapshotRestoreTest, ASideFolderIsNamedAfterTheRequestedId) {
  snapshot::Manifest m = saveSnapshot();
  // Clears the place under the requested id, so that the manifest written by hand below is the one
  // found there.
  ASSERT_TRUE(repo_->DeleteSnapshot("account", "bob", m.ID));
  m.ID = "../../../escaped";
  const std::string json = snapshot::manifestJson(m);
  StringReader plain(json);
  StringWriter sealed;
  // SaveManifest takes no id besides the manifest's own, so the file is sealed here with the
  // repository's key and written under the requested name.
  ASSERT_TRUE(snapshot::sealInto(key_, sealed, plain));
  testing::writeText(dir_.path() / "store/korvel-snapshots/web1-a1b2c3/snapshots/accounts/bob" /
                         (std::string(kSnapRestoreTestID) + ".json.enc"),
                     sealed.take());
  addAccount("bob", "active");
  fs::create_directories(home());
  const auto reports = run({.DestinationID = "dest1",
                            .Username = "bob",
                            .SnapshotID = std::string(kSnapRestoreTestID),
                            .Paths = {"public_html"},
                            .ToFolder = true});
  ASSERT_FALSE(reports.empty());
  // Had the stored id been used, the path would be korvel-restore-../../../escaped. Its first part
  // is a plain folder name, the next ".." leads back to the home and the last one to its parent,
  // where "escaped" would appear.
  EXPECT_FALSE(fs::exists(home().parent_path() / "escaped")) << reports.back().message;
  // That first part would be created inside the home, so it is looked for as well.
  EXPECT_FALSE(fs::exists(home() / "korvel-restore-..")) << reports.back().message;
}

// bob's manifest copied into alice's folder restores nothing of bob's into alice's home.
TEST_F(SnapshotRestoreTest, AnotherAccountsManifestCopiedIntoTheFolderRestoresNothing) {
  saveSnapshot();
  const fs::path accounts = dir_.path() / "store/korvel-snapshots/web1-a1b2c3/snapshots/accounts";
  const std::string name = std::string(kSnapRestoreTestID) + ".json.enc";
  fs::create_directories(accounts / "alice");
  // The bytes are unchanged and still open with the repository's key. Only the account named
  // inside disagrees with the folder.
  fs::copy_file(accounts / "bob" / name, accounts / "alice" / name);
  addAccount("alice", "active");
  const fs::path aliceHome = system::HomeDir("alice");
  // Both kinds of restore have to refuse. For the selective one, "/" asks for everything, so a
  // missing check would show up as bob's private file in alice's home.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "paths");
    const auto reports = run({.DestinationID = "dest1",
                              .Username = "alice",
                              .SnapshotID = std::string(kSnapRestoreTestID),
                              .Full = full,
                              .Paths = {"/"}});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "failed");
    EXPECT_EQ(reports.back().step, "Snapshot");
    EXPECT_THAT(reports.back().message, HasSubstr("describes another snapshot"));
    EXPECT_FALSE(fs::exists(aliceHome / "private/notes.txt"));
    EXPECT_TRUE(imported.empty());
  }
}

TEST_F(SnapshotRestoreTest, OnlyTheAccountsOwnDatabasesAreImported) {
  saveSnapshot();
  addAccount("bob", "active");
  struct SnapRestoreDbCase {
    std::vector<std::string> asked;
    std::vector<std::string> imported;
    std::string last;
  };
  // In the second case four names are asked for and two are imported. other_db has a dump but
  // belongs to someone else, so it is skipped with a message; not_there has no dump and is not
  // imported either.
  const std::vector<SnapRestoreDbCase> cases = {
      {{"bob_shop"}, {"bob_shop"}, "Restored from 20261201T030000Z."},
      {{"bob", "bob_shop", "other_db", "not_there"},
       {"bob", "bob_shop"},
       "skipped database not owned by account: other_db"},
  };
  for (const SnapRestoreDbCase& c : cases) {
    imported.clear();
    const auto reports = run({.DestinationID = "dest1",
                              .Username = "bob",
                              .SnapshotID = std::string(kSnapRestoreTestID),
                              .Databases = c.asked});
    EXPECT_EQ(imported, c.imported);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().message, c.last);
    // A skipped database does not turn the restore into a failure.
    EXPECT_EQ(reports.back().status, "success");
  }
}

TEST_F(SnapshotRestoreTest, FailuresBeforeTheRestoreEndIt) {
  saveSnapshot();
  addAccount("bob", "active");
  struct SnapRestoreFailCase {
    std::string destination;
    std::string snapshot;
    std::string step;
  };
  // The first case fails when the repository is opened. The second opens it, but asks for an id
  // one hour later than the saved one, under which nothing is stored.
  for (const SnapRestoreFailCase& c : std::vector<SnapRestoreFailCase>{
           {"nowhere", std::string(kSnapRestoreTestID), "Destination"},
           {"dest1", "20261201T040000Z", "Snapshot"},
       }) {
    const auto reports =
        run({.DestinationID = c.destination, .Username = "bob", .SnapshotID = c.snapshot, .Cron = true});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "failed");
    EXPECT_EQ(reports.back().step, c.step);
  }
}

// A failed read of the account is no missing account: a selective restore must not become the
// full one that replaces it.
TEST_F(SnapshotRestoreTest, AFailedAccountReadEndsTheRestoreWithTheAccountAsItWas) {
  saveSnapshot();
  addAccount("bob", "active");
  testing::writeText(home() / "public_html/index.php", "live site");
  // Without the table the account query returns an error instead of an empty result, and the
  // restore has to tell these apart.
  ASSERT_TRUE(db->exec("ALTER TABLE accounts RENAME TO accounts_away"));
  const auto reports = run({.DestinationID = "dest1",
                            .Username = "bob",
                            .SnapshotID = std::string(kSnapRestoreTestID),
                            .Paths = {"public_html"}});
  // The table is put back before the checks, since they read the account's row again.
  ASSERT_TRUE(db->exec("ALTER TABLE accounts_away RENAME TO accounts"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status, "failed");
  EXPECT_EQ(reports.back().step, "Account");
  EXPECT_THAT(reports.back().message, HasSubstr("read the account: no such table: accounts"));
  EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE id = 'bob'").text(0), "bob@example.test");
  EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "live site");
}

// A database whose dump failed when the snapshot was taken is in the metadata only: the full
// restore brings the rest back and says which one it could not.
TEST_F(SnapshotRestoreTest, AFullRestoreNamesTheListedDatabasesWithoutADump) {
  // The outer braces become a JSON array and each inner pair an object with a name. bob_shop has a
  // dump and bob_my-db has none, so only the latter is reported as missing. No account is added
  // first, so the restore creates it.
  saveSnapshot({{{"name", "bob_shop"}}, {{"name", "bob_my-db"}}});
  const auto reports =
      run({.DestinationID = "dest1", .Username = "bob", .SnapshotID = std::string(kSnapRestoreTestID), .Full = true});
  ASSERT_FALSE(reports.empty());
  // The snapshot's dump of another account's database is a problem of its own.
  EXPECT_EQ(reports.back().message,
            "account recreated, but some data was not restored: skipped database not owned by account: other_db\n"
            "database bob_my-db is not in the snapshot, so it was not restored");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'bob'"), 1);
}

TEST_F(SnapshotRestoreTest, FullRestoreOfAnIncompleteSnapshotChangesNothing) {
  const snapshot::Manifest m = saveSnapshot();
  addAccount("bob", "active");
  testing::writeText(home() / "public_html/index.php", "live site");
  // Removed straight from the store, so the saved manifest still lists big.bin while its content
  // is gone.
  ASSERT_TRUE(store_->Remove(repo_->blobPath(m.Nodes[2].Blob)));
  const auto reports =
      run({.DestinationID = "dest1", .Username = "bob", .SnapshotID = std::string(kSnapRestoreTestID), .Full = true});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status, "failed");
  EXPECT_EQ(reports.back().step, "Full restore");
  EXPECT_THAT(reports.back().message, HasSubstr("public_html/big.bin"));
  // The account must not have been removed to make way for a restore that cannot be completed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'bob'"), 1);
  EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "live site");
  EXPECT_TRUE(imported.empty());
}

TEST_F(SnapshotRestoreTest, PathsTheSnapshotLacksFailTheRestore) {
  saveSnapshot();
  addAccount("bob", "active");
  struct SnapRestoreMissingCase {
    std::vector<std::string> paths;
    std::string named;
  };
  // One missing path is enough to refuse the whole request: in the second case public_html exists,
  // yet it must not be restored either. The message quotes the path as it was asked for, so
  // "logs/" keeps its slash.
  for (const SnapRestoreMissingCase& c : std::vector<SnapRestoreMissingCase>{
           {{"public_html/gone.php"}, "\"public_html/gone.php\""},
           {{"public_html", "logs/"}, "\"logs/\""},
           {{"public"}, "\"public\""},  // a name's beginning is not a folder of the snapshot
       }) {
    SCOPED_TRACE(c.named);
    testing::writeText(home() / "public_html/index.php", "live site");
    imported.clear();
    // A database is requested too, so the empty import list below shows that a missing path stops
    // that part as well.
    const auto reports = run({.DestinationID = "dest1",
                              .Username = "bob",
                              .SnapshotID = std::string(kSnapRestoreTestID),
                              .Paths = c.paths,
                              .Databases = {"bob"}});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "failed");
    EXPECT_EQ(reports.back().step, "Restoring files");
    EXPECT_THAT(reports.back().message, HasSubstr(c.named));
    EXPECT_THAT(reports.back().message, HasSubstr("20261201T030000Z"));
    // Nothing of the request was carried out.
    EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "live site");
    EXPECT_TRUE(imported.empty());
  }
}

TEST_F(SnapshotRestoreTest, FullRestoreChecksEveryContentBeforeTouchingTheAccount) {
  struct SnapRestoreCheckCase {
    std::string name;
    // Applied to the manifest after its contents are stored and before it is saved again. It may
    // change the manifest or remove something from the store.
    std::function<void(snapshot::Manifest&)> damage;
    std::string said;
  };
  // Each case breaks one entry and names what the message must mention. Sizes are wrong in both
  // directions: index.php has 13 bytes but claims 1 GiB, and notes.txt claims 13 bytes but points
  // to a blob of 3 MiB. The last cases have a negative size, or a file or dump without a blob.
  const std::vector<SnapRestoreCheckCase> cases = {
      {"missing blob", [this](snapshot::Manifest& m) { ASSERT_TRUE(store_->Remove(repo_->blobPath(m.Nodes[1].Blob))); },
       "public_html/index.php"},
      {"recorded size far beyond the blob", [](snapshot::Manifest& m) { m.Nodes[1].Size = std::int64_t{1} << 30; },
       "public_html/index.php"},
      {"blob far beyond the recorded size",
       [this](snapshot::Manifest& m) {
         // The node only supplies its blob. notes.txt keeps its recorded size, and that mismatch
         // is what the case is about.
         const snapshot::Node noisy = file("noise", testing::noiseBytes(std::size_t{3} << 20, 5));
         m.Nodes[3].Blob = noisy.Blob;
       },
       "private/notes.txt"},
      {"negative size", [](snapshot::Manifest& m) { m.Nodes[3].Size = -1; }, "private/notes.txt"},
      {"size without content", [](snapshot::Manifest& m) { m.Nodes[3].Blob.clear(); }, "private/notes.txt"},
      {"dump without content", [](snapshot::Manifest& m) { m.Databases[1].Blob.clear(); }, "bob_shop"},
  };
  addAccount("bob", "active");
  for (const SnapRestoreCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has no snapshot yet, so deleting one that does not exist must succeed as
    // well.
    ASSERT_TRUE(repo_->DeleteSnapshot("account", "bob", std::string(kSnapRestoreTestID)));
    // Saving afresh gives an undamaged manifest and puts the contents again, including the blob
    // that the first case removes.
    snapshot::Manifest m = saveSnapshot();
    // The intact manifest is deleted so that the damaged one can take its place under the same id.
    ASSERT_TRUE(repo_->DeleteSnapshot("account", "bob", m.ID));
    c.damage(m);
    ASSERT_TRUE(repo_->SaveManifest(m));
    testing::writeText(home() / "public_html/index.php", "live site");
    imported.clear();
    const auto reports =
        run({.DestinationID = "dest1", .Username = "bob", .SnapshotID = std::string(kSnapRestoreTestID), .Full = true});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "failed");
    EXPECT_EQ(reports.back().step, "Full restore");
    EXPECT_THAT(reports.back().message, HasSubstr(c.said));
    EXPECT_THAT(reports.back().message, HasSubstr("left as it was"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'bob'"), 1);
    EXPECT_EQ(testing::readText(home() / "public_html/index.php"), "live site");
    EXPECT_TRUE(imported.empty());
  }
}

// The line with the count comes on top of the cap: 35 problems with a cap of 30 give 30 lines plus
// one for the other 5, so 31. A list exactly as long as the cap stays whole and ends with its own
// last entry, p29.
TEST_F(SnapshotRestoreTest, ProblemListsAreCutWithACount) {
  struct SnapRestoreCapCase {
    std::size_t count;
    std::size_t cap;
    std::size_t lines;
    std::string last;
  };
  for (const SnapRestoreCapCase& c : std::vector<SnapRestoreCapCase>{
           {35, 30, 31, "… and 5 more"}, {25, 20, 21, "… and 5 more"}, {30, 30, 30, "p29"}, {0, 20, 0, ""}}) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < c.count; ++i) problems.push_back("p" + std::to_string(i));
    const auto cut = snapshot::capSnapshotProblems(problems, c.cap);
    ASSERT_EQ(cut.size(), c.lines);
    // The case with no problems gives an empty list, on which back() would be undefined.
    if (!cut.empty()) {
      EXPECT_EQ(cut.back(), c.last);
    }
  }
}

}  // namespace
}  // namespace korvel
