// Accounts arriving from elsewhere, on the real host services, as root. restore-cpmove: a cpmove
// archive the test writes (home folder, account file, crontab, DNS zone, database dumps, and
// entries that try to leave the home) restored into a new account; what may come in arrives,
// every escape is refused and named. A transfer from another Korvel server: the source is a
// loopback sshd with a system user of its own, the account's home under /home and its database
// in a second MariaDB server; the account arrives in this server's home base and MariaDB.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/cpanel_restore.h"
#include "config/config.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/db.h"
#include "handlers/transfer.h"
#include "support/host_account.h"
#include "support/mariadb_server.h"
#include "support/sshd_server.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/remote_ssh.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One entry of the archive the test writes.
struct CpmoveFixtureEntry {
  // Stored as it stands, so a name with ".." in it or with a leading slash reaches the archive in
  // that form for the restore to judge.
  std::string name;
  // The defaults describe a plain file. An entry whose braces stop after the data leaves hardlink
  // false.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;  // file contents, or the link target
  // When true, data holds the path of the linked entry inside the archive, and the type is not
  // written to the entry at all.
  bool hardlink = false;
};

// Writes the entries in the order given, which matters when one entry's path runs through a link
// that an earlier entry makes. The ASSERT macros need a void function, and a failure leaves just
// this function: the caller carries on with an incomplete archive unless it checks for a fatal
// failure itself.
void writeCpmoveFixture(const std::string& path, const std::vector<CpmoveFixtureEntry>& entries) {
  archive* a = archive_write_new();
  // Format and filter have to be chosen before the archive is opened for writing.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const CpmoveFixtureEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    // Root owns each entry in the archive. When index.php later belongs to the new account's uid,
    // that ownership was set by the restore and not copied from the archive.
    archive_entry_set_uid(entry, 0);
    // A hard link is described by its target alone, so neither file type nor size is set for it.
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
      // The tar header goes out before the contents, so the size must be known here; libarchive
      // writes no more data than the header declared.
      if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    // Links, folders and the fifo have no body. For a hard link the data is the target path and
    // must not be written as contents, even though its type field says regular file.
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive marker and flushes the gzip stream, so the file is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
}

class CpmoveRestoreTest : public testing::HostAccountTest {
 protected:
  CpmoveRestoreTest() : HostAccountTest({.namePrefix = "kc", .sites = true}) {}

  // The entry with the absolute name aims at /tmp, outside the test's own folder, so a restore
  // that wrongly accepted it would leave a file that nothing else here removes. With an empty name
  // the path would be "/tmp/-absolute", which belongs to no test. The file is normally absent,
  // hence the ignored error.
  void TearDown() override {
    if (!name_.empty()) {
      std::error_code ignored;
      fs::remove("/tmp/" + name_ + "-absolute", ignored);
    }
    HostAccountTest::TearDown();
  }

  std::string rootText(const std::string& sql) const { return sqlText(sql); }
};

// One archive carries both good and refused entries, so the restore has to go on past a refusal.
// The test reads the report first, then looks at the files, the databases, the crontab, the sites
// and the DNS rows, and finally restores the same archive again.
TEST_F(CpmoveRestoreTest, ArchiveArrivesAndEveryEscapeIsRefused) {
  const std::string top = "cpmove-" + name_;
  const std::string domain = name_ + ".test";
  const std::string addon = name_ + "shop.test";
  // The home as the archive's texts name it. The files themselves land in system::HomeDir(name_),
  // which is a different folder here.
  const std::string home = "/home/" + name_;
  // The order counts for the two loop entries: the link has to come before the entry whose path
  // goes through it. The addon domain appears in its userdata file and nowhere else, and
  // foreign_db lacks the account's name and underscore in front.
  const std::vector<CpmoveFixtureEntry> entries = {
      {top + "/", AE_IFDIR, 0755, "", false},
      {top + "/cp/" + name_, AE_IFREG, 0600,
       "USER=" + name_ + "\nDNS=" + domain + "\nCONTACTEMAIL=owner@example.com\n"},
      {top + "/cron/" + name_, AE_IFREG, 0600, "*/5 * * * * php " + home + "/public_html/cron.php\n"},
      {top + "/dnszones/" + domain + ".db", AE_IFREG, 0644,
       "$TTL 3600\n@ 86400 IN SOA ns1." + domain + ". root. ( 1 2 3 4 5 )\n" + domain + ". 14400 IN A 192.0.2.10\n" +
           "www 300 IN CNAME " + domain + ".\n" + domain + ". IN MX 10 mail." + domain + ".\n" + domain +
           ". IN TXT \"v=spf1 +a -all\"\n"},
      {top + "/userdata/" + addon, AE_IFREG, 0644, "documentroot: " + home + "/shopsite\nserveralias: www\n"},
      {top + "/homedir/public_html/index.php", AE_IFREG, 0644, "<?php echo 'moved';"},
      {top + "/homedir/public_html/setuid.sh", AE_IFREG, 04755, "#!/bin/sh\n"},
      {top + "/homedir/shopsite/index.html", AE_IFREG, 0644, "shop"},
      {top + "/homedir/public_html/inside", AE_IFLNK, 0777, "index.php"},
      {top + "/homedir/public_html/passwd", AE_IFLNK, 0777, "/etc/passwd"},
      {top + "/homedir/public_html/up", AE_IFLNK, 0777, "../../../../etc"},
      // Lexically inside, but written through the link above it would point beside the home.
      {top + "/homedir/public_html/loop", AE_IFLNK, 0777, ".."},
      {top + "/homedir/public_html/loop/beside", AE_IFLNK, 0777, "../x"},
      {top + "/homedir/../escape.txt", AE_IFREG, 0644, "escaped", false},
      {"/tmp/" + name_ + "-absolute", AE_IFREG, 0644, "absolute"},
      {top + "/homedir/hard", AE_IFREG, 0644, top + "/homedir/public_html/index.php", true},
      {top + "/homedir/fifo", AE_IFIFO, 0644, "", false},
      {top + "/mysql/" + name_ + "_shop.sql", AE_IFREG, 0600,
       "CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(20));\nINSERT INTO items VALUES (1,'one'),(2,'two');\n"},
      {top + "/mysql/foreign_db.sql", AE_IFREG, 0600, "CREATE TABLE planted (a INT);\n"},
  };
  const std::string archive = root_ + "/" + top + ".tar.gz";
  writeCpmoveFixture(archive, entries);

  // The result is an error even though the account now exists: the message starts by saying so and
  // then lists what was left out. A caller must not take this error for "nothing was created".
  auto restored = backup::RestoreCpmoveCommand(*db_, cfg_, archive);
  ASSERT_FALSE(restored) << "refused entries make the restore report missing data";
  const std::string problem = restored.error().message();
  EXPECT_THAT(problem, ::testing::StartsWith("account recreated, but some data was not restored: "));
  // Each text pairs an entry with its reason and is matched as a substring, so the order of the
  // list and its separators stay free. The absolute name is cut to its fixed ending because the
  // front part holds the generated account name.
  for (const char* refused :
       {"homedir/public_html/passwd: link points out of the home",
        "homedir/public_html/up: link points out of the home",
        "homedir/public_html/loop/beside: link points out of the home", "homedir/../escape.txt: name leaves the home",
        "-absolute: absolute name", "homedir/hard: hard link", "homedir/fifo: device or other special file",
        "skipped database not owned by account: foreign_db"}) {
    EXPECT_THAT(problem, HasSubstr(refused));
  }

  const std::string newHome = system::HomeDir(name_);
  // getpwnam returns static storage that a later lookup may overwrite, so the uid is used before
  // the second restore further down.
  const passwd* user = ::getpwnam(name_.c_str());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(testing::readText(newHome + "/public_html/index.php"), "<?php echo 'moved';");
  EXPECT_EQ(testing::readText(newHome + "/shopsite/index.html"), "shop");
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link and report the owner of its target.
  ASSERT_EQ(::lstat((newHome + "/public_html/index.php").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->pw_uid);
  ASSERT_EQ(::lstat((newHome + "/public_html/setuid.sh").c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits in view. The entry went in as 04755, so a
  // kept setuid bit would give 04755 here and fail, while a mask of 0777 would hide it.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  // A link that stays within the home arrives with its text unchanged, still relative.
  EXPECT_EQ(fs::read_symlink(newHome + "/public_html/inside"), "index.php");
  // The folder /beside is where loop/beside would end up if it were written through the link: loop
  // leads to "..", which is the home, so the new link would sit in the home and its "../x" would
  // point next to it. The escape.txt path is one level above the home, where
  // "homedir/../escape.txt" aims.
  for (const std::string& absent :
       {newHome + "/public_html/passwd", newHome + "/public_html/up", newHome + "/beside", newHome + "/hard",
        newHome + "/fifo", root_ + "/home/escape.txt", "/tmp/" + name_ + "-absolute"}) {
    // symlink_status does not follow links. A plain exists on the path would answer false for a
    // dangling link and so miss a refused link that had been created after all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent))) << absent;
  }

  // GROUP_CONCAT joins with commas, and ordering by id makes the text fixed: rows 1 and 2 give
  // "one,two".
  EXPECT_EQ(rootText("SELECT GROUP_CONCAT(label ORDER BY id) FROM " + name_ + "_shop.items;"), "one,two");
  // The report names foreign_db as skipped; this asks the server itself, since a dump could be
  // reported and its database still be left behind.
  EXPECT_EQ(rootText("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'foreign_db';"), "0");

  auto crontab = system::readCrontab(name_);
  ASSERT_TRUE(crontab) << crontab.error().message();
  // The command keeps the /home path it had in the archive; the restore is expected to carry the
  // line over without rewriting it.
  EXPECT_THAT(*crontab, HasSubstr("*/5 * * * * php " + home + "/public_html/cron.php"));

  // The account's own domain stands in the DNS= line and the addon in its userdata file, so the
  // two sites show that both sources were read.
  EXPECT_TRUE(system::VhostExists(domain, cfg_.NginxConfigDir));
  EXPECT_TRUE(system::VhostExists(addon, cfg_.NginxConfigDir));
  // The inner select sorts before group_concat joins the rows, and there is one record for each
  // type, so the result has a fixed order. The whole text is compared: the SOA line must not have
  // become a record, and no extra record may have been added. The owner written as the full domain
  // is stored as "@".
  auto row = db_->queryRow(
      "SELECT GROUP_CONCAT(r.type || ' ' || r.name || ' ' || r.content, '|') AS t FROM "
      "(SELECT d.type, d.name, d.content FROM dns_records d JOIN domains m ON m.id = d.domain_id "
      "WHERE m.name = ? ORDER BY d.type) r",
      domain);
  // Two levels are tested: row is empty when the query failed, and *row is empty when it ran but
  // found nothing.
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  EXPECT_EQ((*row)->text("t"),
            "A @ 192.0.2.10|CNAME www " + domain + ".|MX @ mail." + domain + ".|TXT @ v=spf1 +a -all");
  auto account = database::AccountStore(*db_).FindIDByUsername(name_);
  ASSERT_TRUE(account && *account);

  // A second restore of the same archive must stop at the existing account. The message is
  // compared in full, so nothing about refused entries may be in it, and the page must still be
  // there afterwards.
  auto again = backup::RestoreCpmoveCommand(*db_, cfg_, archive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "account " + name_ + " already exists");
  EXPECT_EQ(testing::readText(newHome + "/public_html/index.php"), "<?php echo 'moved';");
}

// Source and receiver share one host and one account name. They stay apart because the homes lie
// in different folders and the databases in different servers. The SSH login is a third identity,
// so it reaches the account's files and database through permissions that the test has to grant.
TEST_F(CpmoveRestoreTest, KorvelAccountArrivesWhole) {
  std::random_device device;
  const std::string suffix = std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
  const std::string sourceUser = "kvx" + suffix;
  const std::string sourcePassword = "Source-Pass-8841";
  const std::string sourceHome = "/home/" + name_;
  const std::string domain = name_ + ".test";
  // An ASSERT that fails returns from the test at once, and this destructor still runs. The fields
  // start empty and are filled step by step, so what the test did not make is never removed. It is
  // declared before the servers because locals are destroyed in reverse order: sshd and MariaDB go
  // first, and userdel refuses a user who still has running processes.
  struct SourceCleanup {
    std::string user;
    std::string home;
    ~SourceCleanup() {
      if (!user.empty()) (void)testing::runUserTool("userdel", {user});
      std::error_code ignored;
      if (!home.empty()) fs::remove_all(home, ignored);
    }
  } cleanup{"", ""};

  // The source's account: a home under /home and a database in a MariaDB server of its own.
  ASSERT_FALSE(fs::exists(sourceHome));
  // Set once the folder is known to be absent, because remove_all would otherwise delete someone
  // else's home, and before it is created, so that a half-made tree is removed too.
  cleanup.home = sourceHome;
  fs::create_directories(sourceHome + "/public_html/wp");
  testing::writeText(sourceHome + "/public_html/index.php", "<?php echo 'from the source';");
  testing::writeText(sourceHome + "/public_html/wp/config.php", "<?php define('X', 1);");
  testing::writeText(sourceHome + "/notes.txt", "kept");
  // The test runs as root, and the SSH user is neither owner nor in the group, so it reads these
  // files as "other". Fixed modes keep the result independent of the umask. The iterator does not
  // visit the starting folder, which therefore gets its own chmod.
  for (const auto& entry : fs::recursive_directory_iterator(sourceHome)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ::chmod(sourceHome.c_str(), 0755);
  // The server's folder and its run folder are opened below so that the SSH user can pass through
  // them to the socket.
  auto sourceDb = testing::MariaDBServer::Start();
  ASSERT_TRUE(sourceDb) << sourceDb.error().message();
  ::chmod((*sourceDb)->dir().c_str(), 0755);
  ::chmod(((*sourceDb)->dir() / "run").c_str(), 0755);
  const std::string database = name_ + "_shop";
  // With unix_socket the server accepts the system user of the same name without a password. In
  // the grant the underscore is escaped, because a bare one matches any character: for an account
  // bob the pattern covers bob_shop but not bobxshop. The right to read mysql.* opens the grant
  // tables.
  ASSERT_TRUE((*sourceDb)->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                                   ".items (id INT PRIMARY KEY, label VARCHAR(20)); INSERT INTO " + database +
                                   ".items VALUES (1,'alpha'),(2,'beta'); CREATE USER '" + sourceUser +
                                   "'@'localhost' IDENTIFIED VIA unix_socket; GRANT ALL ON `" + name_ + "\\_%`.* TO '" +
                                   sourceUser + "'@'localhost'; GRANT SELECT ON mysql.* TO '" + sourceUser +
                                   "'@'localhost';"));

  // The SSH user on the source, with its client settings and a stand-in crontab on its PATH.
  const std::string userHome = root_ + "/source-user";
  // -M leaves the home uncreated, so the test makes it below, and -U creates a group of the same
  // name, which the chown relies on.
  ASSERT_TRUE(testing::runUserTool("useradd", {"-M", "-U", "-d", userHome, "-s", "/bin/sh", sourceUser}));
  // Set after useradd succeeded, so the cleanup cannot delete a user that was there before.
  cleanup.user = sourceUser;
  fs::create_directories(userHome + "/bin");
  // The MariaDB client reads this file from the user's home. It leads to the source's server
  // instead of the host's default socket, and no password is needed because of unix_socket.
  testing::writeText(userHome + "/.my.cnf", "[client]\nsocket=" + (*sourceDb)->socketPath() + "\n");
  // The real crontab lets none but root use -u, and the SSH user is not root. The script answers
  // exactly "-l -u" with the account's name and exits with 1 for anything else, so a different
  // call would bring no crontab line.
  testing::writeText(userHome + "/bin/crontab", "#!/bin/sh\n[ \"$*\" = \"-l -u " + name_ +
                                                    "\" ] || exit 1\necho '17 3 * * * php " + sourceHome +
                                                    "/public_html/wp/cron.php'\n");
  ::chmod((userHome + "/bin/crontab").c_str(), 0755);
  // The source panel keeps no DNS records for the domain.
  testing::writeText(userHome + "/bin/sqlite3", "#!/bin/sh\nexit 0\n");
  ::chmod((userHome + "/bin/sqlite3").c_str(), 0755);
  // Root wrote these files, so the change of owner comes after the last of them.
  ASSERT_TRUE(testing::runUserTool("chown", {"-R", sourceUser + ":" + sourceUser, userHome}));
  // chpasswd reads "user:password" lines from standard input, which keeps the password out of the
  // process list.
  system::Command chpasswd;
  chpasswd.program = "chpasswd";
  chpasswd.stdinData = sourceUser + ":" + sourcePassword + "\n";
  chpasswd.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(system::runProcess(chpasswd).ok());
  testing::SshdServer::Options options;
  options.passwordAuth = true;
  // The user's own bin folder comes first, so crontab and sqlite3 resolve to the scripts above,
  // while other tools are still found in /usr/bin and /bin.
  options.extraConfig = "SetEnv PATH=" + userHome + "/bin:/usr/bin:/bin";
  auto sshd = testing::SshdServer::Start(options);
  ASSERT_TRUE(sshd) << sshd.error().message();

  backup::StartTransferRequest request;
  request.sourceType = "korvel";
  request.hostname = "127.0.0.1";
  request.sshPort = (*sshd)->port();
  request.sshUser = sourceUser;
  request.sshPass = sourcePassword;
  request.targetType = "new";
  request.targetPassword = "Client-Pass-5512";
  // The fingerprint is read from the running sshd through the request itself, so host, port and
  // login have to be filled in before this call. The result goes back into the same request.
  auto key = request.remote().Fingerprint();
  ASSERT_TRUE(key) << key.error().message();
  request.sshHostKey = *key;
  const backup::TransferAccountInput account{name_, domain, ""};
  request.accounts = {account};
  const std::string scratch = root_ + "/data/tmp/transfer-test";
  fs::create_directories(scratch);

  std::vector<std::string> states;
  // The first call builds the transfer function and the second one runs it. The callback copies
  // both views into strings, as a view need not outlive the call, and states is complete once the
  // function has returned.
  backup::linuxTransferOne(*db_, cfg_, handlers::transferDomainAdder(*db_, cfg_))(
      request, account, scratch, [&](std::string_view status, std::string_view message) {
        states.push_back(std::string(status) + ": " + std::string(message));
      });
  ASSERT_FALSE(states.empty());
  // The last state decides the outcome. On failure the whole list and the sshd log are printed,
  // since the cause may lie on either side.
  EXPECT_THAT(states.back(), ::testing::StartsWith("completed: "))
      << ::testing::PrintToString(states) << (*sshd)->log();
  EXPECT_EQ(states.front(), "downloading: Fetching the account from the source");

  const std::string newHome = system::HomeDir(name_);
  // Both homes are on this host. If they were the same folder, the checks below would read the
  // source's files and prove nothing.
  EXPECT_NE(newHome, sourceHome);
  EXPECT_EQ(testing::readText(newHome + "/public_html/index.php"), "<?php echo 'from the source';");
  EXPECT_EQ(testing::readText(newHome + "/public_html/wp/config.php"), "<?php define('X', 1);");
  EXPECT_EQ(testing::readText(newHome + "/notes.txt"), "kept");
  const passwd* user = ::getpwnam(name_.c_str());
  ASSERT_NE(user, nullptr);
  struct stat info {};
  ASSERT_EQ(::lstat((newHome + "/public_html/wp/config.php").c_str(), &info), 0);
  // Root owned the file at the source, so the account's uid can only have been set on arrival.
  EXPECT_EQ(info.st_uid, user->pw_uid);
  // The source's server holds a database of the same name, but this query goes to the receiving
  // server.
  EXPECT_EQ(rootText("SELECT GROUP_CONCAT(label ORDER BY id) FROM " + database + ".items;"), "alpha,beta");
  EXPECT_TRUE(system::VhostExists(domain, cfg_.NginxConfigDir));
  auto crontab = system::readCrontab(name_);
  ASSERT_TRUE(crontab) << crontab.error().message();
  EXPECT_THAT(*crontab, HasSubstr("17 3 * * * php " + sourceHome + "/public_html/wp/cron.php"));
  auto login = db_->queryRow("SELECT COUNT(*) AS n FROM users WHERE username = ?", name_);
  ASSERT_TRUE(login && *login);
  EXPECT_EQ((*login)->int64("n"), 1);

  // The same site once more, now as an addon domain of the account that has just arrived: only
  // the public folder comes, into a folder of its own, and the database keeps the receiver's prefix.
  auto accountID = database::AccountStore(*db_).FindIDByUsername(name_);
  ASSERT_TRUE(accountID && *accountID);
  // The account already uses one domain, so its package must leave room for a second. There is no
  // WHERE, so the limit changes for every package in this test's database.
  ASSERT_TRUE(db_->exec("UPDATE packages SET max_domains = 5"));
  request.targetType = "existing";
  // The first star unwraps the result and the second the optional id; both were checked above.
  request.targetAccount = **accountID;
  // The addon gets a name of its own because the source's domain is already served by this
  // account.
  const std::string addon = "site-" + name_ + ".test";
  const backup::TransferAccountInput attached{name_, addon, ""};
  // A fresh folder, so that nothing fetched by the first transfer can be taken for the second
  // one's.
  const std::string secondScratch = root_ + "/data/tmp/transfer-again";
  fs::create_directories(secondScratch);
  // Without this, a transfer that reported nothing would be judged by the first run's "completed".
  states.clear();
  backup::linuxTransferOne(*db_, cfg_, handlers::transferDomainAdder(*db_, cfg_))(
      request, attached, secondScratch, [&](std::string_view status, std::string_view message) {
        states.push_back(std::string(status) + ": " + std::string(message));
      });
  ASSERT_FALSE(states.empty());
  EXPECT_THAT(states.back(), ::testing::StartsWith("completed: " + addon + " added to " + name_))
      << ::testing::PrintToString(states);
  EXPECT_EQ(testing::readText(newHome + "/" + addon + "/index.php"), "<?php echo 'from the source';");
  EXPECT_EQ(testing::readText(newHome + "/" + addon + "/wp/config.php"), "<?php define('X', 1);");
  // At the source notes.txt lies next to public_html, not in it, so it must not come along.
  EXPECT_FALSE(fs::exists(newHome + "/" + addon + "/notes.txt"));
  EXPECT_TRUE(system::VhostExists(addon, cfg_.NginxConfigDir));
  // Both accounts bear the same name, so the database is looked up under the same name as before.
  // It must hold two rows, not four and not none.
  EXPECT_EQ(rootText("SELECT GROUP_CONCAT(label ORDER BY id) FROM " + database + ".items;"), "alpha,beta");
}

TEST(CpmoveZoneTest, RecordsOfAZoneFile) {
  // The $TTL of 600 applies where a line has no number of its own, and the SOA's 86400 does not
  // carry over to later lines. The line that begins with blanks takes the owner of the line before
  // it. SOA, HINFO and the MX with a priority that is no number yield no record.
  const std::string zone = R"($TTL 600
; comment line
@ 86400 IN SOA ns1.example.com. root.example.com. ( 1 2 3 4 5 )
example.com. IN A 192.0.2.1
  IN AAAA 2001:db8::1
www.example.com. 300 IN CNAME example.com.
mail 300 IN MX 5 mx.example.org.
example.com. IN TXT "v=spf1 -all"
other.org. IN A 192.0.2.9
x IN HINFO a b
broken IN MX notanumber host.
)";
  const nlohmann::json records = backup::zoneFileRecords(zone, "example.com", "d1");
  std::vector<std::string> seen;
  // Each record becomes one text: type, name, content, TTL and priority, with "-" for a null
  // priority. A field of the wrong JSON type makes get throw, which fails the test.
  for (const nlohmann::json& r : records) {
    seen.push_back(r["type"].get<std::string>() + " " + r["name"].get<std::string>() + " " +
                   r["content"].get<std::string>() + " " + std::to_string(r["ttl"].get<int>()) + " " +
                   (r["priority"].is_null() ? "-" : std::to_string(r["priority"].get<int>())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A @ 192.0.2.1 600 -", "AAAA @ 2001:db8::1 600 -",
                                            "CNAME www example.com. 300 -", "MX mail mx.example.org. 300 5",
                                            "TXT @ v=spf1 -all 600 -", "A other.org 192.0.2.9 600 -"}));
}

}  // namespace
}  // namespace korvel
