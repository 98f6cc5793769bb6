// Restores on the real host services, as root: dumps from an archive loaded by a temporary
// MariaDB user that can touch nothing but its own database, and a whole account backed up,
// changed, partly deleted and restored, compared byte for byte (files, modes, rows, DNS records,
// crontab).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "backup/account_metadata.h"
#include "backup/archive.h"
#include "backup/restore.h"
#include "backup/stream.h"
#include "common/stream.h"
#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "support/host_account.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RestoreHost : public testing::HostAccountTest {
 protected:
  RestoreHost() : HostAccountTest({.namePrefix = "kr", .sites = true}) {}

  // Setup statements passed here end with SELECT 'ok', which gives the caller a result text to
  // assert on.
  std::string rootText(const std::string& sql) const { return sqlText(sql); }
  // The doubled backslash reaches SQL as \_, so the underscore is matched literally and not as
  // LIKE's one-character wildcard. The count comes back as text, hence the comparisons with "0".
  std::string loaderUsers() const { return rootText("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'KRST\\_%';"); }

  // A stand-in remote store that holds the sealed archives the test built and downloads them as
  // the real one does: decrypted into the private scratch folder.
  backup::RestoreRemote remote() {
    // The download callback captures this, so the returned object must not outlive the fixture.
    // startTask runs the task in the calling thread, which means startRestore has finished the
    // work when it returns and the log can be read at once.
    return {
        .list = {},
        .download =
            [this](std::string_view path, const backup::SFTPTarget&) {
              // The result starts out as a failure, so a path missing from sealed_ returns it
              // unchanged.
              backup::Remote<std::string> out{internal("no such archive"), "", false};
              const auto it = sealed_.find(std::string(path));
              if (it == sealed_.end()) return out;
              // The counter gives successive downloads different names (restore-0.zip, then
              // restore-1.zip), because O_EXCL below refuses a file that is already there.
              const std::string local = root_ + "/data/tmp/restore-" + std::to_string(downloads_++) + ".zip";
              const int in = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
              const int to = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              FdReader reader(in);
              FdWriter writer(to);
              // The destination comes first and the source second. Both descriptors stay open
              // until the stream is done, since the reader and writer work on them.
              const Result<void> done = backup::DecryptStream(writer, reader);
              ::close(in);
              ::close(to);
              out.result = done ? Result<std::string>(local) : Result<std::string>(std::unexpected(done.error()));
              return out;
            },
        .readMetadata = {},
        .startTask = [](std::function<void()> task) { task(); },
    };
  }

  std::string restoreLogOf(const std::string& id) {
    // Status, step and log are joined into one string, so a test can check the first two by
    // prefix, as in "success | Complete | ", and look for a warning in the rest.
    auto row = db_->queryRow(
        "SELECT status || ' | ' || current_step || ' | ' || log_output AS t FROM restoration_logs "
        "WHERE id = ?",
        id);
    return row && *row ? (*row)->text("t") : "no row";
  }

  // Remote archive name to the local path of the encrypted file that stands for it.
  std::map<std::string, std::string> sealed_;
  int downloads_ = 0;
};

// Feeds a SQL text to the import as a single chunk. The import pulls chunks from the callback and
// an empty string means the end, so the first call returns the text and the next one ends the
// input.
Result<void> importRestoreText(std::string_view database, const std::string& sql) {
  bool sent = false;
  return system::ImportDatabaseDump(database, [&]() -> Result<std::string> {
    if (sent) return std::string();
    sent = true;
    return sql;
  });
}

// One harmless dump must load, and each of the others reaches outside shop_db and must fail. Error
// results alone would not show that nothing happened, so the test then looks for the side effects
// themselves: files, users, tables and rows.
TEST_F(RestoreHost, ArchiveSQLRunsWithRightsOnItsOwnDatabaseOnly) {
  ASSERT_EQ(rootText("CREATE DATABASE other_db; CREATE TABLE other_db.keep (a INT); SELECT 'ok';"), "ok");
  const std::string leak = root_ + "/leak.txt";
  const std::string shell = root_ + "/shell.txt";
  struct RestoreSandboxCase {
    std::string sql;
    bool loads;
  };
  // The order matters: the first case leaves table t with two rows in shop_db, and the refused
  // loads after it must not disturb them. The "\\!" entry is the command-line client's shell
  // escape, not SQL, and the USE entry tries to move the following CREATE TABLE into other_db.
  const RestoreSandboxCase cases[] = {
      {"CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1), (2);\n", true},
      {"SELECT 1 INTO OUTFILE '" + leak + "';\n", false},
      {"CREATE USER 'evil'@'localhost' IDENTIFIED BY 'evil-pass-1';\n", false},
      {"GRANT ALL PRIVILEGES ON *.* TO CURRENT_USER();\n", false},
      {"USE other_db;\nCREATE TABLE planted (a INT);\n", false},
      {"INSERT INTO other_db.keep VALUES (1);\n", false},
      {"\\! touch " + shell + "\n", false},
      {"DROP TABLE other_db.keep;\n", false},
  };
  for (const RestoreSandboxCase& c : cases) {
    const Result<void> loaded = importRestoreText("shop_db", c.sql);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.sql << (loaded ? "" : loaded.error().message());
    if (!loaded) {
      EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("import shop_db: ")) << c.sql;
    }
    // Checked after failed loads as well as the successful one, so an early error must also drop
    // the temporary user.
    EXPECT_EQ(loaderUsers(), "0") << "the temporary user outlives its load: " << c.sql;
  }
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM shop_db.t;"), "2");
  EXPECT_FALSE(fs::exists(leak));
  EXPECT_FALSE(fs::exists(shell));
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM mysql.user WHERE User = 'evil';"), "0");
  // One table means "planted" was not added and "keep" was not dropped. If both had happened the
  // count would still be 1, but then the next query on keep would fail.
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'other_db';"), "1");
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM other_db.keep;"), "0");
  EXPECT_THAT(scratchNames(), ::testing::IsEmpty());

  // What a process killed during a load leaves is gone after the next start's clean-up.
  ASSERT_EQ(rootText("CREATE USER 'KRST_LEFTOVER1234567'@'localhost'; CREATE USER 'krst_kept'@'localhost'; "
                     "SELECT 'ok';"),
            "ok");
  // Imitates the remains of an interrupted load: a user with the loader prefix and its client
  // option file. The lower-case krst_kept user differs from that prefix only in case and must
  // survive the clean-up.
  testing::writeText(root_ + "/data/tmp/dump-load-abc123.cnf", "[client]\nuser=KRST_LEFTOVER1234567\n");
  system::DropStaleDumpLoaders();
  EXPECT_EQ(loaderUsers(), "0");
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM mysql.user WHERE User = 'krst_kept';"), "1");
  EXPECT_THAT(scratchNames(), ::testing::IsEmpty());
}

// Every regular file below the folder with its bytes and mode, by home-relative name.
std::map<std::string, std::pair<std::string, unsigned>> restoreTreeOf(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // Comparing two such maps also reveals added or missing files, but folders are skipped, so
    // their modes and empty folders are not compared.
    files[fs::relative(entry.path(), dir).string()] = {testing::readText(entry.path()), info.st_mode & 07777};
  }
  return files;
}

// The steps build on one another: back up, damage the account, restore it in full, then reuse the
// same archive for a partial restore, and last build a second archive whose metadata lists more
// databases than it has dumps.
TEST_F(RestoreHost, ABackedUpAccountComesBackWholeAfterChangesAndDeletions) {
  auto accountID = provision();
  ASSERT_TRUE(accountID) << accountID.error().message();
  ASSERT_NE(::getpwnam(name_.c_str()), nullptr);
  const std::string home = system::HomeDir(name_);
  userFile(home + "/public_html/index.php", "<?php echo 'hi';", 0644);
  userFile(home + "/public_html/app/run.sh", "#!/bin/sh\necho run\n", 0750);
  // The explicit length keeps the bytes after the embedded NUL; without it the string would stop
  // after "binary". The literal has 6 + 1 + 1 + 1 = 9 bytes, and the tenth is its own terminating
  // NUL, so the file ends in a zero byte.
  userFile(home + "/shop/data.txt", std::string("binary\0\xff\x01", 10), 0600);
  // An addon domain whose folder the restore makes afresh in the home.
  const std::string addon = "addon-" + domain_;
  userFile(home + "/" + addon + "/css/site.css", "body{}", 0640);
  ASSERT_TRUE(
      db_->exec("INSERT INTO domains (id, account_id, name, type, document_root) VALUES ('addon', ?, ?, "
                "'addon', ?)",
                *accountID, addon, home + "/" + addon));
  const std::string database = name_ + "_shop";
  ASSERT_TRUE(system::CreateDatabase(database));
  // The two names put a multi-byte UTF-8 character and a quote through dump and load, where wrong
  // character sets or escaping would show.
  ASSERT_EQ(rootText("CREATE TABLE `" + database + "`.items (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO `" +
                     database + "`.items VALUES (1, 'caf\xc3\xa9'), (2, 'it''s'); SELECT 'ok';"),
            "ok");
  const auto primary = db_->queryRow("SELECT id FROM domains WHERE account_id = ?", *accountID);
  ASSERT_TRUE(primary && *primary);
  ASSERT_TRUE(
      db_->exec("INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority) VALUES "
                "('r1', ?, 'MX', '@', 'mx.example.test', 600, 5), ('r2', ?, 'A', 'www', '192.0.2.7', 3600, "
                "NULL)",
                (*primary)->text("id"), (*primary)->text("id")));
  ASSERT_TRUE(system::saveCrontab(name_, "0 3 * * * /usr/bin/true\n"));

  // Metadata is collected first because BuildBackup packs it together with the files and the
  // dumps.
  const auto metadata = backup::buildMetadata(*db_, *accountID, name_, {database});
  ASSERT_TRUE(metadata) << metadata.error().message();
  const std::string base = name_ + "_daily_1740794400";
  const auto built = backup::BuildBackup(name_, home, base, {database}, *metadata);
  ASSERT_TRUE(built) << built.error().message();
  const std::string remoteName = "2025-03-01/02-00-00/" + base + ".zip.enc";
  sealed_[remoteName] = built->archivePath;

  const auto filesBefore = restoreTreeOf(home + "/public_html");
  const auto shopBefore = restoreTreeOf(home + "/shop");
  // HEX shows the stored bytes whatever character set the client prints in: "café" must stay
  // 636166C3A9.
  const std::string rowsQuery = "SELECT id, name, HEX(name) FROM `" + database + "`.items ORDER BY id;";
  const std::string rowsBefore = rootText(rowsQuery);
  // Selects by username, not by account or domain id, so the query still fits if the restore
  // creates those rows with new ids. COALESCE turns the A record's NULL priority into -1, apart
  // from any real one here.
  const std::string dnsQuery =
      "SELECT r.type, r.name, r.content, r.ttl, COALESCE(r.priority, -1) AS p FROM dns_records r JOIN domains d ON "
      "d.id = r.domain_id JOIN accounts a ON a.id = d.account_id WHERE a.username = ? ORDER BY r.type";
  auto dnsBefore = db_->query(dnsQuery, name_);
  ASSERT_TRUE(dnsBefore);
  ASSERT_EQ(dnsBefore->size(), 2U);

  // Changes and deletions after the backup.
  userFile(home + "/public_html/index.php", "changed", 0600);
  fs::remove(home + "/shop/data.txt");
  ASSERT_EQ(rootText("DELETE FROM `" + database + "`.items WHERE id = 1; SELECT 'ok';"), "ok");
  ASSERT_TRUE(db_->exec("DELETE FROM dns_records"));
  ASSERT_TRUE(system::saveCrontab(name_, "* * * * * /bin/false\n"));

  backup::BackupRestorer handler(*db_, cfg_, remote());
  handler.startRestore("full", {}, {.Username = name_, .FileName = remoteName, .FullRestore = true});
  const std::string log = restoreLogOf("full");
  ASSERT_THAT(log, ::testing::StartsWith("success | Complete | ")) << log;

  EXPECT_EQ(restoreTreeOf(home + "/public_html"), filesBefore);
  EXPECT_EQ(restoreTreeOf(home + "/shop"), shopBefore);
  EXPECT_EQ(rootText(rowsQuery), rowsBefore);
  auto dnsAfter = db_->query(dnsQuery, name_);
  ASSERT_TRUE(dnsAfter);
  ASSERT_EQ(dnsAfter->size(), dnsBefore->size());
  for (std::size_t i = 0; i < dnsAfter->size(); ++i) {
    for (std::size_t col = 0; col < 5; ++col) EXPECT_EQ((*dnsAfter)[i].text(col), (*dnsBefore)[i].text(col));
  }
  const auto cron = system::readCrontab(name_);
  ASSERT_TRUE(cron);
  EXPECT_THAT(*cron, HasSubstr("0 3 * * * /usr/bin/true"));
  // The old crontab has to replace the current one; merging the two would leave the later entry in
  // place.
  EXPECT_THAT(*cron, ::testing::Not(HasSubstr("/bin/false")));
  // Looked up again after the restore, so the owner check uses the user as it exists now.
  const passwd* restored = ::getpwnam(name_.c_str());
  ASSERT_NE(restored, nullptr);
  struct stat owner {};
  ASSERT_EQ(::stat((home + "/public_html/index.php").c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, restored->pw_uid) << "files are written as the account's user";
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  // The restored site, folders of the account's own group below it included, is one the web
  // server's workers read.
  const gid_t web = ::getgrnam("www-data")->gr_gid;
  for (const std::string& rel : std::vector<std::string>{"/public_html", "/public_html/app", "/public_html/app/run.sh",
                                                         "/" + addon, "/" + addon + "/css/site.css"}) {
    ASSERT_EQ(::stat((home + rel).c_str(), &owner), 0) << rel;
    EXPECT_EQ(owner.st_gid, web) << rel;
  }
  const int port = system::nginxSettings().httpPort;
  // run.sh has mode 0750 and site.css 0640, with no rights for others. A 200 with the right body
  // therefore shows that the www-data group lets the workers read them.
  for (const auto& [host, path, body] :
       {std::tuple<std::string, std::string, std::string>{domain_, "/app/run.sh", "#!/bin/sh\necho run\n"},
        {addon, "/css/site.css", "body{}"}}) {
    auto served = testing::awaitBody(port, host, path, body);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(served->status, 200) << host << path << nginx_->errorLog();
  }
  EXPECT_EQ(loaderUsers(), "0");
  // The two files of the backup built above are the test's own and remain. Anything more would be
  // left over from the restore, such as the decrypted download.
  EXPECT_THAT(scratchNames(), ::testing::UnorderedElementsAre(built->archivePath, built->metadataPath));

  // A partial restore of a database the archive has no dump of keeps the live one.
  const std::string live = name_ + "_live";
  // Created after the archive was built, so the archive cannot hold a dump of it.
  ASSERT_TRUE(system::CreateDatabase(live));
  ASSERT_EQ(
      rootText("CREATE TABLE `" + live + "`.keep (a INT); INSERT INTO `" + live + "`.keep VALUES (7); SELECT 'ok';"),
      "ok");
  // Emptied first, so that finding the old rows again proves the partial restore loaded this dump.
  ASSERT_EQ(rootText("DELETE FROM `" + database + "`.items; SELECT 'ok';"), "ok");
  handler.startRestore("partial", {},
                       {.Username = name_, .FileName = remoteName, .SelectedDatabases = {live, database}});
  EXPECT_THAT(restoreLogOf("partial"), ::testing::StartsWith("success | Complete with warnings | "));
  EXPECT_THAT(restoreLogOf("partial"),
              HasSubstr("database " + live + " is not in the backup; the live database was kept"));
  EXPECT_EQ(rootText("SELECT a FROM `" + live + "`.keep;"), "7");
  EXPECT_EQ(rootText(rowsQuery), rowsBefore);

  // A full restore from a backup that lists a database without its dump replaces the account but
  // keeps that live database: its rows, its place among the account's databases, and the rights
  // of the account's database user on it.
  auto current = db_->queryRow("SELECT id FROM accounts WHERE username = ?", name_);
  ASSERT_TRUE(current && *current);
  // The listing names both databases while the BuildBackup call below dumps just one, which makes
  // a backup that lists a database without its dump. The account id is read afresh above, because
  // the full restore may have replaced the row.
  const auto listing = backup::buildMetadata(*db_, (*current)->text("id"), name_, {database, live});
  ASSERT_TRUE(listing) << listing.error().message();
  const std::string keepBase = name_ + "_daily_1740880800";
  const auto keeping = backup::BuildBackup(name_, home, keepBase, {database}, *listing);
  ASSERT_TRUE(keeping) << keeping.error().message();
  const std::string keepName = "2025-03-02/02-00-00/" + keepBase + ".zip.enc";
  sealed_[keepName] = keeping->archivePath;
  handler.startRestore("keep", {}, {.Username = name_, .FileName = keepName, .FullRestore = true});
  const std::string keptLog = restoreLogOf("keep");
  EXPECT_THAT(keptLog, ::testing::StartsWith("success | Complete with warnings | ")) << keptLog;
  EXPECT_THAT(keptLog, HasSubstr("database " + live + " is not in the backup; the live database was kept"));
  EXPECT_EQ(rootText("SELECT a FROM `" + live + "`.keep;"), "7");
  EXPECT_EQ(rootText(rowsQuery), rowsBefore);
  auto listed = db_->queryRow(
      "SELECT COUNT(*) AS n FROM databases d JOIN accounts a ON a.id = d.account_id WHERE a.username = ? AND "
      "d.name = ?",
      name_, live);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->int64("n"), 1);
  // The Db column of mysql.db holds a pattern in which an underscore may be escaped, so the real
  // name stands on the left of LIKE and the column on the right. A plain comparison would miss a
  // grant stored with \_ in it.
  EXPECT_NE(rootText("SELECT COUNT(*) FROM mysql.db WHERE User = '" + name_ + "' AND '" + live + "' LIKE Db;"), "0");
}

}  // namespace
}  // namespace korvel
