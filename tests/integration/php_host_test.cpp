// php.ini and the PHP version installer on a host tree of the test's own: a php.ini save that
// PHP or the restart refuses puts the old text back and says so; the installer records its
// outcome and output in the version's row for every way it can end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/db.h"
#include "database/domain_store.h"
#include "database/php_install_store.h"
#include "handlers/php.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/php_host.h"
#include "system/phpfpm.h"
#include "system/service_manager.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A Debian-shaped PHP 8.2 under a temporary host root, checked by the real php-fpm8.2.
class PhpHostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-phphost-");
    system::setDevModeForTesting(false);
    // Saved before anything is changed, so that TearDown can put back what the process started
    // with.
    previousFpm_ = system::phpFPMSettings();
    previousInstaller_ = system::phpInstallerSettings();
    system::PHPFPMSettings s = previousFpm_;
    s.hostRoot = (dir_.path() / "host").string();
    // These paths are written as on a real host; hostRoot is what places them inside the temporary
    // directory, as the folders made below show.
    s.host = {"/etc/php/8.2/fpm/pool.d", "/run/php", "php8.2-fpm", "php-fpm8.2"};
    // With sh -c, the first argument after the script becomes $0. The service name appended to
    // this command is thus what gets recorded, one line per restart.
    s.reloadCommand = {"/bin/sh", "-c", "echo \"$0\" >> " + (dir_.path() / "restarts").string()};
    system::setPHPFPMSettings(s);
    fs::create_directories(dir_.path() / "host" / "etc" / "php" / "8.2" / "fpm" / "pool.d");
    ini_ = dir_.path() / "host" / "etc" / "php" / "8.2" / "fpm" / "php.ini";
    testing::writeText(ini_, "memory_limit = 128M\n");
    auto db = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    system::setServiceManagerSettings({});
    system::setPHPFPMSettings(previousFpm_);
    system::setPHPInstallerSettings(previousInstaller_);
    system::decideHostForm();
    db_.reset();
  }

  // Declared before db_ and so destroyed after it: panel.db lives in this directory.
  testing::TempDir dir_;
  fs::path ini_;
  system::PHPFPMSettings previousFpm_;
  system::PHPInstallerSettings previousInstaller_;
  std::unique_ptr<database::DB> db_;
};

struct PhpHostIniCase {
  const char* what;
  std::string text;
  std::vector<std::string> restart;  // empty: the fixture's recorder
  bool saved;
  // Part of the expected message, looked at only when the save fails.
  std::string error;
};

TEST_F(PhpHostTree, PhpIniSaveIsCheckedAndRestartedOrPutBack) {
  EXPECT_EQ(system::PHPIniPath(), ini_.string());
  // The rows share one php.ini and build on each other: a refused save must leave the text of the
  // last good row, 256M here, not the 128M of SetUp.
  const std::vector<PhpHostIniCase> cases = {
      {"a good file", "memory_limit = 256M\n", {}, true, ""},
      {"a syntax error PHP only warns about",
       "memory_limit = 256M\nbroken = \"unterminated\n",
       {},
       false,
       "PHP refused the new php.ini, the previous one was put back: PHP:  syntax error"},
      {"a restart that fails",
       "memory_limit = 64M\n",
       {"/bin/sh", "-c", "echo no such unit; exit 5"},
       false,
       "restarting php8.2-fpm failed, the previous php.ini was put back: no such unit"},
  };
  std::string current = testing::readText(ini_);
  for (const PhpHostIniCase& c : cases) {
    system::PHPFPMSettings s = system::phpFPMSettings();
    // A replaced command stays in the process-wide settings for later rows, so a row with its own
    // restart belongs at the end.
    if (!c.restart.empty()) s.reloadCommand = c.restart;
    system::setPHPFPMSettings(s);
    Result<void> saved = system::SavePHPIni(c.text);
    EXPECT_EQ(saved.has_value(), c.saved) << c.what;
    if (!saved) {
      EXPECT_THAT(saved.error().message(), HasSubstr(c.error)) << c.what;
    }
    // Moves on only after a successful save; otherwise the file is compared with the text it had
    // before the attempt.
    if (saved) current = c.text;
    EXPECT_EQ(testing::readText(ini_), current) << c.what;
    // Checked on every row, since both saving and putting back must leave the file readable by
    // everyone and writable by its owner only.
    EXPECT_EQ(fs::status(ini_).permissions() & fs::perms::mask, fs::perms(0644)) << c.what;
    auto read = system::ReadPHPIni();
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(*read, current) << c.what;
  }
  // One line for three saves: the syntax error is refused before any restart, and the last row
  // runs its own command instead of the recorder.
  EXPECT_EQ(testing::readText(dir_.path() / "restarts"), "php8.2-fpm\n") << "restarted for the good file only";
}

struct PhpHostInstallCase {
  const char* what;
  std::string version;
  std::vector<std::string> command;  // empty: the default (dnf), absent on this host
  std::string status;
  std::string log;  // a part of log_error ("" for an empty one)
};

TEST_F(PhpHostTree, InstallerRecordsEveryEndInTheVersionsRow) {
  const std::string remi = (dir_.path() / "host" / "etc" / "opt" / "remi").string();
  // In a command {v} stands for the version without its dot, so 8.3 gives php83 and 7.4 gives
  // php74. The rows cover a failing command whose error output is kept, a command that exits with
  // 0 but creates nothing, and one that makes the folder an installed version is recognised by.
  std::vector<PhpHostInstallCase> cases = {
      {"packages not found",
       "8.3",
       {"/bin/sh", "-c", "echo E: Unable to locate package php{v}-fpm >&2; exit 100"},
       "failed",
       "E: Unable to locate package php83-fpm"},
      {"installer ends well but nothing appeared",
       "8.0",
       {"/bin/true"},
       "failed",
       "The installer finished, but PHP 8.0's PHP-FPM was not found"},
      {"installed", "7.4", {"/bin/sh", "-c", "mkdir -p " + remi + "/php{v}/php-fpm.d"}, "installed", ""},
  };
  // Added only where dnf is missing. With dnf present, the empty command would start a real
  // package installation on the machine running the test.
  if (::access("/usr/bin/dnf", X_OK) != 0) {
    cases.push_back(
        {"no package manager for the Remi packages", "8.4", {}, "failed", "cannot be installed on this host"});
  }
  // Enabling the installed version at boot goes to a stand-in.
  system::setServiceManagerSettings({.systemd = false, .updateRcd = "true"});
  handlers::PHPManagerHandler manager(*db_);
  database::PHPInstallStore store(*db_);
  for (const PhpHostInstallCase& c : cases) {
    system::setPHPInstallerSettings({.command = c.command});
    ASSERT_TRUE(store.ClaimInstall(c.version, database::now()));
    // Runs to its end before returning, so the row can be read at once.
    manager.runRemiPHPInstaller(c.version);
    auto row = store.Find(c.version);
    // Two checks: the query succeeded, and it found a row.
    ASSERT_TRUE(row && *row) << c.what;
    EXPECT_EQ((*row)->Status, c.status) << c.what;
    if (c.log.empty()) {
      EXPECT_EQ((*row)->LogError, "") << c.what;
    } else {
      EXPECT_THAT((*row)->LogError, HasSubstr(c.log)) << c.what;
    }
    // A failed version may be tried again; an installed one may not.
    auto again = store.ClaimInstall(c.version, database::now());
    // The outer value says the query worked. The inner one is filled when the claim is refused and
    // empty when it is granted.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->has_value(), c.status == "installed") << c.what;
  }
  // Found by the folder the install command made under the host root; 8.2 counts because SetUp
  // created its Debian folders.
  EXPECT_TRUE(system::checkPHPSystemInstalled("7.4"));
  EXPECT_TRUE(system::checkPHPSystemInstalled("8.2")) << "the host's own Debian PHP";

  // A claim whose installer never ran to its end (the process stopped) is released at the next
  // start; finished rows stay as they are.
  ASSERT_TRUE(store.ClaimInstall("8.1", database::now()));
  // At this point 8.1 is claimed and no installer has run for it, which is the state a stopped
  // process leaves behind.
  handlers::MarkInterruptedPHPInstalls(*db_);
  auto interrupted = store.Find("8.1");
  ASSERT_TRUE(interrupted && *interrupted);
  EXPECT_EQ((*interrupted)->Status, "failed");
  EXPECT_THAT((*interrupted)->LogError, HasSubstr("stopped before the installation finished"));
  auto retried = store.ClaimInstall("8.1", database::now());
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->has_value()) << "the version can be installed again";
  auto kept = store.Find("7.4");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Status, "installed");
  EXPECT_FALSE(system::checkPHPSystemInstalled("8.3"));
}

// A version installed after sites chose it: its service starts at boot, and every account with a
// site on it gets its pool there, so those sites answer without being switched again.
TEST_F(PhpHostTree, AnInstalledVersionStartsAtBootAndServesTheSitesThatChoseIt) {
  const fs::path calls = dir_.path() / "service-calls";
  const fs::path tool = dir_.path() / "update-rc.d";
  // Stands in for update-rc.d and writes its arguments on one line per call, so both the wording
  // and the number of calls can be checked.
  testing::writeText(tool, "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\n");
  fs::permissions(tool, fs::perms(0755));
  system::ServiceManagerSettings manager;
  manager.systemd = false;
  manager.updateRcd = tool.string();
  system::setServiceManagerSettings(manager);
  system::PHPFPMSettings s = system::phpFPMSettings();
  // Only an empty folder stands for PHP 7.4 here: there is no binary to test a pool with and no
  // service to open a socket, so the check always passes and the wait is zero.
  s.testCommand = {"true"};
  s.socketWait = std::chrono::milliseconds::zero();
  system::setPHPFPMSettings(s);

  ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
  database::DomainStore domains(*db_);
  // alice and carol chose 7.4 before it exists on the host; bob stays on the default and is the
  // one who must not be touched.
  const std::vector<std::pair<std::string, std::string>> sites = {
      {"alice", "7.4"}, {"bob", "default"}, {"carol", "7.4"}};
  for (const auto& [user, version] : sites) {
    ASSERT_TRUE(db_->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES (?, ?, 'e', ?, 'p')",
                          "id-" + user, user, user + ".test"));
    ASSERT_TRUE(domains.Insert(
        {"d-" + user, "id-" + user, user + ".test", "primary", "/home/" + user + "/x", database::now()}));
    ASSERT_TRUE(domains.SetPHPVersion("d-" + user, version, database::now()));
  }
  const std::string remi = (dir_.path() / "host" / "etc" / "opt" / "remi").string();
  system::setPHPInstallerSettings({.command = {"/bin/sh", "-c", "mkdir -p " + remi + "/php{v}/php-fpm.d"}});
  database::PHPInstallStore store(*db_);
  // The claim creates the row in which the installer records its outcome, so it has to come before
  // the run.
  ASSERT_TRUE(store.ClaimInstall("7.4", database::now()));
  handlers::PHPManagerHandler(*db_).runRemiPHPInstaller("7.4");
  system::setServiceManagerSettings({});

  auto row = store.Find("7.4");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Status, "installed") << (*row)->LogError;
  // An exact match: one call, with the Remi service name built from php74, and nothing for other
  // versions.
  EXPECT_EQ(testing::readText(calls), "php74-php-fpm defaults\n");
  const fs::path pools = fs::path(remi) / "php74" / "php-fpm.d";
  EXPECT_TRUE(fs::exists(pools / "korvel-alice.conf"));
  EXPECT_TRUE(fs::exists(pools / "korvel-carol.conf"));
  EXPECT_FALSE(fs::exists(pools / "korvel-bob.conf"));
  // The pool belongs to the chosen version alone; alice must not get a second one under the host's
  // default PHP 8.2.
  EXPECT_FALSE(fs::exists(dir_.path() / "host" / "etc" / "php" / "8.2" / "fpm" / "pool.d" / "korvel-alice.conf"));
}

}  // namespace
}  // namespace korvel
