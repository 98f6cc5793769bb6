// Account snapshots taken and put back on the real host, as root: a provisioned account with
// files, a MariaDB database, DNS records and a crontab is snapshotted, changed, snapshotted again
// (unchanged files taken from the first), changed again and restored by path and in full from
// either snapshot; what comes back is compared byte for byte with what was there. A damaged blob
// or dump leaves the live file or database whole, a database restored alone brings back its views
// and triggers, and a full restore of a snapshot with a missing blob changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "snapshot/engine.h"
#include "snapshot/restore.h"
#include "support/host_account.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/mariadb.h"
#include "system/nginx.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kSnapTripDest = "dest-trip";

// What one entry of the home looks like on disk.
struct SnapTripEntry {
  char type = '?';
  unsigned mode = 0;
  std::int64_t mtime = 0;  // whole seconds: what a snapshot keeps
  bool accountOwned = false;
  std::string content;  // file bytes, or the link target
  bool operator==(const SnapTripEntry&) const = default;
};

void PrintTo(const SnapTripEntry& e, std::ostream* out) {
  *out << e.type << " " << std::oct << e.mode << std::dec << " mtime " << e.mtime
       << (e.accountOwned ? " account's" : " not the account's") << ", " << e.content.size() << " bytes, hash "
       << std::hash<std::string>{}(e.content);
}

// Everything the account has: the home (but the home folder itself), the database's rows and
// tables, the DNS records and the crontab.
struct SnapTripState {
  std::map<std::string, SnapTripEntry> home;
  std::string rows;
  std::vector<std::string> dns;
  std::string cron;
};

class SnapshotRoundTrip : public testing::HostAccountTest {
 protected:
  SnapshotRoundTrip() : HostAccountTest({.namePrefix = "kt", .sites = true}) {}

  void SetUp() override {
    HostAccountTest::SetUp();
    if (!ready()) return;
    auto id = provision();
    ASSERT_TRUE(id) << id.error().message();
    accountID_ = *id;
    database_ = name_ + "_shop";
    ASSERT_TRUE(system::CreateDatabase(database_));
    addLocalDestination(kSnapTripDest);
  }

  snapshot::Manifest snapshot() {
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(*db_, kSnapTripDest, dest);
    EXPECT_TRUE(repo) << repo.error().message();
    if (!repo) return {};
    auto taken = snapshot::createAccountSnapshot(*db_, **repo, kSnapTripDest, accountID_);
    snapshot::closeRepo(**repo);
    EXPECT_TRUE(taken) << taken.error().message();
    return taken ? *taken : snapshot::Manifest{};
  }

  // The restore as the routes run it; the last report as "status | step | message".
  std::string restore(snapshot::SnapshotRestoreRequest request) {
    request.DestinationID = kSnapTripDest;
    request.Username = name_;
    std::string last = "no report";
    snapshot::SnapshotRestorer(*db_, cfg_)
        .restoreAccountSnapshot(
            [&](std::string_view status, std::string_view step, std::string_view message) {
              last = std::string(status) + " | " + std::string(step) + " | " + std::string(message);
            },
            request);
    return last;
  }

  void setRows(const std::string& values) {
    ASSERT_EQ(sqlText("CREATE OR REPLACE TABLE `" + database_ +
                      "`.items (id INT PRIMARY KEY, name VARCHAR(40), data LONGBLOB); INSERT INTO `" + database_ +
                      "`.items VALUES " + values + "; SELECT 'ok';"),
              "ok");
  }
  void setDNS(const std::vector<std::string>& values) {
    ASSERT_TRUE(db_->exec("DELETE FROM dns_records WHERE domain_id IN (SELECT id FROM domains WHERE account_id = ?)",
                          accountID_));
    auto domain = db_->queryRow("SELECT id FROM domains WHERE account_id = ?", accountID_);
    ASSERT_TRUE(domain && *domain);
    int n = 0;
    for (const std::string& v : values) {
      ASSERT_TRUE(db_->exec(
          "INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority) VALUES (?, ?, " + v + ")",
          name_ + "-r" + std::to_string(n++), (*domain)->text("id")));
    }
  }

  SnapTripState state() const {
    SnapTripState s;
    const fs::path top = home();
    const uid_t user = uid();
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      struct stat info {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      SnapTripEntry e;
      e.mode = info.st_mode & 07777;
      e.mtime = info.st_mtim.tv_sec;
      e.accountOwned = info.st_uid == user;
      if (S_ISDIR(info.st_mode)) {
        e.type = 'd';
      } else if (S_ISLNK(info.st_mode)) {
        e.type = 'l';
        e.content = fs::read_symlink(entry.path()).string();
        e.mtime = 0;  // a link's own time and mode mean nothing; its target is what it holds
        e.mode = 0;
      } else if (S_ISREG(info.st_mode)) {
        e.type = 'f';
        e.content = testing::readText(entry.path());
      }
      s.home[fs::relative(entry.path(), top).string()] = e;
    }
    s.rows = sqlText("SELECT id, name, HEX(name), SHA2(data, 256) FROM `" + database_ +
                     "`.items ORDER BY id; SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM "
                     "information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                     database_ + "';");
    auto dns = db_->query(
        "SELECT r.type || ' ' || r.name || ' ' || r.content || ' ' || r.ttl || ' ' || COALESCE(r.priority, '-') AS t "
        "FROM dns_records r JOIN domains d ON d.id = r.domain_id JOIN accounts a ON a.id = d.account_id WHERE "
        "a.username = ? ORDER BY t",
        name_);
    EXPECT_TRUE(dns);
    if (dns) {
      for (const auto& row : *dns) s.dns.push_back(row.text("t"));
    }
    auto cron = system::readCrontab(name_);
    s.cron = cron ? *cron : "error: " + cron.error().message();
    return s;
  }

  void expectState(const SnapTripState& got, const SnapTripState& want) const {
    EXPECT_EQ(got.home, want.home);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.dns, want.dns);
    EXPECT_EQ(got.cron, want.cron);
  }

  std::string blobFile(const std::string& blob) const {
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(*db_, kSnapTripDest, dest);
    EXPECT_TRUE(repo) << repo.error().message();
    if (!repo) return "";
    const std::string path = root_ + "/repo/" + (*repo)->blobPath(blob);
    snapshot::closeRepo(**repo);
    return path;
  }

  // Cuts the sealed blob in half, or flips one byte near its end: its read fails part way.
  void damage(const std::string& blob, bool truncate) const {
    const std::string sealed = blobFile(blob);
    std::string bytes = testing::readText(sealed);
    ASSERT_GT(bytes.size(), 64U);
    if (truncate) {
      bytes.resize(bytes.size() / 2);
    } else {
      bytes[bytes.size() - 40] = static_cast<char>(bytes[bytes.size() - 40] ^ 0x5a);
    }
    fs::permissions(sealed, fs::perms::owner_write, fs::perm_options::add);
    testing::writeText(sealed, bytes);
  }

  std::string accountID_;
  std::string database_;
};

const snapshot::Node* snapTripNode(const snapshot::Manifest& m, const std::string& path) {
  for (const snapshot::Node& n : m.Nodes) {
    if (n.Path == path) return &n;
  }
  return nullptr;
}

// The entries at or below the folder (inside), or the others.
std::map<std::string, SnapTripEntry> snapTripPart(const std::map<std::string, SnapTripEntry>& home,
                                                  const std::string& folder, bool inside) {
  std::map<std::string, SnapTripEntry> part;
  for (const auto& [path, entry] : home) {
    if ((path == folder || path.starts_with(folder + "/")) == inside) part.emplace(path, entry);
  }
  return part;
}

TEST_F(SnapshotRoundTrip, SnapshotChangeSnapshotThenRestoreByPathAndInFull) {
  userFile(home() / "public_html/index.php", "<?php echo 'hi';");
  userFile(home() / "public_html/app/run.sh", "#!/bin/sh\necho run\n", 0750);
  userFile(home() / "shop/data.bin", std::string("binary\0\xff\x01", 10), 0600);
  userFile(home() / "shop/media.bin", testing::noiseBytes(300000, 1), 0640);
  ASSERT_EQ(::symlink("app/run.sh", (home() / "public_html/current").c_str()), 0);
  ASSERT_EQ(::lchown((home() / "public_html/current").c_str(), uid(), gid()), 0);
  setRows("(1, 'caf\xc3\xa9', x'00ff10'), (2, 'it''s', NULL)");
  setDNS({"'MX', '@', 'mx.example.test', 600, 5", "'A', 'www', '192.0.2.7', 3600, NULL"});
  ASSERT_TRUE(system::saveCrontab(name_, "0 3 * * * /usr/bin/true\n"));

  const snapshot::Manifest first = snapshot();
  ASSERT_EQ(first.Status, "complete") << ::testing::PrintToString(first.Problems);
  ASSERT_EQ(first.Databases.size(), 1U);
  const SnapTripState atFirst = state();

  // Changed: one file rewritten, one added, one made executable; rows, records and crontab too.
  userFile(home() / "public_html/index.php", "<?php echo 'changed';");
  userFile(home() / "public_html/new.txt", "added after the first");
  ASSERT_EQ(::chmod((home() / "shop/data.bin").c_str(), 0700), 0);
  setRows("(1, 'second', x'01'), (3, 'three', x'')");
  setDNS({"'A', '@', '192.0.2.99', 300, NULL"});
  ASSERT_TRUE(system::saveCrontab(name_, "*/5 * * * * /usr/bin/true second\n"));

  const snapshot::Manifest second = snapshot();
  ASSERT_EQ(second.Status, "complete") << ::testing::PrintToString(second.Problems);
  EXPECT_EQ(second.Parent, first.ID);
  EXPECT_EQ(second.Stats.Files, first.Stats.Files + 1);
  // Every file but the rewritten one and the one with a new mode (its change time moved, so it is
  // read again and comes to the same blob) is taken from the first.
  EXPECT_EQ(second.Stats.ReusedFiles, first.Stats.Files - 2);
  EXPECT_EQ(snapTripNode(second, "shop/data.bin")->Blob, snapTripNode(first, "shop/data.bin")->Blob);
  EXPECT_EQ(snapTripNode(second, "shop/data.bin")->Mode, 0700U);
  EXPECT_EQ(snapTripNode(second, "shop/media.bin")->Blob, snapTripNode(first, "shop/media.bin")->Blob);
  EXPECT_NE(second.Databases[0].Blob, first.Databases[0].Blob);
  const SnapTripState atSecond = state();

  // Wrecked: files rewritten, removed, their modes and times changed; rows, records, crontab gone.
  const auto wreck = [&] {
    userFile(home() / "public_html/index.php", "defaced", 0666);
    fs::remove(home() / "public_html/app/run.sh");
    fs::remove(home() / "public_html/current");
    fs::remove(home() / "shop/media.bin");
    userFile(home() / "shop/data.bin", "x", 0600);
    setRows("(9, 'wrong', NULL)");
    ASSERT_EQ(sqlText("CREATE OR REPLACE TABLE `" + database_ + "`.later (a INT); SELECT 'ok';"), "ok");
    setDNS({});
    ASSERT_TRUE(system::saveCrontab(name_, "* * * * * /bin/false\n"));
  };
  wreck();
  const SnapTripState wrecked = state();

  // By path, from the second snapshot: that folder comes back, the rest stays as it was.
  EXPECT_THAT(restore({.SnapshotID = second.ID, .Paths = {"public_html"}}),
              ::testing::StartsWith("success | Complete | "));
  const SnapTripState partly = state();
  EXPECT_EQ(snapTripPart(partly.home, "public_html", true), snapTripPart(atSecond.home, "public_html", true));
  EXPECT_EQ(snapTripPart(partly.home, "public_html", false), snapTripPart(wrecked.home, "public_html", false));
  EXPECT_EQ(partly.rows, wrecked.rows);
  EXPECT_EQ(partly.cron, wrecked.cron);

  // Everything, with the database, the crontab and the records: the second state exactly.
  EXPECT_THAT(restore({.SnapshotID = second.ID, .Paths = {"/"}, .Databases = {database_}, .Cron = true, .DNS = true}),
              ::testing::StartsWith("success | Complete | "));
  expectState(state(), atSecond);
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));

  // In full, from the first snapshot: the account recreated as it was then (the file added later
  // is gone with the old home).
  wreck();
  EXPECT_THAT(restore({.SnapshotID = first.ID, .Full = true}), ::testing::StartsWith("success | Complete | "));
  expectState(state(), atFirst);
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  EXPECT_EQ(sqlText("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'KRST\\_%';"), "0");
}

TEST_F(SnapshotRoundTrip, FilesAtThePrefetchMemoryLimit) {
  struct SnapTripSizeCase {
    std::string path;
    std::size_t size;
  };
  const std::vector<SnapTripSizeCase> cases = {
      {"edge/exactly-1mib.bin", 1048576},  // read into memory ahead of the writer
      {"edge/over-1mib.bin", 1048577},     // streamed from the store by the writer
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    userFile(home() / cases[i].path, testing::noiseBytes(cases[i].size, static_cast<unsigned>(i)), 0640);
  }
  const snapshot::Manifest taken = snapshot();
  ASSERT_EQ(taken.Status, "complete") << ::testing::PrintToString(taken.Problems);
  const SnapTripState before = state();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    userFile(home() / cases[i].path, testing::noiseBytes(cases[i].size, static_cast<unsigned>(i) + 10), 0600);
  }
  EXPECT_THAT(restore({.SnapshotID = taken.ID, .Paths = {"edge"}}), ::testing::StartsWith("success | Complete | "));
  const SnapTripState after = state();
  for (const SnapTripSizeCase& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(after.home.count(c.path), 1U);
    EXPECT_EQ(after.home.at(c.path).content.size(), c.size);
    EXPECT_EQ(after.home.at(c.path), before.home.at(c.path));
  }
}

TEST_F(SnapshotRoundTrip, DamagedBlobsLeaveTheLiveAccountWhole) {
  struct SnapTripDamageCase {
    std::string path;
    std::size_t size;
    bool truncate;  // else one byte of the sealed blob is flipped
  };
  const std::vector<SnapTripDamageCase> cases = {
      {"site/small.txt", 5000, false},
      {"site/big.bin", std::size_t{3} << 20, false},
      {"site/cut.bin", std::size_t{2} << 20, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    userFile(home() / cases[i].path, testing::noiseBytes(cases[i].size, static_cast<unsigned>(i)));
  }
  userFile(home() / "site/good.txt", "comes back");
  // Some megabytes of rows, so that a load that fails near the end of the dump has already
  // sent most of it.
  setRows("(1, 'kept', NULL), (3, 'large', REPEAT('0123456789', 300000))");
  ASSERT_TRUE(system::saveCrontab(name_, "0 4 * * * /usr/bin/true\n"));
  const snapshot::Manifest taken = snapshot();
  ASSERT_EQ(taken.Status, "complete") << ::testing::PrintToString(taken.Problems);

  for (const SnapTripDamageCase& c : cases) {
    damage(snapTripNode(taken, c.path)->Blob, c.truncate);
    userFile(home() / c.path, "the live content of " + c.path, 0600);
  }
  userFile(home() / "site/good.txt", "changed since");
  const SnapTripState live = state();

  const std::string report = restore({.SnapshotID = taken.ID, .Paths = {"site"}});
  EXPECT_THAT(report, ::testing::StartsWith("success | Complete with warnings | "));
  const SnapTripState after = state();
  for (const SnapTripDamageCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(report, HasSubstr(c.path + ": "));
    EXPECT_EQ(after.home.at(c.path), live.home.at(c.path));
  }
  EXPECT_EQ(testing::readText(home() / "site/good.txt"), "comes back");

  // A damaged dump keeps the live database as it is.
  damage(taken.Databases[0].Blob, false);
  setRows("(2, 'live', NULL)");
  const std::string liveRows = state().rows;
  EXPECT_THAT(restore({.SnapshotID = taken.ID, .Databases = {database_}}),
              ::testing::StartsWith("success | Complete with warnings | " + database_ + ": "));
  EXPECT_EQ(state().rows, liveRows);
  for (const auto& [path, entry] : after.home) {
    EXPECT_FALSE(fs::path(path).filename().string().starts_with(".korvel-restore")) << path;
  }

  // In full, with one blob gone from the store: refused before the account is touched.
  fs::remove(blobFile(snapTripNode(taken, "site/good.txt")->Blob));
  const SnapTripState before = state();
  const std::string full = restore({.SnapshotID = taken.ID, .Full = true});
  EXPECT_THAT(full, ::testing::StartsWith("failed | Full restore | "));
  EXPECT_THAT(full, HasSubstr("site/good.txt"));
  expectState(state(), before);
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  auto account = db_->queryRow("SELECT id FROM accounts WHERE username = ?", name_);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->text("id"), accountID_);
}

// A database made after the snapshot has no dump in it: a full restore replaces the account
// around it and keeps it, its rows, its row in the panel and the rights of the account's user.
TEST_F(SnapshotRoundTrip, AFullRestoreKeepsALiveDatabaseTheSnapshotHasNoDumpOf) {
  setRows("(1, 'one', NULL)");
  const snapshot::Manifest taken = snapshot();
  ASSERT_EQ(taken.Status, "complete") << ::testing::PrintToString(taken.Problems);
  const std::string atSnapshot = state().rows;
  const std::string later = name_ + "_later";
  ASSERT_TRUE(system::CreateDatabase(later));
  ASSERT_EQ(
      sqlText("CREATE TABLE `" + later + "`.notes (a INT); INSERT INTO `" + later + "`.notes VALUES (5); SELECT 'ok';"),
      "ok");
  setRows("(2, 'two', NULL)");

  const std::string report = restore({.SnapshotID = taken.ID, .Full = true});
  EXPECT_THAT(report, ::testing::StartsWith("success | Complete with warnings | "));
  EXPECT_THAT(report, HasSubstr("database " + later + " is not in the snapshot; the live database was kept"));
  EXPECT_EQ(state().rows, atSnapshot);
  EXPECT_EQ(sqlText("SELECT a FROM `" + later + "`.notes;"), "5");
  auto listed = db_->queryRow(
      "SELECT COUNT(*) AS n FROM databases d JOIN accounts a ON a.id = d.account_id WHERE a.username = ? AND "
      "d.name = ?",
      name_, later);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->int64("n"), 1);
  EXPECT_NE(sqlText("SELECT COUNT(*) FROM mysql.db WHERE User = '" + name_ + "' AND '" + later + "' LIKE Db;"), "0");
}

TEST_F(SnapshotRoundTrip, APartialRestoreBringsBackTheViewsAndTriggersOfADump) {
  // Objects the account made itself: the dump names the account's user as their definer.
  setRows("(1, 'one', NULL), (2, 'two', NULL)");
  ASSERT_EQ(sqlText("CREATE TABLE `" + database_ + "`.zlog (n INT); SELECT 'ok';"), "ok");
  const std::string db = "`" + database_ + "`";
  auto made = mariadb_->loginSQL(name_, kHostPassword,
                                 "CREATE TRIGGER " + db + ".items_ai AFTER INSERT ON " + db +
                                     ".items FOR EACH ROW INSERT INTO " + db + ".zlog VALUES (NEW.id); CREATE VIEW " +
                                     db + ".named AS SELECT id, name FROM " + db + ".items WHERE id > 1;");
  ASSERT_TRUE(made) << made.error().message();
  const snapshot::Manifest taken = snapshot();
  ASSERT_EQ(taken.Status, "complete") << ::testing::PrintToString(taken.Problems);
  const std::string takenRows = state().rows;

  ASSERT_EQ(sqlText("DROP VIEW " + db + ".named; DROP TRIGGER " + db + ".items_ai; DELETE FROM " + db +
                    ".items; INSERT INTO " + db + ".items VALUES (7, 'seven', NULL); SELECT 'ok';"),
            "ok");
  EXPECT_THAT(restore({.SnapshotID = taken.ID, .Databases = {database_}}),
              ::testing::StartsWith("success | Complete | "));
  EXPECT_EQ(state().rows, takenRows);
  EXPECT_EQ(sqlText("SELECT CONCAT(TRIGGER_NAME, ' ', DEFINER) FROM information_schema.TRIGGERS WHERE "
                    "TRIGGER_SCHEMA = '" +
                    database_ +
                    "'; SELECT CONCAT(TABLE_NAME, ' ', DEFINER) FROM "
                    "information_schema.VIEWS WHERE TABLE_SCHEMA = '" +
                    database_ + "';"),
            "items_ai KRST_" + database_ + "@localhost\nnamed KRST_" + database_ + "@localhost");
  // The account's user works with them as before.
  auto used =
      mariadb_->loginSQL(name_, kHostPassword,
                         "INSERT INTO " + db + ".items VALUES (3, 'three', NULL); SELECT GROUP_CONCAT(n) FROM " + db +
                             ".zlog; SELECT GROUP_CONCAT(name ORDER BY id) FROM " + db + ".named;");
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, "3\ntwo,three\n");
}

TEST_F(SnapshotRoundTrip, ASiteFolderThatIsALinkComesBackInFull) {
  // A common deployment layout: the site folder links to the current release.
  userFile(home() / "releases/v1/index.php", "<?php echo 'v1';");
  fs::remove_all(home() / "public_html");
  ASSERT_EQ(::symlink("releases/v1", (home() / "public_html").c_str()), 0);
  ASSERT_EQ(::lchown((home() / "public_html").c_str(), uid(), gid()), 0);
  const snapshot::Manifest taken = snapshot();
  ASSERT_EQ(taken.Status, "complete") << ::testing::PrintToString(taken.Problems);
  const SnapTripState before = state();
  EXPECT_THAT(restore({.SnapshotID = taken.ID, .Full = true}), ::testing::StartsWith("success | Complete | "));
  expectState(state(), before);
}

}  // namespace
}  // namespace korvel
