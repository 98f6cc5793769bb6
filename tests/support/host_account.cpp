/*
 * Gives a test a hosting account on the real host while the panel's settings point at a temporary
 * root. SetUp saves the process-wide settings for nginx, PHP-FPM, the MySQL client, the home base
 * and the data folder, then replaces them; the test makes its account with provision() or
 * addSystemUser(), and TearDown removes it and puts the settings back. As these settings are
 * global, two such fixtures can't be active at once in one process. The MariaDB server outlives
 * the single test, so the account's database user has to be dropped explicitly.
 */
#include "support/host_account.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "accounts/provision.h"
#include "backup/archive.h"
#include "config/paths.h"
#include "database/backup_store.h"
#include "support/http_client.h"
#include "support/panel_db.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/safety.h"

namespace korvel::testing {

namespace fs = std::filesystem;

Result<MariaDBServer*> sharedMariaDB() {
  // Started once; the process's exit runs the destructor, which stops the server by its id.
  static Result<std::unique_ptr<MariaDBServer>> server = MariaDBServer::Start();
  // A failed start is kept as well: later calls return the same error and don't try again.
  if (!server) return std::unexpected(server.error());
  return server->get();
}

// The folders in php.host stay absolute, as on a real host, and root is put in front: "/tmp/x"
// gives "/tmp/x/etc/php/8.2/fpm/pool.d". Root must therefore have no trailing slash of its own to
// rely on; the paths bring theirs.
void useTestPHPLayout(const std::string& root) {
  system::PHPFPMSettings php;
  php.hostRoot = root;
  php.host = {
      .poolDir = "/etc/php/8.2/fpm/pool.d", .socketDir = "/run/php", .service = "php8.2-fpm", .binary = "php-fpm8.2"};
  fs::create_directories(root + php.host.poolDir);
  fs::create_directories(root + php.host.socketDir);
  php.webServerUser = "www-data";
  php.testCommand = {"true"};
  php.reloadCommand = {"true"};
  // No PHP-FPM runs behind the stand-in reload: no socket to wait for.
  php.socketWait = std::chrono::milliseconds::zero();
  system::setPHPFPMSettings(php);
}

Result<std::unique_ptr<NginxServer>> startTestNginx(const std::string& root) {
  std::unique_ptr<NginxServer> nginx = TRY(NginxServer::Create());
  // Starts from the server's own settings, so what isn't changed below still fits it. The panel's
  // settings are replaced before the start and stay replaced when it fails.
  system::NginxSettings ns = nginx->settings();
  ns.httpPort = static_cast<int>(freePort());
  ns.httpsPort = static_cast<int>(freePort());
  ns.siteLogBase = root + "/logs";
  ns.logRotateFile = root + "/logrotate-sites";
  ns.certStoreDir = root + "/letsencrypt";
  system::setNginxSettings(ns);
  TRY_VOID(nginx->start());
  return nginx;
}

void HostAccountTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made on the host as root";
  auto mariadb = sharedMariaDB();
  ASSERT_TRUE(mariadb) << mariadb.error().message();
  mariadb_ = *mariadb;

  system::setDevModeForTesting(false);
  // Saved before anything is replaced. prepared_ is set only after these copies exist, and from
  // then on TearDown restores them even if a later step of SetUp fails.
  previousNginx_ = system::nginxSettings();
  previousPHP_ = system::phpFPMSettings();
  previousHome_ = config::homeBase();
  previousData_ = config::dataDir();
  previousClient_ = system::mysqlClient();
  rootDir_ = TempDir("korvel-host-");
  root_ = rootDir_.string();
  // The account's system user and other non-root processes must be able to pass through the root
  // to reach what lies below it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  prepared_ = true;

  system::SetMySQLClient({.connectionArgs = mariadb_->clientArgs()});
  fs::create_directories(root_ + "/home");
  if (options_.homeLink) {
    fs::create_directory_symlink(root_ + "/home", root_ + "/home-link");
    config::setHomeBase(root_ + "/home-link");
  } else {
    config::setHomeBase(root_ + "/home");
  }
  fs::create_directories(root_ + "/data");
  config::setDataDir(root_ + "/data");
  // A key remembered from an earlier data folder must not be used with this one. TearDown does the
  // same once the old folder is back.
  backup::forgetBackupKeyForTesting();
  auto admin = system::SetupMariaDBAdmin();
  ASSERT_TRUE(admin) << admin.error().message();
  auto db = database::DB::New(root_ + "/data/tervane.db");
  ASSERT_TRUE(db) << db.error().message();
  db_ = std::move(*db);

  if (options_.sites) {
    auto nginx = startTestNginx(root_);
    ASSERT_TRUE(nginx) << nginx.error().message();
    nginx_ = std::move(*nginx);
    cfg_.NginxConfigDir = nginx_->confDir();

    // The host's own PHP in Debian's layout below the temporary root; fixtures that check the
    // pools with php-fpm -t set their own test command.
    useTestPHPLayout(root_);
    // provision() names package 'p1', and this fixture adds it only when sites are asked for.
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
  }

  std::random_device device;
  // Gives names such as "kh483920". They become real system users, so the random part keeps runs
  // on one host from clashing easily.
  name_ = options_.namePrefix + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
  domain_ = name_ + ".test";
}

void HostAccountTest::TearDown() {
  // GoogleTest calls TearDown after a skipped or failed SetUp too. Without this check, empty
  // values would be written over the panel's real settings.
  if (!prepared_) return;
  // Must run while the MySQL client still points at the private server. The results are ignored,
  // since either user may not exist and the restoring below has to go on.
  if (userMade_ || options_.sites) {
    (void)system::DeleteLinuxUser(name_);
    (void)system::DropDBUser(name_);
  }
  db_.reset();
  nginx_.reset();
  system::SetMySQLClient(previousClient_);
  system::setNginxSettings(previousNginx_);
  system::setPHPFPMSettings(previousPHP_);
  config::setHomeBase(previousHome_);
  config::setDataDir(previousData_);
  backup::forgetBackupKeyForTesting();
  system::decideHostForm();
}

Result<std::string> HostAccountTest::provision() {
  // Set before the call, so that an account left half made by a failure is still removed.
  userMade_ = true;
  return accounts::provisionAccount(*db_, cfg_, name_, "o@" + domain_, domain_, kHostPassword, "p1");
}

Result<void> HostAccountTest::addSystemUser() {
  userMade_ = true;
  TRY_VOID(
      runUserTool("useradd", {"--create-home", "--home-dir", home().string(), "--shell", "/usr/sbin/nologin", name_}));
  return {};
}

fs::path HostAccountTest::home() const { return system::HomeDir(name_); }

uid_t HostAccountTest::uid() const {
  const passwd* entry = ::getpwnam(name_.c_str());
  // An unknown user gives -1, which lchown takes as "leave the owner alone"; userFile therefore
  // needs the user to exist, or it succeeds without changing the owner.
  return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

gid_t HostAccountTest::gid() const {
  const passwd* entry = ::getpwnam(name_.c_str());
  return entry != nullptr ? entry->pw_gid : static_cast<gid_t>(-1);
}

void HostAccountTest::userFile(const fs::path& path, const std::string& text, mode_t mode) const {
  writeText(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  const uid_t user = uid();
  const gid_t group = gid();
  const fs::path top = home();
  // For <home>/public_html/a.php this changes the file, then public_html, and stops at the home
  // itself. The path must lie below home() as home() spells it: otherwise the walk ends only at
  // the file system root, after changing the owner of each folder on the way. lchown changes a
  // link itself, not its target.
  for (fs::path p = path; p != top && p.has_relative_path(); p = p.parent_path()) {
    ASSERT_EQ(::lchown(p.c_str(), user, group), 0) << p;
  }
}

std::string HostAccountTest::sqlText(const std::string& sql) const {
  auto out = mariadb_->rootSQL(sql);
  std::string text = out ? *out : "error: " + out.error().message();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void HostAccountTest::addLocalDestination(const std::string& id) const {
  // The qualifier is needed because the method of the same name hides the free function.
  testing::addLocalDestination(*db_, id, root_ + "/repo");
}

std::vector<std::string> HostAccountTest::scratchNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a scratch folder that doesn't exist gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(root_ + "/data/tmp", ec)) names.push_back(entry.path().string());
  return names;
}

}  // namespace korvel::testing
