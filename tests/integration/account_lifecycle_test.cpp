// One hosting account through its whole life on the real host services, as root: provisioning
// makes the system user, the PHP-FPM pool, the nginx site and the MariaDB user; suspension
// switches them off; deletion leaves nothing of the account behind.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/accounts.h"
#include "support/host_account.h"
#include "support/spawned_process.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AccountLifecycle : public testing::HostAccountTest {
 protected:
  AccountLifecycle() : HostAccountTest({.namePrefix = "kl", .sites = true}) {}

  void SetUp() override {
    HostAccountTest::SetUp();
    if (!ready()) return;
    // The pool the PHP packages ship, so the service keeps one while the account's is away, and
    // the pools checked by the host's own php-fpm.
    system::PHPFPMSettings php = system::phpFPMSettings();
    std::ofstream(root_ + php.host.poolDir + "/www.conf")
        << "[www]\nuser = www-data\ngroup = www-data\nlisten = " << root_ << "/run/php/www.sock\npm = ondemand\n"
        << "pm.max_children = 1\n";
    fpmConf_ = root_ + "/php-fpm.conf";
    std::ofstream(fpmConf_) << "[global]\npid = " << root_ << "/php-fpm.pid\nerror_log = " << root_
                            << "/php-fpm.log\ninclude = " << root_ << php.host.poolDir << "/*.conf\n";
    php.testCommand = {"php-fpm8.2", "-t", "-y", fpmConf_};
    system::setPHPFPMSettings(php);
  }

  std::string poolFile() const { return root_ + "/etc/php/8.2/fpm/pool.d/korvel-" + name_ + ".conf"; }
  bool dbLogin() const { return mariadb_->loginSQL(name_, kHostPassword, "SELECT 1;").has_value(); }
  std::string rootCount(const std::string& sql) const { return sqlText(sql); }
  bool crontabSpooled() const {
    struct stat info {};
    return ::lstat(("/var/spool/cron/crontabs/" + name_).c_str(), &info) == 0;
  }

  std::string fpmConf_;
};

TEST_F(AccountLifecycle, ProvisionSuspendResumeDelete) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();

  // The user owns a home that only it and the web server reach.
  passwd* user = ::getpwnam(name_.c_str());
  ASSERT_NE(user, nullptr);
  group* web = ::getgrnam("www-data");
  ASSERT_NE(web, nullptr);
  struct stat home {};
  ASSERT_EQ(::stat((root_ + "/home/" + name_).c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, user->pw_uid);
  EXPECT_EQ(home.st_gid, web->gr_gid);
  EXPECT_EQ(home.st_mode & 07777, 0750U);
  struct stat site {};
  ASSERT_EQ(::stat((root_ + "/home/" + name_ + "/public_html").c_str(), &site), 0);
  EXPECT_EQ(site.st_uid, user->pw_uid);

  // Pool, site file and database user are what their services accept.
  EXPECT_THAT(testing::readText(poolFile()), HasSubstr("user = " + name_ + "\n"));
  auto fpmTest = testing::runTool("php-fpm8.2", {"-t", "-y", fpmConf_});
  EXPECT_TRUE(fpmTest) << fpmTest.error().message();
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  auto nginxTest = nginx_->test();
  EXPECT_TRUE(nginxTest) << nginxTest.error().message();
  EXPECT_TRUE(dbLogin());
  ASSERT_TRUE(system::saveCrontab(name_, "0 3 * * * /usr/bin/true"));
  ASSERT_TRUE(crontabSpooled());

  // A process the account left running on its own, outside any group or session of the panel.
  ASSERT_TRUE(testing::runTool("runuser", {"-u", name_, "--", "setsid", "-f", "sleep", "419"}));
  ASSERT_THAT(testing::commandLinesOf(uid()), ::testing::Contains(HasSubstr("sleep 419")));

  handlers::AccountHandler accounts(*db_, cfg_);
  auto suspended = accounts.setSuspended(*id, true);
  ASSERT_TRUE(suspended && *suspended);
  EXPECT_THAT(testing::commandLinesOf(uid()), ::testing::IsEmpty()) << "suspension ends the account's processes";
  EXPECT_FALSE(dbLogin()) << "the database user is locked";
  spwd* shadow = ::getspnam(name_.c_str());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->sp_expire, 1) << "no log-in of any kind while suspended";
  EXPECT_FALSE(crontabSpooled());
  EXPECT_FALSE(fs::exists(poolFile()));
  EXPECT_THAT(testing::readText(cfg_.NginxConfigDir + "/" + domain_ + ".conf"), HasSubstr("503"));
  EXPECT_TRUE(nginx_->test());

  auto resumed = accounts.setSuspended(*id, false);
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_TRUE(dbLogin());
  EXPECT_TRUE(crontabSpooled());
  EXPECT_TRUE(fs::exists(poolFile()));
  EXPECT_THAT(testing::readText(cfg_.NginxConfigDir + "/" + domain_ + ".conf"), ::testing::Not(HasSubstr("503")));

  auto warnings = accounts.deleteAccount(*id);
  ASSERT_TRUE(warnings) << warnings.error().message();
  EXPECT_TRUE(warnings->empty()) << ::testing::PrintToString(*warnings);
  EXPECT_EQ(::getpwnam(name_.c_str()), nullptr);
  EXPECT_EQ(::getgrnam(name_.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(root_ + "/home/" + name_));
  EXPECT_FALSE(fs::exists(poolFile()));
  EXPECT_FALSE(crontabSpooled());
  EXPECT_FALSE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  EXPECT_EQ(rootCount("SELECT COUNT(*) FROM mysql.user WHERE User = '" + name_ + "';"), "0");
  auto left = db_->queryRow("SELECT COUNT(*) AS n FROM accounts");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->int64("n"), 0);
}

// A deletion reads what the panel database holds about the account before it removes anything:
// when a read fails, the account stays whole, since names read from a failed listing could be
// another account's.
TEST_F(AccountLifecycle, ADeletionWhoseReadsFailRemovesNothing) {
  if (!ready()) return;
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(db_->exec("ALTER TABLE database_users RENAME COLUMN username TO username_gone"));
  handlers::AccountHandler accounts(*db_, cfg_);
  auto warnings = accounts.deleteAccount(*id);
  ASSERT_FALSE(warnings) << "deleted with " << warnings->size() << " warning(s)";
  EXPECT_EQ(warnings.error().kind(), ErrorKind::Internal);
  EXPECT_NE(::getpwnam(name_.c_str()), nullptr);
  EXPECT_TRUE(fs::exists(root_ + "/home/" + name_));
  EXPECT_TRUE(fs::exists(poolFile()));
  EXPECT_TRUE(system::VhostExists(domain_, cfg_.NginxConfigDir));
  EXPECT_TRUE(dbLogin());
  ASSERT_TRUE(db_->exec("ALTER TABLE database_users RENAME COLUMN username_gone TO username"));
  auto deleted = accounts.deleteAccount(*id);
  ASSERT_TRUE(deleted) << deleted.error().message();
}

}  // namespace
}  // namespace korvel
