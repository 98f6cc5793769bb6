#include "system/phpfpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/nginx_server.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string randomSuffix() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

using testing::readText;

bool phpSocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return accepted;
}

// Waits, bounded, until the socket accepts (or stops accepting); true when it did.
bool phpAwaitSocket(const std::string& path, bool accepting) {
  for (int i = 0; i < 1000; ++i) {
    if (phpSocketAccepts(path) == accepting) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// PHP 8.2's php-fpm on a host tree inside an nginx prefix: the pool folder and socket folder of
// version 8.2 below it, a php-fpm.conf that includes that pool folder, and an account user of
// the host whose home lies in the prefix.
class PHPPools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "pools run as an account user: needs root";
    auto server = testing::NginxServer::Create();
    ASSERT_TRUE(server) << server.error().message();
    nginx_ = std::move(*server);
    root_ = nginx_->prefix();
    user_ = "kvp" + randomSuffix();
    home_ = root_ / "home" / user_;
    fs::create_directories(home_);
    auto added = testing::runUserTool("useradd", {"-M", "-U", "-d", home_.string(), "-s", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added) << added.error().message();
    userMade_ = true;
    passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(::chown(home_.c_str(), entry->pw_uid, entry->pw_gid), 0);
    fs::permissions(home_, fs::perms(0755));
    fs::permissions(root_ / "home", fs::perms(0755));

    poolDir_ = root_ / "etc/opt/remi/php82/php-fpm.d";
    fs::create_directories(poolDir_);
    fs::create_directories(root_ / "var/opt/remi/php82/run/php-fpm");
    fpmConf_ = root_ / "php-fpm.conf";
    std::ofstream(fpmConf_) << "[global]\n"
                            << "pid = " << (root_ / "php-fpm.pid").string() << "\n"
                            << "error_log = " << (root_ / "logs" / "php-fpm.log").string() << "\n"
                            << "daemonize = no\n"
                            << "include = " << poolDir_.string() << "/*.conf\n";

    settings_.hostRoot = root_.string();
    settings_.webServerUser = "www-data";
    settings_.testCommand = {"php-fpm8.2", "-t", "-y", fpmConf_.string()};
    settings_.reloadCommand = {"true"};
    // Until a test starts php-fpm itself there is no socket to wait for.
    settings_.socketWait = 0ms;
    setPHPFPMSettings(settings_);
    config::setHomeBase((root_ / "home").string());
    setDevModeForTesting(false);
  }
  void TearDown() override {
    fpm_.reset();
    nginx_.reset();
    if (userMade_) (void)testing::runUserTool("userdel", {user_});
    setPHPFPMSettings(PHPFPMSettings{});
    setNginxSettings(NginxSettings{});
    config::setHomeBase("/home");
  }

  std::unique_ptr<testing::NginxServer> nginx_;
  std::unique_ptr<testing::SpawnedProcess> fpm_;
  fs::path root_;
  fs::path home_;
  fs::path poolDir_;
  fs::path fpmConf_;
  std::string user_;
  bool userMade_ = false;
  PHPFPMSettings settings_;
};

TEST_F(PHPPools, TheAccountPoolPassesPHPFPMsOwnTest) {
  auto written = WritePHPPool(user_, "8.2");
  ASSERT_TRUE(written) << written.error().message();
  fs::path pool = poolDir_ / ("korvel-" + user_ + ".conf");
  struct stat info {};
  ASSERT_EQ(::stat(pool.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_THAT(readText(pool), HasSubstr("listen = " + *PHPSocketFor(user_, "8.2") + "\n"));

  auto tested = testing::runTool("php-fpm8.2", {"-t", "-y", fpmConf_.string()});
  EXPECT_TRUE(tested) << tested.error().message();
}

TEST_F(PHPPools, APoolPHPFPMRefusesIsNotLeftInPlace) {
  // A valid name without a system user: php-fpm cannot resolve the pool's user.
  auto refused = WritePHPPool("kvnouser" + randomSuffix(), "8.2");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("php-fpm configuration test failed"));
  EXPECT_THAT(refused.error().message(), HasSubstr("cannot get uid"));
  EXPECT_TRUE(fs::is_empty(poolDir_));
}

TEST_F(PHPPools, AccountFoldersAreTheAccountUsers) {
  auto made = EnsureAccountDirs(user_);
  ASSERT_TRUE(made) << made.error().message();
  passwd* entry = ::getpwnam(user_.c_str());
  ASSERT_NE(entry, nullptr);
  for (const char* sub : {"tmp", "tmp/sessions", "logs", "logs/php", "logs/crons"}) {
    struct stat info {};
    ASSERT_EQ(::stat((home_ / sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_uid, entry->pw_uid) << sub;
  }
  EXPECT_EQ(fs::status(home_ / "tmp").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home_ / "logs").permissions(), fs::perms(0750));
}

// A real php-fpm reloads on a signal by executing itself again, and only then listens on a new
// pool's socket: the pool written, and the pool brought back from suspension, take requests when
// the call returns.
TEST_F(PHPPools, APoolTakesConnectionsWhenItsChangeReturns) {
  // php-fpm does not start without a pool: the one the packages ship stands in.
  const std::string shipped = (root_ / "var/opt/remi/php82/run/php-fpm/www.sock").string();
  std::ofstream(poolDir_ / "www.conf") << "[www]\nuser = www-data\ngroup = www-data\nlisten = " << shipped
                                       << "\npm = ondemand\npm.max_children = 1\n";
  auto fpm = testing::SpawnedProcess::Start({"php-fpm8.2", "-F", "-y", fpmConf_.string()}, root_ / "logs" / "fpm.out");
  ASSERT_TRUE(fpm) << fpm.error().message();
  fpm_ = std::move(*fpm);
  ASSERT_TRUE(phpAwaitSocket(shipped, true)) << readText(root_ / "logs" / "fpm.out");
  settings_.reloadCommand = {"/bin/sh", "-c", "kill -USR2 \"$(cat " + (root_ / "php-fpm.pid").string() + ")\""};
  settings_.socketWait = 20s;
  setPHPFPMSettings(settings_);

  auto written = WritePHPPool(user_, "8.2");
  ASSERT_TRUE(written) << written.error().message();
  const std::string socket = *PHPSocketFor(user_, "8.2");
  EXPECT_TRUE(phpSocketAccepts(socket)) << readText(root_ / "logs/php-fpm.log");

  ASSERT_TRUE(SetPHPPoolsSuspended(user_, true));
  ASSERT_TRUE(phpAwaitSocket(socket, false)) << "the suspended pool stops listening";
  auto resumed = SetPHPPoolsSuspended(user_, false);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(phpSocketAccepts(socket)) << readText(root_ / "logs/php-fpm.log");
  EXPECT_TRUE(fpm_->running());
}

// The host's own PHP as this machine lays it out (Debian: /etc/php/<v>/fpm/pool.d), mirrored
// into the temporary host tree: the account's default pool lands in that folder and passes the
// detected binary's own configuration test.
TEST_F(PHPPools, TheHostsOwnPoolPassesTheDetectedPHPFPMsTest) {
  PHPFPMSettings probe;
  setPHPFPMSettings(probe);
  detectPHPFPMHostLayout();
  const HostPHPFPM host = phpFPMSettings().host;
  ASSERT_THAT(host.poolDir, ::testing::StartsWith("/etc/php/")) << "this machine's PHP-FPM is Debian's";
  fs::create_directories(root_ / host.poolDir.substr(1));
  fs::create_directories(root_ / host.socketDir.substr(1));
  settings_.host = HostPHPFPM{};
  setPHPFPMSettings(settings_);
  detectPHPFPMHostLayout();
  EXPECT_EQ(phpFPMSettings().host.poolDir, host.poolDir);

  const fs::path hostPools = root_ / host.poolDir.substr(1);
  const fs::path conf = root_ / "php-fpm-host.conf";
  std::ofstream(conf) << "[global]\n"
                      << "pid = " << (root_ / "php-fpm-host.pid").string() << "\n"
                      << "error_log = " << (root_ / "logs" / "php-fpm-host.log").string() << "\n"
                      << "include = " << hostPools.string() << "/*.conf\n";
  PHPFPMSettings s = phpFPMSettings();
  s.testCommand = {s.host.binary, "-t", "-y", conf.string()};
  setPHPFPMSettings(s);

  auto written = WritePHPPool(user_, "default");
  ASSERT_TRUE(written) << written.error().message();
  const fs::path pool = hostPools / ("korvel-" + user_ + ".conf");
  EXPECT_THAT(readText(pool),
              HasSubstr("listen = " + (root_ / host.socketDir.substr(1)).string() + "/korvel-" + user_ + ".sock\n"));
  auto tested = testing::runTool(host.binary, {"-t", "-y", conf.string()});
  EXPECT_TRUE(tested) << tested.error().message();
}

// The whole road of a PHP request: nginx (workers as www-data) passes it to the socket the
// virtual host names, where the account's pool, owned by the web server's user, runs it as the
// account.
TEST_F(PHPPools, ASiteRunsItsPHPInTheAccountsPool) {
  ASSERT_TRUE(EnsureAccountDirs(user_));
  ASSERT_TRUE(WritePHPPool(user_, "8.2"));
  auto fpm = testing::SpawnedProcess::Start({"php-fpm8.2", "-F", "-y", fpmConf_.string()}, root_ / "logs" / "fpm.out");
  ASSERT_TRUE(fpm) << fpm.error().message();
  fpm_ = std::move(*fpm);
  const std::string socket = *PHPSocketFor(user_, "8.2");
  for (int i = 0; i < 1000 && !fs::exists(socket) && fpm_->running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket)) << readText(root_ / "logs" / "fpm.out") << readText(root_ / "logs/php-fpm.log");

  fs::path site = home_ / "public_html";
  fs::create_directories(site);
  fs::permissions(site, fs::perms(0755));
  std::ofstream(site / "index.php") << "<?php echo 'runs as ', posix_getpwuid(posix_geteuid())['name'];";

  const int port = testing::freePort();
  NginxSettings ns = nginx_->settings();
  ns.httpPort = port;
  ns.siteLogBase = (root_ / "log" / "korvel").string();
  ns.certStoreDir = (root_ / "live").string();
  setNginxSettings(ns);
  ASSERT_TRUE(nginx_->start()) << nginx_->errorLog();
  auto written = WriteNginxConfig("php.test", site.string(), nginx_->confDir(), "8.2");
  ASSERT_TRUE(written) << written.error().message();

  auto page = testing::awaitStatus(port, "php.test", "/index.php", 200);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200) << nginx_->errorLog();
  EXPECT_EQ(page->body, "runs as " + user_);
}

}  // namespace
}  // namespace korvel::system
