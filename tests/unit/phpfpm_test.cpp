/*
 * Checks how a PHP version becomes a pool folder, socket and service, and how an account's pool
 * files are written, parked, synced and removed. The code under test reads process-wide settings,
 * so the fixtures point hostRoot at a temporary tree before a test and reset the settings
 * afterwards. PHPPoolFiles adds harmless commands for the configuration test and the reload, and
 * PHPDebianPools builds on it with a Debian layout. Tests that change settings_ must hand it over
 * again with setPHPFPMSettings before the next call. The later tests run the detection that fills
 * in the host's own layout from the folders it finds.
 */
#include "system/phpfpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/safety.h"
#include "system/service_manager.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::readText;
using testing::writeText;

// "key = value" lines of an ini text.
std::map<std::string, std::string> iniValues(const std::string& text) {
  // Lines without " = ", such as section headers, are skipped, and a repeated key keeps its last
  // value.
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // On a last line without a newline nl is npos. The length is then larger than what is left,
    // and substr cuts it to the end of the text.
    std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    std::size_t eq = line.find(" = ");
    // Splits at the first separator: in "listen = /run/x" it is found at 6 and the value starts at
    // 9. Later equals signs stay in the value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return values;
}

// The layouts of a host tree without any PHP (this machine's own /etc/php must not count).
class PHPFPMLayout : public ::testing::Test {
 protected:
  // Apart from the root the settings keep their defaults, so these tests see the layout used when
  // no detection has run.
  void SetUp() override {
    root_ = testing::TempDir("korvel-phpfpm-");
    PHPFPMSettings s;
    s.hostRoot = root_.string();
    setPHPFPMSettings(s);
  }
  void TearDown() override { setPHPFPMSettings(PHPFPMSettings{}); }
  testing::TempDir root_;
};

TEST_F(PHPFPMLayout, ResolvesEachVersion) {
  struct Where {
    std::string poolDir;
    std::string socketDir;
    std::string service;
  };
  struct Case {
    std::string version;
    Where layout;
  };
  // The empty version and "default" both mean the host's own PHP. A numbered version loses its dot
  // in Remi's names, so 7.4 becomes php74 in the folder, the socket path and the service.
  const std::vector<Case> cases = {
      {"", {"/etc/php-fpm.d", "/run/php-fpm", "php-fpm"}},
      {"default", {"/etc/php-fpm.d", "/run/php-fpm", "php-fpm"}},
      {"7.4", {"/etc/opt/remi/php74/php-fpm.d", "/var/opt/remi/php74/run/php-fpm", "php74-php-fpm"}},
      {"8.0", {"/etc/opt/remi/php80/php-fpm.d", "/var/opt/remi/php80/run/php-fpm", "php80-php-fpm"}},
      {"8.4", {"/etc/opt/remi/php84/php-fpm.d", "/var/opt/remi/php84/run/php-fpm", "php84-php-fpm"}},
  };
  for (const Case& c : cases) {
    auto layout = fpmFor(c.version);
    ASSERT_TRUE(layout) << c.version;
    EXPECT_EQ(layout->poolDir, root_.string() + c.layout.poolDir);
    EXPECT_EQ(layout->socketDir, root_.string() + c.layout.socketDir);
    // The service is a name and not a path, so it gets no root in front, unlike the two folders.
    EXPECT_EQ(layout->service, c.layout.service);
  }
  // Versions must match exactly. A trailing space, a different case or a missing dot is refused,
  // and so is "../8.2", which would otherwise become part of a path.
  for (std::string_view bad : {"8.5", "7", "8.2 ", "Default", "../8.2", "80"}) {
    auto layout = fpmFor(bad);
    ASSERT_FALSE(layout) << bad;
    EXPECT_EQ(layout.error().message(), "unsupported PHP version " + QuotedText(bad));
  }
}

TEST_F(PHPFPMLayout, TheValidatorKnowsTheSameVersions) {
  // Walks the supported list itself, so a version added there but unknown to the validator fails
  // here.
  for (std::string_view v : SupportedPHPVersions) EXPECT_TRUE(ValidPHPVersion(v)) << v;
  EXPECT_TRUE(ValidPHPVersion(""));
  EXPECT_TRUE(ValidPHPVersion("default"));
  EXPECT_FALSE(ValidPHPVersion("8.5"));
}

TEST_F(PHPFPMLayout, AccountSockets) {
  // An empty account name falls back to the mock socket. value_or("?") turns an error into a text
  // no path equals, so a failure shows up as a mismatch.
  EXPECT_EQ(PHPSocketFor("", "default").value_or("?"), root_.string() + "/run/php-fpm/korvel-mock.sock");
  EXPECT_EQ(PHPSocketFor("alice", "8.2").value_or("?"),
            root_.string() + "/var/opt/remi/php82/run/php-fpm/korvel-alice.sock");
  auto bad = PHPSocketFor("alice", "8.5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported PHP version \"8.5\"");
  // The account name becomes part of the file name, so one that could leave the folder is refused
  // before a path is built.
  EXPECT_FALSE(PHPSocketFor("../x", "default"));
}

TEST_F(PHPFPMLayout, MockIsReservedSoNoAccountOwnsTheFallbackSocket) {
  EXPECT_TRUE(IsReservedAccountName("mock"));
  EXPECT_TRUE(IsReservedAccountName("phpmyadmin")) << "phpMyAdmin's pool is korvel-phpmyadmin";
  EXPECT_FALSE(IsReservedAccountName("mocker"));
  EXPECT_FALSE(IsReservedAccountName("alice"));
  // The reserved name is refused in development mode as well. If an account could hold it, its
  // pool would listen on the socket used as the fallback.
  setDevModeForTesting(true);
  auto refused = WritePHPPool("mock", "default");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "account name \"mock\" is reserved");
}

TEST_F(PHPFPMLayout, PoolText) {
  // The members are, in order, the account, its home, the socket and the web server's user.
  std::string text = RenderPHPPool({"alice", "/home/alice", "/run/php-fpm/korvel-alice.sock", "nginx"});
  EXPECT_THAT(text, HasSubstr("\n[korvel-alice]\n"));
  std::map<std::string, std::string> v = iniValues(text);
  EXPECT_EQ(v["user"], "alice");
  EXPECT_EQ(v["group"], "alice");
  EXPECT_EQ(v["listen"], "/run/php-fpm/korvel-alice.sock");
  // PHP runs as the account, but the socket belongs to the web server's user. With mode 0660 that
  // lets nginx connect while other accounts cannot.
  EXPECT_EQ(v["listen.owner"], "nginx");
  EXPECT_EQ(v["listen.group"], "nginx");
  EXPECT_EQ(v["listen.mode"], "0660");
  EXPECT_EQ(v["php_value[session.save_path]"], "/home/alice/tmp/sessions");
  EXPECT_EQ(v["php_admin_value[error_log]"], "/home/alice/logs/php/error.log");
}

// The Linux form of the pool operations against a temporary host tree, with stand-ins for the
// configuration test and the service reload.
class PHPPoolFiles : public ::testing::Test {
 protected:
  // Builds a host where just PHP 8.2 has a pool folder, which is what makes it count as installed.
  // The command "true" exits with 0, so the configuration test and the reload succeed unless a
  // test replaces them.
  void SetUp() override {
    root_ = testing::TempDir("korvel-phpfpm-");
    setDevModeForTesting(false);
    settings_.hostRoot = root_.string();
    settings_.webServerUser = "www-data";
    settings_.testCommand = {"true"};
    settings_.reloadCommand = {"true"};
    // The stand-in reload starts no PHP-FPM: no socket to wait for.
    settings_.socketWait = std::chrono::milliseconds::zero();
    setPHPFPMSettings(settings_);
    fs::create_directories(root_.string() + "/etc/opt/remi/php82/php-fpm.d");
  }
  void TearDown() override {
    // The service manager is reset here too, because a test in the derived fixture changes it.
    setServiceManagerSettings(ServiceManagerSettings{});
    setPHPFPMSettings(PHPFPMSettings{});
    setDevModeForTesting(true);
  }
  std::string pool(const std::string& user = "alice") const {
    return root_.string() + "/etc/opt/remi/php82/php-fpm.d/korvel-" + user + ".conf";
  }

  testing::TempDir root_;
  PHPFPMSettings settings_;
};

TEST_F(PHPPoolFiles, WritesRemovesAndRefusesMissingVersions) {
  ASSERT_TRUE(WritePHPPool("alice", "8.2"));
  EXPECT_EQ(fs::status(pool()).permissions(), fs::perms(0644));
  EXPECT_EQ(iniValues(readText(pool()))["listen"],
            root_.string() + "/var/opt/remi/php82/run/php-fpm/korvel-alice.sock");
  EXPECT_EQ(iniValues(readText(pool()))["listen.owner"], "www-data");

  // 8.1 is a supported version without a pool folder, so the message says it is not installed. 9.9
  // further down is refused as a version nobody knows.
  auto missing = WritePHPPool("alice", "8.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "PHP 8.1 is not installed");

  ASSERT_TRUE(RemovePHPPool("alice", "8.2"));
  EXPECT_FALSE(fs::exists(pool()));
  // Removing a pool that is already gone succeeds, and so does removing one for a version that is
  // not installed. Cleaning up can therefore be repeated.
  EXPECT_TRUE(RemovePHPPool("alice", "8.2"));
  EXPECT_TRUE(RemovePHPPool("alice", "8.1"));
  EXPECT_FALSE(WritePHPPool("Alice", "8.2"));
  EXPECT_FALSE(WritePHPPool("alice", "9.9"));
}

TEST_F(PHPPoolFiles, ARefusedConfigurationKeepsThePreviousPool) {
  writeText(pool(), "; previous\n");
  // The command fails and explains itself on stderr. That text has to reach the caller, as it is
  // what tells an administrator which setting was wrong.
  settings_.testCommand = {"sh", "-c", "echo 'ERROR: bad pool' >&2; exit 1"};
  setPHPFPMSettings(settings_);
  auto refused = WritePHPPool("alice", "8.2");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("ERROR: bad pool"));
  EXPECT_EQ(readText(pool()), "; previous\n");

  // Now the configuration test passes and the reload fails. The new file is already in place by
  // then, so it must be undone at this later step too.
  settings_.testCommand = {"true"};
  settings_.reloadCommand = {"false"};
  setPHPFPMSettings(settings_);
  ASSERT_FALSE(WritePHPPool("alice", "8.2"));
  EXPECT_EQ(readText(pool()), "; previous\n");
}

TEST_F(PHPPoolFiles, SuspensionParksThePoolsAndBringsThemBack) {
  ASSERT_TRUE(WritePHPPool("alice", "8.2"));
  ASSERT_TRUE(WritePHPPool("bob", "8.2"));
  // Parking renames the file to end in ".conf.suspended", which an include of "*.conf" does not
  // match. Bob's pool in the same folder must stay in service.
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", true));
  EXPECT_FALSE(fs::exists(pool()));
  EXPECT_TRUE(fs::exists(pool() + ".suspended"));
  EXPECT_TRUE(fs::exists(pool("bob")));

  // A rewrite while suspended stays out of service.
  ASSERT_TRUE(WritePHPPool("alice", "8.2"));
  EXPECT_FALSE(fs::exists(pool()));

  // The parked file goes back to its old name, and no copy may remain under the suspended one.
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", false));
  EXPECT_TRUE(fs::exists(pool()));
  EXPECT_FALSE(fs::exists(pool() + ".suspended"));
  EXPECT_FALSE(SetPHPPoolsSuspended("../x", true));
}

TEST_F(PHPPoolFiles, SyncKeepsExactlyTheVersionsInUse) {
  fs::create_directories(root_.string() + "/etc/php-fpm.d");
  // The empty version stands for the host's own PHP, whose folder was created just above. The next
  // call leaves it out, and its pool must go while 8.2 stays.
  ASSERT_TRUE(SyncPHPPools("alice", {"", "8.2"}));
  EXPECT_TRUE(fs::exists(root_.string() + "/etc/php-fpm.d/korvel-alice.conf"));
  EXPECT_TRUE(fs::exists(pool()));
  ASSERT_TRUE(SyncPHPPools("alice", {"8.2"}));
  EXPECT_FALSE(fs::exists(root_.string() + "/etc/php-fpm.d/korvel-alice.conf"));
  // One missing version makes the call fail, yet the pool of the version that is installed
  // survives. A partial failure must not take down working sites.
  auto partly = SyncPHPPools("alice", {"8.2", "8.3"});
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().message(), "PHP 8.3 is not installed");
  EXPECT_TRUE(fs::exists(pool()));
  ASSERT_TRUE(RemovePHPPools("alice"));
  EXPECT_FALSE(fs::exists(pool()));
}

// A Debian 12 host: its own PHP 8.2 (the "default" of every site) and 8.3 beside it from
// another repository, both in Debian's layout; 8.1 only from Remi.
class PHPDebianPools : public PHPPoolFiles {
 protected:
  void SetUp() override {
    // The base has to run first, since it creates root_ and settings_. It also makes Remi's folder
    // for 8.2, which is removed next so that 8.2 exists in Debian's layout alone.
    PHPPoolFiles::SetUp();
    fs::remove_all(root_.string() + "/etc/opt");
    for (const char* v : {"8.2", "8.3"}) fs::create_directories(root_.string() + "/etc/php/" + v + "/fpm/pool.d");
    fs::create_directories(root_.string() + "/etc/opt/remi/php81/php-fpm.d");
    // The pool folder, socket folder, service and binary of the host's own PHP. The paths are
    // written without the temporary root, which is added when a version is resolved.
    settings_.host = {"/etc/php/8.2/fpm/pool.d", "/run/php", "php8.2-fpm", "php-fpm8.2"};
    setPHPFPMSettings(settings_);
  }
  std::string debianPool(const std::string& version, const std::string& user = "alice") const {
    return root_.string() + "/etc/php/" + version + "/fpm/pool.d/korvel-" + user + ".conf";
  }
};

TEST_F(PHPDebianPools, EachVersionResolvesToItsOwnPHPFPM) {
  struct Case {
    std::string version;
    FpmLayout layout;
    std::string socket;  // alice's
  };
  const std::string r = root_.string();
  // The last member is the prefix of the socket name, empty for the host's own PHP. The loop does
  // not compare it directly; it shows in the expected socket, as in "php8.3-korvel-alice.sock".
  const FpmLayout own{r + "/etc/php/8.2/fpm/pool.d", r + "/run/php", "php8.2-fpm", "php-fpm8.2", ""};
  const std::vector<Case> cases = {
      {"", own, r + "/run/php/korvel-alice.sock"},
      {"default", own, r + "/run/php/korvel-alice.sock"},
      // The host's own version under its number is the same PHP-FPM, pool file and socket.
      {"8.2", own, r + "/run/php/korvel-alice.sock"},
      // One socket folder for every Debian version: the version keeps the sockets apart.
      {"8.3",
       {r + "/etc/php/8.3/fpm/pool.d", r + "/run/php", "php8.3-fpm", "php-fpm8.3", "php8.3-"},
       r + "/run/php/php8.3-korvel-alice.sock"},
      {"8.1",
       {r + "/etc/opt/remi/php81/php-fpm.d", r + "/var/opt/remi/php81/run/php-fpm", "php81-php-fpm",
        "/opt/remi/php81/root/usr/sbin/php-fpm", ""},
       r + "/var/opt/remi/php81/run/php-fpm/korvel-alice.sock"},
  };
  for (const Case& c : cases) {
    auto layout = fpmFor(c.version);
    ASSERT_TRUE(layout) << c.version;
    EXPECT_EQ(layout->poolDir, c.layout.poolDir) << c.version;
    EXPECT_EQ(layout->socketDir, c.layout.socketDir) << c.version;
    EXPECT_EQ(layout->service, c.layout.service) << c.version;
    EXPECT_EQ(layout->binary, c.layout.binary) << c.version;
    EXPECT_EQ(PHPSocketFor("alice", c.version).value_or("?"), c.socket) << c.version;
    EXPECT_EQ(phpPoolPath("alice", c.version).value_or("?"), c.layout.poolDir + "/korvel-alice.conf") << c.version;
  }
  // Versions are compared by the PHP-FPM they resolve to and not by their text. That is why
  // "default" equals "8.2" here, and why an unsupported version does not even equal itself.
  EXPECT_TRUE(SamePHPFPM("default", "8.2"));
  EXPECT_TRUE(SamePHPFPM("", "default"));
  EXPECT_FALSE(SamePHPFPM("8.2", "8.3"));
  EXPECT_FALSE(SamePHPFPM("8.5", "8.5"));
  EXPECT_TRUE(PHPFPMInstalled("8.3"));
  EXPECT_FALSE(PHPFPMInstalled("8.4"));

  ASSERT_TRUE(WritePHPPool("alice", "8.3"));
  // The socket in the pool file must be the one PHPSocketFor returns, or nginx would connect where
  // nothing listens.
  EXPECT_EQ(iniValues(readText(debianPool("8.3")))["listen"], r + "/run/php/php8.3-korvel-alice.sock");
}

// "default" and "8.2" name one pool file here: whichever order the sites list them in, and
// whether only one of them is used, the pool stays; unused versions go.
TEST_F(PHPDebianPools, SyncKeepsAPoolTwoVersionsShare) {
  const std::vector<std::vector<std::string>> cases = {
      {"default", "8.2"}, {"8.2", "default"}, {"default"}, {"8.2"}, {"", "8.3", "8.2"}};
  for (const std::vector<std::string>& versions : cases) {
    const std::string what = ::testing::PrintToString(versions);
    // Starts each round with pools for 8.3 and 8.1 and none for 8.2, as this list leaves it out.
    // The next call then has to create the shared pool and remove what is unused.
    ASSERT_TRUE(SyncPHPPools("alice", {"8.3", "8.1"})) << what;
    auto synced = SyncPHPPools("alice", versions);
    ASSERT_TRUE(synced) << what << ": " << synced.error().message();
    EXPECT_TRUE(fs::exists(debianPool("8.2"))) << what;
    // Just the last list names 8.3, so in the other rounds its pool must be gone.
    const bool with83 = std::find(versions.begin(), versions.end(), "8.3") != versions.end();
    EXPECT_EQ(fs::exists(debianPool("8.3")), with83) << what;
    EXPECT_FALSE(fs::exists(root_.string() + "/etc/opt/remi/php81/php-fpm.d/korvel-alice.conf")) << what;
  }
  // Suspension parks the shared file once and brings it back.
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", true));
  EXPECT_TRUE(fs::exists(debianPool("8.2") + ".suspended"));
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", false));
  EXPECT_TRUE(fs::exists(debianPool("8.2")));
  ASSERT_TRUE(RemovePHPPools("alice"));
  EXPECT_FALSE(fs::exists(debianPool("8.2")));
}

// Without a reload command of their own the pools follow the host's service manager: the init
// script's status and reload where systemd is not running.
TEST_F(PHPDebianPools, ReloadsGoThroughTheHostsServiceManager) {
  const std::string calls = root_.string() + "/service-calls";
  const std::string tool = root_.string() + "/service";
  writeText(tool, "#!/bin/sh\necho \"$@\" >> " + calls + "\n");
  fs::permissions(tool, fs::perms(0755));
  ServiceManagerSettings manager;
  manager.systemd = false;
  manager.serviceTool = tool;
  setServiceManagerSettings(manager);
  // An empty command is what makes the code turn to the service manager; the base fixture's "true"
  // would hide that path.
  settings_.reloadCommand = {};
  setPHPFPMSettings(settings_);
  ASSERT_TRUE(WritePHPPool("alice", "8.3"));
  // The status comes first and the reload follows because the service reported itself as running.
  // Both name the service of 8.3, not the one of the host's own 8.2.
  EXPECT_EQ(readText(calls), "php8.3-fpm status\nphp8.3-fpm reload\n");
}

// A reload that does not bring the pool up (nothing ever listens on its socket) is a failure,
// and the pool file is put back as it was.
TEST_F(PHPDebianPools, APoolThatNeverListensIsAnErrorAndIsTakenBack) {
  settings_.socketWait = std::chrono::milliseconds(200);
  setPHPFPMSettings(settings_);
  auto written = WritePHPPool("alice", "8.3");
  ASSERT_FALSE(written);
  // The message names the service and the full socket path, so the reader knows where to look.
  // There was no pool before, so taking it back means that the file is gone.
  EXPECT_THAT(written.error().message(), HasSubstr("php8.3-fpm did not start listening on " + root_.string() +
                                                   "/run/php/php8.3-korvel-alice.sock"));
  EXPECT_FALSE(fs::exists(debianPool("8.3")));
}

// The host's own PHP is found once at start from the folders its packages made.
TEST(PHPFPMHostLayout, FollowsWhatIsInstalled) {
  struct Case {
    std::vector<std::string> folders;
    HostPHPFPM host;
  };
  // A default-made value is the RPM layout, which is also what detection falls back to when it
  // finds nothing usable.
  const HostPHPFPM rpmStyle;
  const HostPHPFPM debian82{"/etc/php/8.2/fpm/pool.d", "/run/php", "php8.2-fpm", "php-fpm8.2"};
  // In the first row both layouts exist and the RPM folder wins. In the row with 8.2 and 8.10 the
  // parts are compared as numbers: 10 is above 2, while a comparison of text would choose 8.2.
  const std::vector<Case> cases = {
      {{"/etc/php-fpm.d", "/etc/php/8.2/fpm/pool.d"}, rpmStyle},
      {{"/etc/php/8.2/fpm/pool.d"}, debian82},
      // The highest version with a pool folder; a version with only its command-line PHP, and
      // folders that are no version, do not count.
      {{"/etc/php/7.4/fpm/pool.d", "/etc/php/8.2/fpm/pool.d", "/etc/php/8.3/cli", "/etc/php/9/fpm/pool.d",
        "/etc/php/8.x/fpm/pool.d", "/etc/php/8.2 /fpm/pool.d"},
       debian82},
      {{"/etc/php/8.2/fpm/pool.d", "/etc/php/8.10/fpm/pool.d"},
       {"/etc/php/8.10/fpm/pool.d", "/run/php", "php8.10-fpm", "php-fpm8.10"}},
      {{"/etc/php/8.2/fpm"}, rpmStyle},
      {{}, rpmStyle},
  };
  for (const Case& c : cases) {
    const testing::TempDir temp("korvel-phpfpm-");
    const std::string root = temp.string();
    // A fresh root is made for each row, so folders from an earlier row cannot influence the
    // detection.
    for (const std::string& folder : c.folders) fs::create_directories(root + folder);
    PHPFPMSettings s;
    s.hostRoot = root;
    // A layout found by an earlier detection must not survive into this one.
    s.host = HostPHPFPM{"/stale", "/stale", "stale", "stale"};
    setPHPFPMSettings(s);
    detectPHPFPMHostLayout();

    const std::string where = ::testing::PrintToString(c.folders);
    // Detection stores paths without the root, while fpmFor returns them with it. The two groups
    // of checks below differ for that reason.
    HostPHPFPM found = phpFPMSettings().host;
    EXPECT_EQ(found.poolDir, c.host.poolDir) << where;
    EXPECT_EQ(found.socketDir, c.host.socketDir) << where;
    EXPECT_EQ(found.service, c.host.service) << where;
    EXPECT_EQ(found.binary, c.host.binary) << where;
    auto layout = fpmFor("default");
    ASSERT_TRUE(layout) << where;
    EXPECT_EQ(layout->poolDir, root + c.host.poolDir) << where;
    EXPECT_EQ(layout->socketDir, root + c.host.socketDir) << where;
    EXPECT_EQ(layout->service, c.host.service) << where;
    // The fallback is an empty layout, so an error gives a mismatch instead of a read from a
    // failed result.
    EXPECT_EQ(fpmFor("").value_or(FpmLayout{}).poolDir, layout->poolDir) << where;
    EXPECT_EQ(PHPSocketFor("alice", "default").value_or("?"), root + c.host.socketDir + "/korvel-alice.sock");
    // A side-by-side version has Debian's layout where Debian's packages made its pool folder,
    // Remi's otherwise.
    const std::string debianPool82 = root + "/etc/php/8.2/fpm/pool.d";
    // This does not depend on the host's own version. In the first row the host is RPM style and
    // 8.2 still resolves to Debian's folder, and in the row without folders it resolves to Remi's.
    EXPECT_EQ(fpmFor("8.2").value_or(FpmLayout{}).poolDir,
              fs::is_directory(debianPool82) ? debianPool82 : root + "/etc/opt/remi/php82/php-fpm.d")
        << where;
  }
  // The settings still point at the last temporary root, so later tests need the defaults back.
  setPHPFPMSettings(PHPFPMSettings{});
}

TEST(PHPFPMHostLayout, OneStartUpLineSaysWhichLayout) {
  const testing::TempDir temp("korvel-phpfpm-");
  const std::string root = temp.string();
  fs::create_directories(root + "/etc/php/8.2/fpm/pool.d");
  PHPFPMSettings s;
  s.hostRoot = root;
  setPHPFPMSettings(s);
  ::testing::internal::CaptureStderr();
  detectPHPFPMHostLayout();
  // The capture ends before the checks, so that their own output goes to the real stderr. The
  // settings are reset at once too, whatever the checks find.
  std::string said = ::testing::internal::GetCapturedStderr();
  setPHPFPMSettings(PHPFPMSettings{});
  EXPECT_THAT(said,
              HasSubstr("PHP-FPM: Debian layout, PHP 8.2 (" + root + "/etc/php/8.2/fpm/pool.d, service php8.2-fpm)\n"));
  // Counting newlines shows that the expected line is the whole output and not one of several.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

// A Debian host's own pool goes where its php-fpm includes pools, and is tested with its binary.
TEST_F(PHPPoolFiles, TheHostsOwnPoolFollowsTheDetectedLayout) {
  // Remi's folder for 8.2 from the fixture exists as well. The pool for "default" must go to
  // Debian's folder all the same, since detection looks there for the host's own PHP.
  fs::create_directories(root_.string() + "/etc/php/8.2/fpm/pool.d");
  detectPHPFPMHostLayout();
  // Detection changed the process-wide settings, so the fixture's copy is brought up to date.
  // Handing over the old copy later would undo the detected layout.
  settings_ = phpFPMSettings();
  ASSERT_TRUE(WritePHPPool("alice", "default"));
  const std::string written = root_.string() + "/etc/php/8.2/fpm/pool.d/korvel-alice.conf";
  EXPECT_EQ(iniValues(readText(written))["listen"], root_.string() + "/run/php/korvel-alice.sock");
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", true));
  EXPECT_TRUE(fs::exists(written + ".suspended"));
  ASSERT_TRUE(SetPHPPoolsSuspended("alice", false));
  ASSERT_TRUE(RemovePHPPools("alice"));
  EXPECT_FALSE(fs::exists(written));
}

TEST(PHPAccountDirs, CreatesTheFoldersWithTheirModes) {
  const testing::TempDir dir("korvel-phpfpm-");
  // The working directory moves into the temporary folder, so that relative paths made in
  // development mode land there and not in the source tree.
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  setDevModeForTesting(true);
  ASSERT_TRUE(EnsureAccountDirs("alice"));
  const std::string home = HomeDir("alice");
  // These are the folders the pool text names for sessions and the PHP error log, so they have to
  // exist before PHP uses them. Sessions are closed to all but the owner, while logs can also be
  // read by the group.
  EXPECT_EQ(fs::status(home + "/tmp").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home + "/tmp/sessions").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home + "/logs").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(home + "/logs/php").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(home + "/logs/crons").permissions(), fs::perms(0750));
  auto bad = EnsureAccountDirs("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid account username \"../x\"");
  // Goes back before the temporary folder is cleaned up, so the process is not left in a directory
  // that no longer exists.
  fs::current_path(oldCwd);
}

}  // namespace
}  // namespace korvel::system
