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
#include <random>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/accounts.h"
#include "support/mariadb_server.h"
#include "support/nginx_server.h"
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

constexpr const char* kLifecyclePassword = "lifecycle-pass-123";

std::string lifecycleName() {
  std::random_device device;
  return "kl" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

std::string lifecycleTempDir(mode_t mode) {
  std::string pattern = (fs::temp_directory_path() / "korvel-life-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  ::chmod(pattern.c_str(), mode);
  return pattern;
}

class AccountLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "accounts are made on the host as root";
    system::setDevModeForTesting(false);
    previousNginx_ = system::nginxSettings();
    previousPHP_ = system::phpFPMSettings();
    previousHome_ = config::homeBase();
    previousData_ = config::dataDir();
    root_ = lifecycleTempDir(0755);
    ASSERT_FALSE(root_.empty());
    prepared_ = true;

    auto nginx = testing::NginxServer::Create();
    ASSERT_TRUE(nginx) << nginx.error().message();
    nginx_ = std::move(*nginx);
    system::NginxSettings ns = nginx_->settings();
    ns.httpPort = static_cast<int>(testing::freePort());
    ns.httpsPort = static_cast<int>(testing::freePort());
    ns.siteLogBase = root_ + "/logs";
    ns.logRotateFile = root_ + "/logrotate-sites";
    ns.certStoreDir = root_ + "/letsencrypt";
    system::setNginxSettings(ns);
    ASSERT_TRUE(nginx_->start());

    auto mariadb = testing::MariaDBServer::Start();
    ASSERT_TRUE(mariadb) << mariadb.error().message();
    mariadb_ = std::move(*mariadb);
    previousClient_ = system::mysqlClient();
    system::SetMySQLClient({.connectionArgs = mariadb_->clientArgs()});

    // The host's own PHP in Debian's layout below the temporary root.
    system::PHPFPMSettings php;
    php.hostRoot = root_;
    php.host = {
        .poolDir = "/etc/php/8.2/fpm/pool.d", .socketDir = "/run/php", .service = "php8.2-fpm", .binary = "php-fpm8.2"};
    fs::create_directories(root_ + php.host.poolDir);
    fs::create_directories(root_ + php.host.socketDir);
    // The pool the PHP packages ship, so the service keeps one while the account's is away.
    std::ofstream(root_ + php.host.poolDir + "/www.conf")
        << "[www]\nuser = www-data\ngroup = www-data\nlisten = " << root_ << "/run/php/www.sock\npm = ondemand\n"
        << "pm.max_children = 1\n";
    fpmConf_ = root_ + "/php-fpm.conf";
    std::ofstream(fpmConf_) << "[global]\npid = " << root_ << "/php-fpm.pid\nerror_log = " << root_
                            << "/php-fpm.log\ninclude = " << root_ << php.host.poolDir << "/*.conf\n";
    php.webServerUser = "www-data";
    php.testCommand = {"php-fpm8.2", "-t", "-y", fpmConf_};
    php.reloadCommand = {"true"};
    system::setPHPFPMSettings(php);

    config::setHomeBase(root_ + "/home");
    fs::create_directories(root_ + "/home");
    config::setDataDir(root_ + "/data");
    fs::create_directories(root_ + "/data");
    auto db = database::DB::New(root_ + "/data/panel.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
    cfg_.NginxConfigDir = nginx_->confDir();
    name_ = lifecycleName();
    domain_ = name_ + ".test";
  }

  void TearDown() override {
    if (!prepared_) return;
    if (!name_.empty()) (void)system::DeleteLinuxUser(name_);
    if (mariadb_) (void)system::DropDBUser(name_);
    db_.reset();
    mariadb_.reset();
    nginx_.reset();
    system::SetMySQLClient(previousClient_);
    system::setNginxSettings(previousNginx_);
    system::setPHPFPMSettings(previousPHP_);
    config::setHomeBase(previousHome_);
    config::setDataDir(previousData_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string poolFile() const { return root_ + "/etc/php/8.2/fpm/pool.d/korvel-" + name_ + ".conf"; }
  bool dbLogin() const { return mariadb_->loginSQL(name_, kLifecyclePassword, "SELECT 1;").has_value(); }
  std::string rootCount(const std::string& sql) const {
    auto out = mariadb_->rootSQL(sql);
    std::string text = out ? *out : "error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  bool crontabSpooled() const {
    struct stat info {};
    return ::lstat(("/var/spool/cron/crontabs/" + name_).c_str(), &info) == 0;
  }

  bool prepared_ = false;
  std::string root_;
  std::string fpmConf_;
  std::string name_;
  std::string domain_;
  std::unique_ptr<testing::NginxServer> nginx_;
  std::unique_ptr<testing::MariaDBServer> mariadb_;
  std::unique_ptr<database::DB> db_;
  config::Config cfg_;
  system::NginxSettings previousNginx_;
  system::PHPFPMSettings previousPHP_;
  system::MySQLClient previousClient_;
  std::string previousHome_;
  std::string previousData_;
};

TEST_F(AccountLifecycle, ProvisionSuspendResumeDelete) {
  auto id = handlers::provisionAccount(*db_, cfg_, name_, "o@" + domain_, domain_, kLifecyclePassword, "p1");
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

  handlers::AccountHandler accounts(*db_, cfg_);
  auto suspended = accounts.setSuspended(*id, true);
  ASSERT_TRUE(suspended && *suspended);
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

}  // namespace
}  // namespace korvel
