// A whole disaster recovery on the real host services, as root. The old server: a panel with an
// administrator and a hosting account made by the account create command (system user, site,
// PHP pool), with files, a MariaDB database and its user, DNS records and a crontab, snapshotted
// into a local-folder repository. Then the account's host objects are removed and a fresh data
// directory is rebuilt by `korvel dr-restore --local ... --key ... --yes`, after which nginx serves
// the site, the database user logs in with its old password and reads the rows, the crontab is
// back, and the rebuilt panel lets the old credentials in and lists the account under its old id.
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "accounts/create.h"
#include "auth/password.h"
#include "backup/disk_room.h"
#include "backup/stream.h"
#include "cli/cli_dr.h"
#include "config/config.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/db.h"
#include "database/restore_store.h"
#include "database/values.h"
#include "snapshot/disaster_recovery.h"
#include "snapshot/engine.h"
#include "snapshot/repo.h"
#include "snapshot/store.h"
#include "support/api_client.h"
#include "support/host_account.h"
#include "support/http_client.h"
#include "support/mariadb_server.h"
#include "support/nginx_server.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/small_disk.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp swaps process-wide settings (nginx, PHP-FPM, home base, MySQL client, PATH) for ones under
// a temporary root, and TearDown puts the remembered values back. The data directory is remembered
// here too, but the test switches it through useDataDir, first to the old server's and then to the
// new one's.
class DisasterRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // googletest runs TearDown even after a skip; prepared_ is still false then, so nothing
    // unsaved gets "restored".
    if (::geteuid() != 0) GTEST_SKIP() << "a recovery makes system users and runs host services as root";
    system::setDevModeForTesting(false);
    // The old values are read before the lines below replace them. Saved any later, they would be
    // the test's own and would leak into whatever runs next in this process.
    previousNginx_ = system::nginxSettings();
    previousPHP_ = system::phpFPMSettings();
    previousHome_ = config::homeBase();
    previousData_ = config::dataDir();
    previousClient_ = system::mysqlClient();
    // getenv gives null for an unset variable, and a std::string must not be built from null, so
    // an unset PATH is kept as empty text.
    previousPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    std::error_code ec;
    // With the error_code overloads a machine without /etc/letsencrypt just skips the loop instead
    // of throwing.
    for (auto it = fs::recursive_directory_iterator("/etc/letsencrypt", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().string().find(".pre-dr-") != std::string::npos) setAsideBefore_.insert(it->path().string());
    }
    // The account homes lie below this directory, so processes running as the account users have
    // to pass through it; mode 0755 lets them.
    root_ = testing::TempDir("korvel-dr-");
    ::chmod(root_.path().c_str(), 0755);
    // Set once everything is saved and before the first step that can fail: a failed assertion
    // below still leads to TearDown, which then has settings to put back.
    prepared_ = true;

    auto nginx = testing::startTestNginx(root_.string());
    ASSERT_TRUE(nginx) << nginx.error().message();
    nginx_ = std::move(*nginx);
    // Read after the start, when the settings describe the test's nginx and not the machine's.
    httpPort_ = system::nginxSettings().httpPort;

    auto mariadb = testing::MariaDBServer::Start();
    ASSERT_TRUE(mariadb) << mariadb.error().message();
    mariadb_ = std::move(*mariadb);
    system::SetMySQLClient({.connectionArgs = mariadb_->clientArgs()});

    testing::useTestPHPLayout(root_.string());

    // Set once for both servers: the old account is created and later recovered under the same
    // home base, so HomeDir gives the same path before and after the loss.
    config::setHomeBase(root_.string() + "/home");
    fs::create_directories(root_.string() + "/home");
    cfg_.NginxConfigDir = nginx_->confDir();

    // A stand-in service manager first on the search path records every call.
    fs::create_directories(root_.string() + "/bin");
    // Each call adds one line with its arguments and reports success, so "stop" and "start" never
    // reach real services. The recovery test reads the first and last lines of this file.
    testing::writeText(root_.string() + "/bin/systemctl",
                       "#!/bin/sh\necho \"$@\" >> '" + root_.string() + "/systemctl.calls'\nexit 0\n");
    ::chmod((root_.string() + "/bin/systemctl").c_str(), 0755);
    ::setenv("PATH", (root_.string() + "/bin:" + previousPath_).c_str(), 1);

    // A name such as dr482913.test differs from run to run, so leftovers of an interrupted run are
    // unlikely to collide. The second account puts a "p" in front: pdr482913.test.
    std::random_device device;
    domain_ = "dr" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device)) + ".test";
  }

  void TearDown() override {
    if (!prepared_) return;
    removeSetAsideCertificateFiles();
    // An empty name means the account was never made. The result is ignored because a test that
    // failed between the loss and the recovery has already deleted the user.
    if (!user_.empty()) (void)system::DeleteLinuxUser(user_);
    if (!pausedUser_.empty()) (void)system::DeleteLinuxUser(pausedUser_);
    if (!uidHolder_.empty()) (void)testing::runUserTool("userdel", {uidHolder_});
    mariadb_.reset();
    nginx_.reset();
    ::setenv("PATH", previousPath_.c_str(), 1);
    system::SetMySQLClient(previousClient_);
    system::setNginxSettings(previousNginx_);
    system::setPHPFPMSettings(previousPHP_);
    config::setHomeBase(previousHome_);
    config::setDataDir(previousData_);
    // Both keys are forgotten after the data directory is back, so that the next use cannot pick
    // up a key remembered from the test's directory.
    backup::forgetBackupKeyForTesting();
    system::forgetSecretKeyForTesting();
  }

  // The recovery sets this machine's own certificate-store files aside (".pre-dr-<time>") before
  // it puts the snapshot's back; a later run would snapshot those copies too and stack suffix on
  // suffix until the names are too long. Only the copies this run made go.
  void removeSetAsideCertificateFiles() {
    // Matches are collected first and removed after the walk, since deleting entries under a
    // running recursive iterator gives no dependable result. A directory and the files in it may
    // both be listed; remove_all on a path already gone is not an error.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/etc/letsencrypt", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (path.find(".pre-dr-") != std::string::npos && !setAsideBefore_.contains(path)) setAsideNow_.push_back(path);
    }
    for (const std::string& path : setAsideNow_) fs::remove_all(path, ec);
  }

  // Points the panel's files at a data directory, as a start-up there would.
  static void useDataDir(const std::string& dir) {
    // Forgetting the keys is what separates the two servers within one process: otherwise the new
    // one could still hold the old backup key in memory, and the recovery would prove nothing
    // about the key file.
    fs::create_directories(dir);
    config::setDataDir(dir);
    backup::forgetBackupKeyForTesting();
    system::forgetSecretKeyForTesting();
  }

  std::string rootText(const std::string& sql) const {
    auto out = mariadb_->rootSQL(sql);
    std::string text = out ? *out : "error: " + out.error().message();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // True once the previous settings are saved; TearDown does nothing without it.
  bool prepared_ = false;
  // Declared before the server handles, so it is destroyed after them and their files outlive
  // them.
  testing::TempDir root_;
  std::string domain_;
  // Empty until the account exists, which is how TearDown knows whether there is a user to delete.
  std::string user_;
  std::string pausedUser_;
  std::string uidHolder_;  // keeps the highest user id above the accounts' while they are gone
  int httpPort_ = 0;
  std::unique_ptr<testing::NginxServer> nginx_;
  std::unique_ptr<testing::MariaDBServer> mariadb_;
  // Copies that were there before the test; they belong to the machine and are left alone.
  std::set<std::string> setAsideBefore_;
  std::vector<std::string> setAsideNow_;
  config::Config cfg_;
  system::NginxSettings previousNginx_;
  system::PHPFPMSettings previousPHP_;
  system::MySQLClient previousClient_;
  std::string previousHome_;
  std::string previousData_;
  std::string previousPath_;
};

// The inner block is the old server's lifetime. Its database and repository handles close at the
// closing brace, and the ids, passwords and recovery key declared above it are carried over for
// the new server and the checks.
TEST_F(DisasterRecoveryTest, AFreshServerComesBackWithTheOldAccountsAndTheirData) {
  const std::string oldData = root_.string() + "/old/data";
  const std::string disk = root_.string() + "/disk";
  std::string accountID;
  std::string accountPassword;
  std::string recoveryKey;
  std::string pausedID;
  uid_t oldUid = 0;
  gid_t oldGid = 0;
  const std::string adminPassword = "Old-admin-pass-91";
  const std::string cron = "*/5 * * * * echo dr-marker\n";
  {
    useDataDir(oldData);
    ASSERT_TRUE(system::SetupMariaDBAdmin());
    auto opened = database::DB::New(oldData + "/tervane.db");
    ASSERT_TRUE(opened) << opened.error().message();
    database::DB& db = **opened;
    ASSERT_TRUE(db.exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
    auto hash = auth::HashPassword(adminPassword);
    ASSERT_TRUE(hash);
    testing::addUser(db, "admin-old", "boss", "superadmin", *hash);

    const accounts::CreateAccountOutcome made = accounts::CreateAccountCommand(
        db, cfg_, {.Domain = domain_, .Username = "", .Email = "owner@example.com", .Package = "", .Docroot = ""});
    ASSERT_FALSE(made.Failure) << made.Failure->message();
    user_ = made.Username;
    accountPassword = made.Password;
    // The lookup can fail or find no row: the first value_or turns a failure into "no id", the
    // second turns that into empty text, so the assertion below catches both.
    accountID = database::AccountStore(db).FindIDByUsername(user_).value_or(std::nullopt).value_or("");
    ASSERT_FALSE(accountID.empty());

    // getpwnam returns a pointer into storage that the next lookup may overwrite, so the ids
    // needed after the recovery are copied out.
    const passwd* owner = ::getpwnam(user_.c_str());
    ASSERT_NE(owner, nullptr);
    oldUid = owner->pw_uid;
    oldGid = owner->pw_gid;
    const std::string page = system::HomeDir(user_) + "/public_html/index.html";
    // The test writes as root, so the page must be handed to the account; the later check on
    // st_uid relies on it having been the account's file.
    testing::writeText(page, "old server page");
    ASSERT_EQ(::chown(page.c_str(), owner->pw_uid, owner->pw_gid), 0);

    // Created straight in MariaDB, not through the panel, so the panel's tables know nothing of
    // this database or its user until the two rows are inserted below.
    const std::string database = user_ + "_shop";
    ASSERT_TRUE(mariadb_->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                                  ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + database +
                                  ".items VALUES (1, 'marker-dr-42');"));
    ASSERT_TRUE(system::EnsureDBUser(user_ + "_app", "Db-user-pass-77", user_));
    database::RestoreStore rows(db);
    ASSERT_TRUE(rows.InsertDatabaseIfMissing("db-1", accountID, database));
    ASSERT_TRUE(rows.InsertDBUserIfMissing("dbu-1", accountID, user_ + "_app"));
    // A failed read becomes an empty list and fails the size check. The account has exactly one
    // domain, and the DNS record is attached to it.
    const std::vector<std::string> domainIDs = rows.DomainIDsOfAccount(accountID).value_or(std::vector<std::string>{});
    ASSERT_EQ(domainIDs.size(), 1U);
    ASSERT_TRUE(rows.InsertDNS("dns-1", {.DomainID = domainIDs[0],
                                         .Type = "A",
                                         .Name = "www",
                                         .Content = "192.0.2.44",
                                         .TTL = 600,
                                         .Priority = std::nullopt}));
    ASSERT_TRUE(system::saveCrontab(user_, cron));

    // A second account, suspended when the snapshots were taken.
    const accounts::CreateAccountOutcome paused = accounts::CreateAccountCommand(
        db, cfg_, {.Domain = "p" + domain_, .Username = "", .Email = "p@example.com", .Package = "", .Docroot = ""});
    ASSERT_FALSE(paused.Failure) << paused.Failure->message();
    pausedUser_ = paused.Username;
    pausedID = database::AccountStore(db).FindIDByUsername(pausedUser_).value_or(std::nullopt).value_or("");
    // This has to come before the snapshots: the 503 answer and the expired user checked after the
    // recovery can only follow from a status the snapshots carry.
    ASSERT_TRUE(database::AccountStore(db).SetStatusIf(pausedID, "suspended", "active", database::now()));

    database::BackupDestinationRow destination;
    // The local destination points at the folder that is later passed as --local, so the recovery
    // reads the very repository written here.
    destination.ID = "dest-disk";
    destination.Name = "disk";
    destination.Kind = "local";
    destination.RemotePath = disk;
    ASSERT_TRUE(database::BackupStore(db).InsertDestination(destination));
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(db, "dest-disk", dest);
    ASSERT_TRUE(repo) << repo.error().message();
    auto account = snapshot::createAccountSnapshot(db, **repo, "dest-disk", accountID);
    ASSERT_TRUE(account) << account.error().message();
    ASSERT_TRUE(snapshot::createAccountSnapshot(db, **repo, "dest-disk", pausedID));
    auto server = snapshot::createServerSnapshot(db, **repo, "dest-disk");
    ASSERT_TRUE(server) << server.error().message();
    // Closed before the recovery opens the same folder on its own.
    snapshot::closeRepo(**repo);
    // Must be read while the data directory is still the old one. Its text form and the repository
    // folder are all that the new server receives from the old.
    auto key = backup::BackupKey();
    ASSERT_TRUE(key);
    recoveryKey = snapshot::FormatRecoveryKey(*key);
  }

  // The server is lost: the account's user, home, crontab, pools, site, database and its user go.
  ASSERT_TRUE(system::RemoveNginxConfig(domain_, cfg_.NginxConfigDir));
  ASSERT_TRUE(system::RemoveNginxConfig("p" + domain_, cfg_.NginxConfigDir));
  // Tests running beside this one make users too: while the accounts' users are gone, a user
  // made after them holds the highest id, so that a new user elsewhere cannot take theirs.
  uidHolder_ = "u" + user_;
  // useradd normally picks the id after the highest in use. With the accounts at 1001 and 1002 the
  // holder takes 1003, and a user made elsewhere gets 1004; without it, deleting 1002 would offer
  // that number again. -U does the same for the group id. The holder must therefore exist before
  // the deletion below.
  ASSERT_TRUE(testing::runUserTool("useradd", {"-M", "-U", "-s", "/usr/sbin/nologin", uidHolder_}));
  for (const std::string& gone : {user_, pausedUser_}) ASSERT_TRUE(system::DeleteLinuxUser(gone));
  ASSERT_TRUE(mariadb_->rootSQL("DROP DATABASE " + user_ + "_shop; DROP USER '" + user_ + "_app'@'localhost';"));
  // Makes the later lookups meaningful: a user found after this point was put there by the
  // recovery.
  ASSERT_EQ(::getpwnam(user_.c_str()), nullptr);

  // A freshly installed panel on the new server.
  const std::string newData = root_.string() + "/new/data";
  useDataDir(newData);
  ASSERT_TRUE(system::SetupMariaDBAdmin());
  // The result is a temporary, so the fresh database is closed again at the end of this statement
  // and no handle is open while the recovery works on the file.
  ASSERT_TRUE(database::DB::New(newData + "/tervane.db"));
  testing::writeText(root_.string() + "/recovery.key", recoveryKey + "\n");
  ::chmod((root_.string() + "/recovery.key").c_str(), 0600);

  config::Config cfg = cfg_;
  cfg.DBPath = newData + "/tervane.db";
  // Nobody is at a console to answer a question, hence --yes.
  const std::vector<std::string> args = {"--local", disk, "--key", root_.string() + "/recovery.key", "--yes"};
  ::testing::internal::CaptureStdout();
  // Runs inside this process, so the home base, MySQL client and PATH from SetUp apply to it. The
  // captured output is fetched before the status is asserted, so that a failure can show it.
  const int status = cli::cliDR(cfg, args);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("Restoring " + user_ + " from "));
  EXPECT_THAT(out,
              HasSubstr("Done. Point your domains' DNS at this server, then log in with the old panel credentials.\n"));
  const std::string calls = testing::readText(root_.string() + "/systemctl.calls");
  // The text up to the first newline is the first call. The file covers the whole test, so a
  // systemctl call made before the recovery would fail this check too.
  EXPECT_EQ(calls.substr(0, calls.find('\n')), "stop korvel");
  EXPECT_TRUE(calls.ends_with("start korvel\n")) << calls;

  // The site is served from the restored files by the restored user.
  const passwd* owner = ::getpwnam(user_.c_str());
  ASSERT_NE(owner, nullptr) << "the system user is back";
  EXPECT_EQ(owner->pw_uid, oldUid) << "the old uid was free, so the user has it again";
  EXPECT_EQ(owner->pw_gid, oldGid);
  struct stat page {};
  // Ownership is checked on the file itself: nginx could serve a world-readable page whoever owned
  // it.
  ASSERT_EQ(::stat((system::HomeDir(user_) + "/public_html/index.html").c_str(), &page), 0);
  EXPECT_EQ(page.st_uid, owner->pw_uid);
  // The .test name is in no public DNS, so the port and the host name are given separately and
  // nginx picks the site by the name.
  auto served = testing::awaitBody(httpPort_, domain_, "/index.html", "old server page");
  EXPECT_TRUE(served) << served.error().message();

  // The suspended account stays suspended: its site answers 503 and its user cannot log in.
  EXPECT_THAT(out, HasSubstr("Restoring " + pausedUser_ + " from "));
  auto refused = testing::awaitStatus(httpPort_, "p" + domain_, "/", 503);
  EXPECT_TRUE(refused) << refused.error().message();
  const spwd* shadow = ::getspnam(pausedUser_.c_str());
  ASSERT_NE(shadow, nullptr);
  // sp_expire counts days from 1 January 1970, so 1 is a date long past and the login is refused
  // whatever the password.
  EXPECT_EQ(shadow->sp_expire, 1) << "the restored user of a suspended account is expired";

  // The database, its rows and its user with the old password.
  auto rowsBack = mariadb_->loginSQL(user_ + "_app", "Db-user-pass-77", "SELECT name FROM " + user_ + "_shop.items");
  ASSERT_TRUE(rowsBack) << rowsBack.error().message();
  EXPECT_THAT(*rowsBack, HasSubstr("marker-dr-42"));

  auto crontab = system::readCrontab(user_);
  ASSERT_TRUE(crontab) << crontab.error().message();
  EXPECT_THAT(*crontab, HasSubstr("echo dr-marker"));

  // The rebuilt panel: the old credentials, the old ids, the old DNS records.
  {
    auto restored = database::DB::New(cfg.DBPath);
    ASSERT_TRUE(restored);
    // Exactly one: the record is neither lost nor inserted twice.
    EXPECT_EQ(testing::countRows(**restored, "SELECT COUNT(*) FROM dns_records WHERE content = '192.0.2.44'"), 1);
  }
  // The panel is pointed at the rebuilt database. No administrator was added on the new server, so
  // the login below can only succeed with the restored user and password hash.
  testing::PanelProcess panel(testing::PanelProcess::Options::withAdmin2FA(false, {{"TERVANE_DB_PATH", cfg.DBPath}}));
  testing::ApiClient admin(panel.port());
  ASSERT_EQ(admin.login("boss", adminPassword).status, 200);
  const testing::HttpReply listed = admin.get("/api/admin/accounts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The quotes make it a whole JSON string, so an id that merely contains this one does not match.
  EXPECT_THAT(listed.body, HasSubstr("\"" + accountID + "\""));
  EXPECT_THAT(listed.body, HasSubstr("\"" + user_ + "\""));

  // A test restore of that one account with --no-cron: its crontab lands in a root-only file and
  // is not installed.
  ASSERT_TRUE(system::saveCrontab(user_, ""));
  // The crontab was emptied just above; otherwise the one installed by the first recovery would
  // still be there and the --no-cron check could not tell the difference.
  snapshot::DROptions again;
  again.KeyFile = root_.string() + "/recovery.key";
  again.Local = disk;
  again.Accounts = {user_};
  again.AccountOnly = true;
  again.NoCron = true;
  again.Yes = true;
  again.DBPath = cfg.DBPath;
  again.NginxConfigDir = cfg.NginxConfigDir;
  again.CrontabFolder = root_.string() + "/crontabs";
  std::string printed;
  const Result<void> tested = snapshot::DisasterRecovery(again, [&](std::string_view line) {
    printed += line;
    printed += "\n";
  });
  ASSERT_TRUE(tested) << tested.error().message() << "\n" << printed;
  // Compared in full, unlike the installed crontab above, where only the marker was looked for.
  EXPECT_EQ(testing::readText(root_.string() + "/crontabs/" + user_), cron);
  struct stat kept {};
  ASSERT_EQ(::stat((root_.string() + "/crontabs/" + user_).c_str(), &kept), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, so 0100600 becomes
  // 0600.
  EXPECT_EQ(kept.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((root_.string() + "/crontabs").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0700U);
  // A crontab that cannot be read counts as not installed, because the replacement text does not
  // contain the marker.
  EXPECT_THAT(system::readCrontab(user_).value_or("unreadable"), Not(HasSubstr("dr-marker")));
  testing::ApiClient client(panel.port());
  EXPECT_EQ(client.login(user_, accountPassword).status, 200);

  // The account's home on a disk with nothing beyond the reserve: refused before anything is written.
  const passwd* holder = ::getpwnam(user_.c_str());
  ASSERT_NE(holder, nullptr);
  // The disk is exactly as large as the reserve and is mounted over the account's home. Free space
  // cannot exceed its size, so 1.0 GiB less the 1.0 GiB reserve leaves 0 bytes for files. The
  // mount point is given the account's ids, as its real home has.
  auto small =
      testing::SmallDisk::MountOn(system::HomeDir(user_), backup::kDiskReserveBytes, holder->pw_uid, holder->pw_gid);
  ASSERT_TRUE(small) << small.error().message();
  // Emptied so that the checks below see only this run's messages.
  printed.clear();
  const Result<void> full = snapshot::DisasterRecovery(again, [&](std::string_view line) {
    printed += line;
    printed += "\n";
  });
  ASSERT_FALSE(full) << printed;
  EXPECT_THAT(printed, HasSubstr("the recovery of the account's files needs "));
  EXPECT_THAT(printed, HasSubstr("but only 0 bytes are available (the free disk space less the 1.0 GiB"));
  EXPECT_TRUE(fs::is_empty((*small)->path())) << "nothing of the account was written";
}

// Recovering from an SFTP server: its key is trusted when root's known_hosts holds it (plain or
// hashed) or the person at the console confirms the fingerprint; under --yes an unknown key is
// refused, and a key other than the listed one always is.
class DisasterRecoverySftpTest : public ::testing::Test {
 protected:
  // Steps build on each other: the user, its password, a repository written as root, its handover
  // to the user, and last the SSH server that lets the user in by key.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    system::setDevModeForTesting(false);
    std::random_device device;
    user_ = "kdr" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    base_ = testing::TempDir("korvel-drsftp-");
    ::chmod(base_.path().c_str(), 0755);
    home_ = base_.path() / "home";
    // -M leaves the home uncreated; the folder comes into being with the repository below.
    auto added = testing::runUserTool("useradd", {"-M", "-U", "-d", home_.string(), "-s", "/bin/sh", user_});
    ASSERT_TRUE(added) << added.error().message();
    // Set only after useradd succeeded. If the name was already taken, TearDown must not delete
    // somebody else's user.
    userMade_ = true;
    system::Command chpasswd;
    chpasswd.program = "chpasswd";
    // useradd leaves the password locked, and sshd may refuse even key logins to a locked account.
    // chpasswd reads "name:password" from its input, which keeps the password off the command
    // line.
    chpasswd.stdinData = user_ + ":Dr-sftp-pass-5T\n";
    chpasswd.timeout = std::chrono::seconds(30);
    ASSERT_TRUE(system::runProcess(chpasswd).ok());

    // The repository of an old server, in the folder the SFTP user sees.
    std::array<unsigned char, 32> key{};
    // A fixed, repeatable key: the bytes run from 3 (i = 0) to 7 * 31 + 3 = 220 (i = 31), so they
    // all fit a byte and none repeats.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i + 3);
    {
      auto store = snapshot::NewLocalStore((home_ / "dest").string());
      ASSERT_TRUE(store);
      // Shared so that the test keeps its own handle for Close after passing the store to the
      // repository.
      std::shared_ptr<snapshot::Store> shared(std::move(*store));
      auto repo = snapshot::OpenRepo(shared, key, "old-server", "old.example", true);
      ASSERT_TRUE(repo) << repo.error().message();
      (void)shared->Close();
    }
    // Has to follow the writing of the repository: files made by root afterwards would stay
    // root's.
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", user_ + ":" + user_, home_.string()}));
    testing::writeText(base_.path() / "recovery.key", snapshot::FormatRecoveryKey(key) + "\n");

    auto started = testing::SshdServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
    ASSERT_TRUE(sshd_->authorize(user_));
  }
  void TearDown() override {
    // The server goes first, since userdel refuses a user who still has running processes.
    sshd_.reset();
    if (userMade_) (void)testing::runUserTool("userdel", {user_});
  }

  // Strips the line end so that the key can be placed in a known_hosts line. For blank text
  // find_last_not_of gives npos, npos + 1 wraps to 0, and the result is empty.
  static std::string drSftpKeyLine(const fs::path& pub) {
    std::string line = testing::readText(pub);
    return line.substr(0, line.find_last_not_of(" \n") + 1);
  }

  std::string user_;
  testing::TempDir base_;
  fs::path home_;
  bool userMade_ = false;
  std::unique_ptr<testing::SshdServer> sshd_;
};

// Each case writes its own known_hosts, asks for a listing and checks three things: the outcome,
// whether the server's log shows a login, and whether the question was asked.
TEST_F(DisasterRecoverySftpTest, TheServerKeyIsTrustedOnlyWhenListedOrConfirmed) {
  system::Command lister;
  lister.program = "ssh-keygen";
  lister.args = {"-l", "-E", "sha256", "-f", (sshd_->dir() / "host_key.pub").string()};
  lister.separateStdout = true;
  lister.timeout = std::chrono::seconds(30);
  const system::ProcessResult listed = system::runProcess(lister);
  ASSERT_TRUE(listed.ok()) << listed.output;
  const std::size_t at = listed.stdoutText.find("SHA256:");
  ASSERT_NE(at, std::string::npos);
  // From "256 SHA256:Ab3 host (ED25519)" this takes SHA256:Ab3: it starts at position 4, the next
  // space is at 14, so 10 characters are copied.
  const std::string fingerprint = listed.stdoutText.substr(at, listed.stdoutText.find(' ', at) - at);

  const std::string hostPort = "[127.0.0.1]:" + std::to_string(sshd_->port());
  const std::string hostKey = drSftpKeyLine(sshd_->dir() / "host_key.pub");
  // The client's public key serves as a well-formed key that is certainly not the host's.
  const std::string otherKey = drSftpKeyLine(sshd_->clientKey().string() + ".pub");
  // Where no question is due, answer is set against the expected outcome: "listed" would decline
  // and the refused cases would agree, so a question asked by mistake cannot pass unnoticed.
  struct DrSftpCase {
    std::string name;
    std::string knownHosts;
    bool hashed;
    bool yes;
    bool answer;
    bool asked;
    std::string error;  // empty: the listing succeeds
  };
  const std::vector<DrSftpCase> cases = {
      {"listed", hostPort + " " + hostKey + "\n", false, true, false, false, ""},
      {"listed hashed", hostPort + " " + hostKey + "\n", true, true, false, false, ""},
      {"unknown under --yes", "", false, true, true, false, "is not in"},
      {"unknown and confirmed", "", false, false, true, true, ""},
      {"unknown and declined", "", false, false, false, true, "was not confirmed"},
      {"listed with another key", hostPort + " " + otherKey + "\n", false, false, true, false, "differs"},
      {"listed for port 22 only", "127.0.0.1 " + hostKey + "\n", false, true, true, false, "is not in"},
  };
  for (const DrSftpCase& c : cases) {
    const fs::path knownHosts = base_.path() / "known_hosts";
    // Rewritten for every case, so nothing accepted or hashed in one case carries over to the
    // next.
    testing::writeText(knownHosts, c.knownHosts);
    if (c.hashed) {
      system::Command hash;
      hash.program = "ssh-keygen";
      // -H replaces the host names in the file with salted hashes, so the entry can no longer be
      // found by searching for the address as text.
      hash.args = {"-H", "-f", knownHosts.string()};
      hash.timeout = std::chrono::seconds(30);
      ASSERT_TRUE(system::runProcess(hash).ok()) << c.name;
    }
    std::vector<std::string> questions;
    snapshot::DROptions options;
    options.KeyFile = (base_.path() / "recovery.key").string();
    options.Host = "127.0.0.1";
    options.Port = sshd_->port();
    options.User = user_;
    options.SSHKeyFile = sshd_->clientKey().string();
    options.Path = (home_ / "dest").string();
    // Only lists the repository, so seven runs need not restore anything on this machine.
    options.List = true;
    options.Yes = c.yes;
    options.KnownHostsFile = knownHosts.string();
    // Stands for the person at the console: keeps the question for the checks and gives the case's
    // answer.
    options.Confirm = [&](std::string_view question) {
      questions.emplace_back(question);
      return c.answer;
    };
    // Counts successful key logins in the server's whole log. The log grows over all cases, so
    // only the difference from the count taken before a run says anything about that run.
    const auto logins = [&] {
      const std::string log = sshd_->log();
      std::size_t count = 0;
      for (std::size_t seen = log.find("Accepted publickey"); seen != std::string::npos;
           seen = log.find("Accepted publickey", seen + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t loginsBefore = logins();
    std::string printed;
    const Result<void> done = snapshot::DisasterRecovery(options, [&](std::string_view line) {
      printed += line;
      printed += "\n";
    });
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().message();
      // The name given to the repository in SetUp, so the listing really came from its contents.
      EXPECT_THAT(printed, HasSubstr("Server old-server:")) << c.name;
      EXPECT_GT(logins(), loginsBefore) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_THAT(done.error().message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(printed, "") << c.name;
      // The refusal has to come before authentication: an unchanged count shows that no login with
      // the key succeeded.
      EXPECT_EQ(logins(), loginsBefore) << c.name << ": no credential went to an untrusted server";
    }
    // An assertion, not an expectation, because questions[0] is read next and must exist.
    ASSERT_EQ(questions.size(), c.asked ? 1U : 0U) << c.name;
    if (c.asked) {
      // The question must show the fingerprint as ssh-keygen prints it, or the person could not
      // compare the two.
      EXPECT_THAT(questions[0], HasSubstr(fingerprint)) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel
